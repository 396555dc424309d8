#include "client/command/version/handler.h"

namespace kivo::version {

VersionResponse HandleMessage(const Version& /*message*/, const context::Context& /*ctx*/) {
  return VersionResponse{};
}

}  // namespace kivo::version
