/*
 * Checks which trace messages reach the object server and with what class. TraceLog is built over
 * the owner's level variable and server pointer, and a message goes out while the trace level is
 * at least the message's own. The last test changes both variables after construction, and the
 * next Log call must already follow them.
 */
#include "module/TraceLog.h"

#include <gtest/gtest.h>

#include "tests/support/FakeObjectServer.h"

namespace velmorant {
namespace {

using testing::FakeObjectServer;

TEST(TraceLogTest, WritesWhileTheLevelAllowsWithTheLevelsMessageClass) {
  // Indexed by message level; slot 0 is only a filler, as the loop below starts at 1.
  const uint32_t classOfLevel[] = {0, 0x84, 0x82, 0x81, 0x80};
  for (int32_t traceLevel = -1; traceLevel <= 5; ++traceLevel) {
    for (int32_t level = 1; level <= 4; ++level) {
      SCOPED_TRACE("trace level " + std::to_string(traceLevel) + ", message level " +
                   std::to_string(level));
      FakeObjectServer server;
      IObjectServer* held = &server;
      const std::atomic<int32_t> ownerLevel{traceLevel};
      const TraceLog trace(ownerLevel, held);
      trace.Log(level, "step %d of %s", 3, "SAFEOP");
      // Trace level 2 passes messages 1 and 2 and drops 3 and 4; -1 and 0 drop all four.
      if (traceLevel >= level) {
        ASSERT_EQ(server.Lines().size(), 1u);
        EXPECT_EQ(server.Lines()[0].flags, classOfLevel[level]);
        EXPECT_EQ(server.Lines()[0].text, "step 3 of SAFEOP");
        EXPECT_EQ(server.Lines()[0].entryPoint, FakeObjectServer::LogEntryPoint::kFormattedList);
      } else {
        EXPECT_TRUE(server.Lines().empty());
      }
    }
  }
}

TEST(TraceLogTest, LevelsOutsideOneToFourUseTheDetailClass) {
  for (int32_t level : {0, 5, -3}) {
    SCOPED_TRACE(level);
    EXPECT_EQ(TraceMessageClass(level), kLogClassDetail);
  }
}

TEST(TraceLogTest, FollowsTheOwnersLevelAndServer) {
  FakeObjectServer server;
  std::atomic<int32_t> traceLevel{0};
  // With no server the message is dropped, not kept for later, so the text logged before the
  // server arrives is absent at the end.
  IObjectServer* held = nullptr;
  const TraceLog trace(traceLevel, held);

  traceLevel = 4;
  trace.Log(kTraceError, "no server yet");
  held = &server;
  trace.Log(kTraceDetail, "now %s", "written");
  traceLevel = 0;
  trace.Log(kTraceError, "silenced");
  ASSERT_EQ(server.Texts(), std::vector<std::string>{"now written"});
}

}  // namespace
}  // namespace velmorant
