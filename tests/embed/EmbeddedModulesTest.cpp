// The embedding API as a user's own loop drives it: settings refused before anything opens,
// datagrams taken in by the receive thread and applied by the caller's cycles on the caller's
// clock, every frame accounted for, and everything given back at Stop.

#include "embed/EmbeddedModules.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "client/VelmorantClient.h"
#include "module/TraceLog.h"
#include "net/Clock.h"
#include "tests/runtime/LoopbackHarness.h"

namespace velmorant::embed {
namespace {

using testing::FreePort;
using testing::TestSocket;

constexpr int64_t kPeriodNs = 1000000;

std::vector<uint8_t> LimitsMessage(double maxVelocity) {
  client::AxisRecord axis;
  axis.set0MaxVelocity = axis.set1MaxVelocity = maxVelocity;
  axis.set0MaxAcceleration = axis.set1MaxAcceleration = 100 * maxVelocity;
  std::vector<uint8_t> bytes;
  EXPECT_TRUE(
      client::EncodeParameterMessage(client::ParameterTag::kPar, {axis}, {}, {}, bytes, nullptr));
  return bytes;
}

std::vector<uint8_t> Frames(int32_t sequence, int count, double axis0From) {
  std::vector<std::vector<double>> frames;
  for (int k = 0; k < count; ++k) frames.push_back({axis0From + k});
  std::vector<uint8_t> bytes;
  EXPECT_TRUE(
      client::EncodeDataMessage(sequence, 0, client::Encoding::kBinary64, frames, bytes, nullptr));
  return bytes;
}

// Runs cycles on the caller's clock, one period apart, until `done` or `limit` cycles; the
// cycles it ran. The receive thread needs real time to take a datagram in, so the loop sleeps.
template <typename Done>
int RunUntil(CEmbeddedModules& modules, int64_t& clock, int limit, Done done) {
  for (int cycle = 0; cycle < limit; ++cycle) {
    clock += kPeriodNs;
    modules.RunCycle(clock);
    if (done()) return cycle + 1;
    std::this_thread::sleep_for(std::chrono::microseconds(200));
  }
  return limit;
}

TEST(EmbeddedModulesTest, BadSettingsAreRefusedInOneLineBeforeAnythingOpens) {
  struct Case {
    const char* name;
    EmbeddedSettings settings;
    const char* words;
  };
  std::vector<Case> cases;
  cases.push_back({"no module", {}, "a loop runs 1 to 128 modules"});
  cases.back().settings.modules = 0;
  cases.push_back({"too many", {}, "a loop runs 1 to 128 modules"});
  cases.back().settings.modules = 129;
  cases.push_back({"port 0", {}, "the modules' ports must lie within 1 to 65535"});
  cases.back().settings.port = 0;
  cases.push_back({"ports past 65535", {}, "the modules' ports must lie within 1 to 65535"});
  cases.back().settings.port = 65535;
  cases.back().settings.modules = 2;
  cases.push_back({"bad bind address", {}, "'127.0.0.300' is not an IPv4 address"});
  cases.back().settings.bindAddress = "127.0.0.300";
  cases.push_back({"bad sender", {}, "'1.2.3.999' is not an IPv4 address"});
  cases.back().settings.allowFrom = {"127.0.0.1", "1.2.3.999"};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CEmbeddedModules modules;
    std::string error;
    EXPECT_FALSE(modules.Start(c.settings, &error));
    EXPECT_NE(error.find(c.words), std::string::npos) << error;
    EXPECT_NE(error.find("(kInvalidParameter 0x"), std::string::npos) << error;
    EXPECT_EQ(modules.Count(), 0);
  }
}

TEST(EmbeddedModulesTest, APortInUseFailsWithItsReasonAndLeavesNothingOpen) {
  TestSocket holder("127.0.0.1");
  EmbeddedSettings settings;
  settings.port = holder.port;
  CEmbeddedModules modules;
  std::string error;
  EXPECT_FALSE(modules.Start(settings, &error));
  EXPECT_NE(error.find("already in use"), std::string::npos) << error;
  EXPECT_EQ(modules.Count(), 0);

  // Nothing of the failed start holds on: the same object starts on a free port.
  settings.port = FreePort();
  ASSERT_TRUE(modules.Start(settings, &error)) << error;
  EXPECT_EQ(modules.Count(), 1);
}

// The invariant of the stream: every frame sent is applied once or counted where it went.
TEST(EmbeddedModulesTest, CallersCyclesApplyWhatTheReceiveThreadTookAndEveryFrameIsAccounted) {
  EmbeddedSettings settings;
  settings.port = FreePort();
  settings.modules = 2;
  CEmbeddedModules modules;
  std::string error;
  ASSERT_TRUE(modules.Start(settings, &error)) << error;
  ASSERT_EQ(modules.Count(), 2);
  EXPECT_FALSE(modules.Start(settings, &error)) << "a second start";
  EXPECT_NE(error.find("already started"), std::string::npos) << error;

  TestSocket host("127.0.0.1");
  int64_t clock = net::MonotonicNs();
  host.SendTo(settings.port + 1, LimitsMessage(1e6));
  // The second module only: the first gets nothing and must stay at rest.
  ASSERT_LT(RunUntil(modules, clock, 2000, [&] { return modules.ReadLink(1).received >= 1; }),
            2000);
  host.SendTo(settings.port + 1, Frames(0, 20, 1.0));
  host.SendTo(settings.port + 1, Frames(20, 20, 21.0));
  RunUntil(modules, clock, 4000, [&] { return modules.ReadDiagnostics(1).framesApplied >= 40; });

  const StreamDiagnostics d = modules.ReadDiagnostics(1);
  const ModuleOutputs& out = modules.Outputs(1);
  // The current frame, applied, is among the queued ones.
  const int64_t waiting = std::max<int64_t>(out.queuedFrames.Get() - 1, 0);
  EXPECT_EQ(int64_t{d.framesApplied} + d.framesLost + out.skippedFrameCount.Get() +
                d.framesDroppedAtBound + d.framesDroppedAtRestart + waiting,
            40);
  EXPECT_GT(d.framesApplied, 0u);
  EXPECT_GT(out.positions[0].Get(), 0.0);
  EXPECT_EQ(modules.ReadDiagnostics(0).framesApplied, 0u);
  EXPECT_EQ(modules.Outputs(0).positions[0].Get(), 0.0);
  EXPECT_EQ(modules.ReadLink(1).received, 3u);
  EXPECT_EQ(modules.ReadLink(0).received, 0u);

  // Frames still queued at Stop come back with everything else.
  const ReleaseCounts left = modules.Stop();
  EXPECT_EQ(left.blocksOutstanding, 0);
  EXPECT_EQ(left.references, 0);
  const ReleaseCounts again = modules.Stop();
  EXPECT_EQ(again.blocksOutstanding, 0);
  EXPECT_EQ(again.references, 0);
}

// A loop with a function per module (a HAL thread, say) runs each on its own: the other's
// frames wait in its inbox, untouched, until its own function runs.
TEST(EmbeddedModulesTest, AModulesOwnCycleRunsItAloneOnTheCallersClock) {
  TestSocket status("127.0.0.1", 2000);
  EmbeddedSettings settings;
  settings.port = FreePort();
  settings.modules = 2;
  settings.statusAddress = MakeIpv4Address(127, 0, 0, 1);
  settings.statusPort = status.port;
  // Longer than the test runs: each module sends once, at its first cycle.
  settings.statusRepeatMs = 30000;
  CEmbeddedModules modules;
  std::string error;
  ASSERT_TRUE(modules.Start(settings, &error)) << error;

  TestSocket host("127.0.0.1");
  for (uint16_t port : {settings.port, static_cast<uint16_t>(settings.port + 1)}) {
    host.SendTo(port, LimitsMessage(1e6));
    host.SendTo(port, Frames(0, 20, 1.0));
  }
  int64_t clock = int64_t{7000} * 1000000000;
  for (int cycle = 0; cycle < 2000 && modules.ReadDiagnostics(1).framesApplied < 10; ++cycle) {
    modules.RunModuleCycle(1, clock += kPeriodNs);
    std::this_thread::sleep_for(std::chrono::microseconds(200));
  }
  EXPECT_GE(modules.ReadDiagnostics(1).framesApplied, 10u);
  EXPECT_EQ(modules.ReadDiagnostics(0).framesApplied, 0u);
  EXPECT_EQ(modules.Outputs(0).positions[0].Get(), 0.0);
  // Only module 1 has run, so only it has sent its status.
  uint16_t from = 0;
  ASSERT_EQ(status.Receive(&from).size(), 1u);
  EXPECT_EQ(from, settings.port + 1);

  // Its datagrams waited: its own cycles take them in and apply its first frame.
  for (int cycle = 0; cycle < 10 && modules.ReadDiagnostics(0).framesApplied == 0; ++cycle) {
    modules.RunModuleCycle(0, clock += kPeriodNs);
  }
  EXPECT_EQ(modules.ReadDiagnostics(0).framesApplied, 1u);
  EXPECT_EQ(modules.Outputs(0).positions[0].Get(), 1.0);
  ASSERT_EQ(status.Receive(&from).size(), 1u);
  EXPECT_EQ(from, settings.port);
  // After Stop nothing runs, and nothing crashes.
  modules.Stop();
  modules.RunModuleCycle(0, clock += kPeriodNs);
}

// The log goes where the caller points it, each line with its level, and is written out by Stop.
TEST(EmbeddedModulesTest, TheModulesLinesGoToTheCallersSinkWithTheirLevel) {
  char* text = nullptr;
  size_t length = 0;
  FILE* sink = open_memstream(&text, &length);
  ASSERT_NE(sink, nullptr);
  EmbeddedSettings settings;
  settings.port = FreePort();
  settings.traceLevel = kTraceDetail;
  settings.logSink = sink;
  {
    CEmbeddedModules modules;
    std::string error;
    ASSERT_TRUE(modules.Start(settings, &error)) << error;
    modules.Stop();
  }
  std::fclose(sink);
  const std::string lines(text, length);
  std::free(text);
  EXPECT_NE(lines.find("[detail] CVelmorantInterfaceModule::SetObjStateOS() >>>"),
            std::string::npos)
      << lines;
}

TEST(EmbeddedModulesTest, TheCallersClockIsTheModulesAndItsStatusGoesOut) {
  TestSocket status("127.0.0.1", 2000);
  EmbeddedSettings settings;
  settings.port = FreePort();
  settings.statusAddress = MakeIpv4Address(127, 0, 0, 1);
  settings.statusPort = status.port;
  settings.statusRepeatMs = 100;
  CEmbeddedModules modules;
  std::string error;
  ASSERT_TRUE(modules.Start(settings, &error)) << error;

  modules.Inputs(0).statusValue = 7;
  // A clock far from the system's: the repeat follows it, not the wall.
  int64_t clock = int64_t{5000} * 1000000000;
  modules.RunCycle(clock);
  uint16_t from = 0;
  std::vector<uint8_t> first = status.Receive(&from);
  ASSERT_EQ(first.size(), 1u);
  EXPECT_EQ(first[0], 7);
  EXPECT_EQ(from, settings.port);
  // 99 periods later nothing is due; the 100th repeats.
  for (int i = 0; i < 99; ++i) modules.RunCycle(clock += kPeriodNs);
  modules.RunCycle(clock += kPeriodNs);
  modules.RunCycle(clock += kPeriodNs);
  EXPECT_EQ(status.Receive().size(), 1u);
}

TEST(EmbeddedModulesTest, StopGivesThePortsBackAndIsIdempotent) {
  EmbeddedSettings settings;
  settings.port = FreePort();
  std::string error;
  {
    CEmbeddedModules modules;
    ASSERT_TRUE(modules.Start(settings, &error)) << error;
    modules.RunCycle(net::MonotonicNs());
    modules.Stop();
    modules.Stop();
    EXPECT_EQ(modules.Count(), 0);
    modules.RunCycle(net::MonotonicNs());  // after Stop: nothing, and no crash
    // Started again on the same port in the same object.
    ASSERT_TRUE(modules.Start(settings, &error)) << error;
  }
  // And by another object once the first is gone.
  CEmbeddedModules again;
  EXPECT_TRUE(again.Start(settings, &error)) << error;
}

}  // namespace
}  // namespace velmorant::embed
