// What tests of the built launcher share: the environment row the build was
// made for, the origin the browser passes, the error reply the extension gets.
#pragma once

#include <string>

#include "client/env/env.h"

namespace kivo::testsupport {

// The row of envString; a build for an unknown environment stops the test
// program, since no launch could succeed.
const env::EnvConfig& BuildEnv();

// "chrome-extension://<allowed id>/"
std::string AllowedOrigin();

// The framed {"bootstrapError":"<codeName>"} reply.
std::string ErrorReply(const std::string& codeName);

}  // namespace kivo::testsupport
