// Where the system keeps its trusted certificates one per file, under their
// subject hashes, as OpenSSL looks them up.
#pragma once

namespace kivo::httpclient {

// The certificate folder libcurl was built to use beside its bundle, when it
// has one and it exists; nullptr where the TLS library keeps its own trust
// store (macOS) or there is no such folder.
const char* SystemCaFolder();

}  // namespace kivo::httpclient
