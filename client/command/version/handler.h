// The version command's handler, kept apart from the message records so the
// records stay free of the client context.
#pragma once

#include "client/command/version/version.h"
#include "client/context/context.h"

namespace kivo::version {

// The reply to a version command. Nothing in this program sets the
// command's own version text, so the reply carries an empty one. The
// launcher itself never calls this; the client does.
VersionResponse HandleMessage(const Version& message, const context::Context& ctx);

}  // namespace kivo::version
