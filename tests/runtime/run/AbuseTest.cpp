// The runtime under abuse: `velmorant run` in a process of its own on loopback, streamed to while
// a second sender floods its port with garbage, refusing senders outside --allow-from, and taken
// down by SIGTERM in the middle of a flood. Every run draws a new seed for the garbage and prints
// it; VELMORANT_ABUSE_SEED plays a seed again.

#include <signal.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cinttypes>
#include <cstdio>
#include <memory>
#include <numeric>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "tests/runtime/run/AbuseHarness.h"

namespace velmorant {
namespace {

using namespace testing::abuse;
using std::chrono::milliseconds;
using std::chrono::seconds;
using testing::KernelDrops;
using testing::TestSocket;

// --- Flood --------------------------------------------------------------------------------------

struct FloodCase {
  const char* name;
  std::vector<Garbage> kinds;
  // Whether every kind is one the module must drop or that cannot reach the recorded outputs.
  // Noise, near-miss tags and tags cut short are dropped by the dispatch; parameter junk only
  // changes the limits and host data, which a pass-through run neither uses nor records. So an
  // inert flood must leave the stream exactly as sent. Data junk is taken in as data messages:
  // each one flushes the queue by the sequence rule and puts its own frames there, which the
  // cycle applies until the stream's next message flushes them again. That is the module working
  // as it should, so with it only what must hold regardless is checked.
  bool inert;
};

void PrintTo(const FloodCase& c, std::ostream* out) { *out << c.name; }

class AbuseFloodTest : public AbuseTest, public ::testing::WithParamInterface<FloodCase> {};

// What must hold whatever the garbage: the command runs on and ends well, its recording is whole
// and agrees with its summary, every stream frame that is applied carries the stream's targets,
// stream frames are never applied out of order, frames are applied and cycles run while the
// flood lasts, and once the flood is over the stream's last frame is reached and held with
// velocity and acceleration back at 0.
//
// What is not expected: that every stream frame arrives. The kernel drops datagrams when the
// module's receive buffer is full (net.core.rmem_max caps its 8 MiB request), stream messages
// among them, and the message after a lost one flushes the queue. Only when the kernel dropped
// nothing does an inert flood promise an exact stream: no reset, every frame applied in order
// but for those the buffer-level rule skipped.
TEST_P(AbuseFloodTest, StreamIsAppliedThroughTheFlood) {
  const FloodCase& c = GetParam();
  const CSeed seed;
  const std::vector<int> axes = {0, 49};

  std::atomic<bool> flooding{false};
  CStatusCounter status(flooding);
  ASSERT_NO_FATAL_FAILURE(StartModule(axes, status.Port()));
  CStreamer stream("127.0.0.1", port);
  stream.Start();
  ASSERT_TRUE(stream.AwaitMessages(20, seconds(10)));

  flooding.store(true);
  const int32_t floodFirst = stream.NextFrame();
  const FloodCounts flood = Flood(port, seed.value, c.kinds);
  const int32_t floodLast = stream.NextFrame() - 1;
  flooding.store(false);
  const uint64_t statusInFlood = status.InWindow();

  // The tail: messages that find a quiet port again.
  ASSERT_TRUE(stream.AwaitMessages(stream.Messages() + 30, seconds(20)));
  stream.Stop();
  const int32_t lastFrame = stream.NextFrame() - 1;
  const uint64_t streamDatagrams = stream.Messages() + 1;
  EXPECT_EQ(stream.Failures(), 0u);
  ASSERT_TRUE(AwaitRecordedFrame(lastFrame, 3, seconds(30)))
      << "frame " << lastFrame << " never applied\n"
      << module.Log();
  const std::optional<uint64_t> drops = KernelDrops(port);

  RunSummary summary;
  ASSERT_NO_FATAL_FAILURE(StopModule(SIGINT, summary));
  Recording r;
  ASSERT_NO_FATAL_FAILURE(ReadRecording(r));
  ASSERT_FALSE(r.rows.empty());

  EXPECT_TRUE(EveryCycleIsARowOrLost(r, summary));
  EXPECT_EQ(summary.refused, 0u) << "nothing was from a stranger";
  EXPECT_EQ(summary.tooLong, 0u) << "nothing beyond 65536 bytes";
  // The stream's tail came after the flood, so its datagrams brought the kernel's final count.
  EXPECT_EQ(summary.received + summary.kernelDrops, flood.sent + streamDatagrams)
      << "every datagram is either handed over or dropped by the kernel";
  if (drops) {
    EXPECT_EQ(summary.kernelDrops, *drops) << "the kernel's own count of the socket";
  }
  if (summary.rowsLost == 0) {
    double handedInRows = 0;
    for (const std::vector<double>& row : r.rows) handedInRows += row[kReceivedColumn];
    EXPECT_EQ(handedInRows, static_cast<double>(summary.received)) << "a row for every cycle";
  }

  AppliedFrames applied;
  ASSERT_TRUE(RowsFollowTheStream(r, lastFrame, applied));
  if (c.inert) {
    ASSERT_EQ(applied.garbageRows, 0u) << "a garbage frame applied";
  }
  const size_t last = r.rows.size() - 1;
  const std::vector<double> still(axes.size(), 0.0);
  EXPECT_EQ(r.rows[last][kSequenceColumn], lastFrame);
  EXPECT_EQ(r.Values(last, Recording::kVelocity), still);
  EXPECT_EQ(r.Values(last, Recording::kAcceleration), still);
  EXPECT_GT(statusInFlood, 0u) << "no cycle ran during the flood";

  if (c.inert && drops) {
    // Inert garbage never reaches the queue: only a stream message the kernel dropped makes the
    // next one leap beyond its frames.
    EXPECT_LE(summary.resets, *drops);
  }
  const bool exact = c.inert && drops && *drops == 0 && summary.rowsLost == 0;
  if (exact) {
    EXPECT_EQ(summary.resets, 0u);
    EXPECT_EQ(r.rows[last][kResetColumn], 0.0);
    EXPECT_EQ(applied.stream.size(), summary.frames);
    EXPECT_EQ(r.rows[last][r.framesAppliedColumn], static_cast<double>(summary.frames));
    EXPECT_LE(applied.Missing(), summary.skipped)
        << "frames missing that the buffer level did not skip";
    EXPECT_GE(applied.Within(floodFirst, floodLast) + summary.skipped,
              static_cast<uint64_t>(floodLast - floodFirst + 1))
        << "stream frames sent during the flood were not applied";
  } else if (c.inert) {
    std::printf("[ note     ] kernel drops %s, rows lost %" PRIu64
                ": the stream is not promised whole, only resets within the drops\n",
                drops ? std::to_string(*drops).c_str() : "unknown", summary.rowsLost);
  }

  std::printf("[ figures  ] %s flood, seed %" PRIu64 ": %s; stream %" PRIu64
              " datagrams, frames %d to %d during the flood\n"
              "[ figures  ] module: %s; status datagrams in the flood %" PRIu64
              ", stream frames applied %zu (%" PRIu64
              " from the flood), rows on garbage frames %" PRIu64 "\n",
              c.name, seed.value, Describe(flood).c_str(), streamDatagrams, floodFirst, floodLast,
              Describe(summary).c_str(), statusInFlood, applied.stream.size(),
              applied.Within(floodFirst, floodLast), applied.garbageRows);
}

INSTANTIATE_TEST_SUITE_P(Garbage, AbuseFloodTest,
                         ::testing::Values(FloodCase{"inert", InertGarbage(), true},
                                           FloodCase{"mixed", AllGarbage(), false}),
                         [](const ::testing::TestParamInfo<FloodCase>& info) {
                           return std::string(info.param.name);
                         });

// --- Allow-list ---------------------------------------------------------------------------------

// The allow-list matches the sender's address only, whatever its port: the host sends from two
// allowed addresses, the strangers from the module's own address and from one next to the
// allowed ones. Without a flood nothing is lost, so every figure is exact.
class AbuseAllowListTest : public AbuseTest {
 protected:
  void SetUp() override {
    AbuseTest::SetUp();
    if (IsSkipped()) return;
    ASSERT_NO_FATAL_FAILURE(
        StartModule(axes, status.port, {"--allow-from", "127.0.0.2", "--allow-from", "127.0.0.4"}));
    for (const char* address : {"127.0.0.1", "127.0.0.3"}) {
      strangers.push_back(std::make_unique<TestSocket>(address));
    }
  }

  // Every stranger sends `bytes`.
  void FromStrangers(const std::vector<uint8_t>& bytes) {
    for (const auto& stranger : strangers) {
      ASSERT_TRUE(stranger->SendTo(port, bytes));
      ++refusedSent;
    }
  }

  void FromHost(const TestSocket& socket, const std::vector<uint8_t>& bytes) {
    ASSERT_TRUE(socket.SendTo(port, bytes));
    ++acceptedSent;
  }

  const std::vector<int> axes = {0, 49};
  TestSocket status{"127.0.0.1", 5000};
  TestSocket limitsHost{"127.0.0.2"};
  TestSocket framesHost{"127.0.0.4"};
  std::vector<std::unique_ptr<TestSocket>> strangers;
  uint64_t refusedSent = 0;
  uint64_t acceptedSent = 0;
};

// A stranger's frames, had they been taken, would show: the host's stream starts at frame 1, so
// the strangers' frames 1 to 20 sent before it would make its first message repeat a sequence
// and flush the queue, and their copies of the host's messages (same sequence, kPoison targets)
// would replace the host's frames or flush them.
TEST_F(AbuseAllowListTest, StrangersFramesAreRefusedAndCounted) {
  FromStrangers(Limits());
  FromStrangers(Frames(1, true));
  FromStrangers(Frames(11, true));
  FromHost(limitsHost, Limits());
  constexpr int kMessages = 10;
  for (int m = 0; m < kMessages; ++m) {
    const int32_t first = kFirstFrame + m * kFramesPerMessage;
    FromHost(framesHost, Frames(first));
    FromStrangers(Frames(first, true));
    std::this_thread::sleep_for(kMessagePeriod);
  }
  const int32_t lastFrame = kFirstFrame + kMessages * kFramesPerMessage - 1;
  ASSERT_TRUE(AwaitRecordedFrame(lastFrame, 1, seconds(30))) << module.Log();

  RunSummary summary;
  ASSERT_NO_FATAL_FAILURE(StopModule(SIGINT, summary));
  EXPECT_EQ(summary.refused, refusedSent);
  EXPECT_EQ(summary.received, acceptedSent);
  // Ten messages are too few for the buffer-level rule to hold or skip.
  EXPECT_EQ(summary.frames, static_cast<uint64_t>(lastFrame));
  EXPECT_EQ(summary.resets, 0u);
  EXPECT_EQ(summary.held, 0u);
  EXPECT_EQ(summary.skipped, 0u);

  Recording r;
  ASSERT_NO_FATAL_FAILURE(ReadRecording(r));
  int32_t expected = 0;
  for (size_t i = 0; i < r.rows.size(); ++i) {
    const int32_t sequence = static_cast<int32_t>(r.rows[i][kSequenceColumn]);
    SCOPED_TRACE(r.Where(i));
    if (sequence != expected) {
      ASSERT_EQ(sequence, expected + 1) << "every frame, in order";
      expected = sequence;
    }
    ASSERT_EQ(r.Values(i, Recording::kPosition), PositionsAt(sequence, axes));
  }
  EXPECT_EQ(expected, lastFrame);
  std::printf("[ figures  ] allow-list, frames: %" PRIu64 " sent by strangers; module: %s\n",
              refusedSent, Describe(summary).c_str());
}

// A module applies no frame before its first parameter message: the host's frames wait in the
// queue, and the strangers' parameter messages of every tag, had one been taken, would set them
// going.
TEST_F(AbuseAllowListTest, StrangersLimitsDoNotStartTheModule) {
  FromHost(framesHost, Frames(kFirstFrame));
  FromHost(framesHost, Frames(kFirstFrame + kFramesPerMessage));
  FromStrangers(Limits(client::ParameterTag::kPar));
  FromStrangers(Limits(client::ParameterTag::kPa2));
  FromStrangers(Limits(client::ParameterTag::kPa3));
  FromStrangers(Limits(client::ParameterTag::kPar, 0));
  // Two cycles to take them in, then room for a first frame to be picked and applied.
  ASSERT_TRUE(AwaitCycles(status, 6));

  RunSummary summary;
  ASSERT_NO_FATAL_FAILURE(StopModule(SIGINT, summary));
  EXPECT_EQ(summary.refused, refusedSent);
  EXPECT_EQ(summary.received, acceptedSent);
  EXPECT_EQ(summary.frames, 0u);

  Recording r;
  ASSERT_NO_FATAL_FAILURE(ReadRecording(r));
  EXPECT_GE(r.rows.size(), 6u);
  for (size_t i = 0; i < r.rows.size(); ++i) {
    SCOPED_TRACE(r.Where(i));
    ASSERT_EQ(r.rows[i][kSequenceColumn], 0.0);
    ASSERT_EQ(r.Values(i, Recording::kPosition), PositionsAt(0, axes));
  }
  std::printf("[ figures  ] allow-list, limits: %" PRIu64 " sent by strangers; module: %s\n",
              refusedSent, Describe(summary).c_str());
}

// --- SIGTERM mid-flood --------------------------------------------------------------------------

// SIGTERM while a stream and a flood of every kind of garbage go on: the command takes the
// module down, prints its summary and ends with the code of a stop by SIGTERM, and its recording
// of all 50 axes is whole and accounts for every cycle (a row written or counted lost).
TEST_F(AbuseTest, TermInTheMiddleOfAFloodFinishesTheRecording) {
  const CSeed seed;
  std::vector<int> axes(client::kMaxAxes);
  std::iota(axes.begin(), axes.end(), 0);

  const std::atomic<bool> window{false};
  CStatusCounter status(window);
  ASSERT_NO_FATAL_FAILURE(StartModule(axes, status.Port()));
  CStreamer stream("127.0.0.1", port);
  stream.Start();
  ASSERT_TRUE(stream.AwaitMessages(10, seconds(10)));

  CFlood flood(port, seed.value, AllGarbage());
  // Well into the flood, and far from its end.
  PollUntil(seconds(10), milliseconds(1), [&] { return flood.Sent() >= kFloodDatagrams / 10; });
  const uint64_t sentAtSignal = flood.Sent();
  RunSummary summary;
  ASSERT_NO_FATAL_FAILURE(StopModule(SIGTERM, summary));
  const FloodCounts sent = flood.Stop();
  stream.Stop();
  EXPECT_LT(sentAtSignal, sent.sent) << "the flood was over before the signal";

  Recording r;
  ASSERT_NO_FATAL_FAILURE(ReadRecording(r));
  EXPECT_TRUE(EveryCycleIsARowOrLost(r, summary));
  EXPECT_GT(summary.cycles, 0u);
  if (summary.rowsLost == 0) {
    for (size_t i = 0; i < r.rows.size(); ++i) {
      ASSERT_EQ(r.rows[i][kCycleColumn], static_cast<double>(i)) << "a row a cycle, from 0";
    }
  }
  std::printf("[ figures  ] seed %" PRIu64 ", SIGTERM after %" PRIu64
              " flood datagrams; flood %s\n[ figures  ] module: %s\n",
              seed.value, sentAtSignal, Describe(sent).c_str(), Describe(summary).c_str());
}

}  // namespace
}  // namespace velmorant
