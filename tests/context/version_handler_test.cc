/*
 * Checks that a decoded version command, handled with a temporary cache folder, gets a reply whose
 * version is empty and encodes to just that field.
 */
#include <gtest/gtest.h>

#include "client/command/version/handler.h"
#include "tests/support/support.h"

using namespace kivo;

TEST(VersionHandler, AnswersWithAnEmptyVersion) {
  testsupport::TempDir tmp;
  version::Version msg;
  ASSERT_FALSE(version::Decode(R"({"id":7,"command":"version","expected":"2.3.1"})", msg));
  context::Context ctx;
  ctx.CacheDir = tmp / "cache";
  auto reply = version::HandleMessage(msg, ctx);
  EXPECT_EQ(reply.Version, "");
  EXPECT_EQ(version::Encode(reply), R"({"version":""})");
}
