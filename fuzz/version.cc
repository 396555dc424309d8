// The first message of the browser, decoded as the version handshake and as
// the version reply. What decodes is encoded again and must decode to the
// same fields; the handshake agrees with the common message head it
// embeds; a failure always says why.
#include <cstdint>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "client/command/version/version.h"
#include "client/nativehost/nativehost.h"
#include "fuzz/check.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);

  kivo::version::Version v;
  kivo::nativehost::Probe probe;
  const kivo::Error probeErr = kivo::nativehost::Decode(text, probe);
  if (kivo::Error err = kivo::version::Decode(text, v)) {
    FUZZ_CHECK(!err.Message().empty());
  } else {
    // Only "expected" is added to the head, so the head decodes alike.
    FUZZ_CHECK(!probeErr);
    FUZZ_CHECK(probe.Id == v.Id && probe.ContextId == v.ContextId && probe.Command == v.Command);
    // Decoded strings come from JSON text, so they are valid UTF-8 and
    // dump() keeps them as they are.
    nlohmann::json doc = {{"id", v.Id}, {"contextId", v.ContextId}, {"command", v.Command}, {"expected", v.Expected}};
    kivo::version::Version again;
    FUZZ_CHECK(!kivo::version::Decode(doc.dump(), again));
    FUZZ_CHECK(again.Id == v.Id && again.ContextId == v.ContextId && again.Command == v.Command &&
               again.Expected == v.Expected);
  }

  kivo::version::VersionResponse r;
  if (kivo::Error err = kivo::version::Decode(text, r)) {
    FUZZ_CHECK(!err.Message().empty());
  } else {
    kivo::version::VersionResponse again;
    FUZZ_CHECK(!kivo::version::Decode(kivo::version::Encode(r), again));
    FUZZ_CHECK(again.Version == r.Version);
  }
  return 0;
}
