#include "client/helper/httpclient/cafolder.h"

namespace kivo::httpclient {

// The system libcurl verifies against the OS trust store; there is no folder
// to hand it.
const char* SystemCaFolder() { return nullptr; }

}  // namespace kivo::httpclient
