#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "hostlink/FrameQueue.h"
#include "motion/BufferLevel.h"
#include "tests/support/FakeUdpProt.h"
#include "tests/support/ModuleProbe.h"
#include "tests/support/PropertyRun.h"
#include "tests/support/StreamHarness.h"
#include "tests/support/StreamLedger.h"

// What a careless or hostile host does to the stream, and the one rule that holds through all of
// it: between counted restarts the module applies every frame at most once, in order, and every
// sequence number it passes is applied or counted exactly once.

namespace velmorant {
namespace {

class StreamInvariantTest : public testing::StreamTest {
 protected:
  void SetUp() override {
    StreamTest::SetUp();
    Probe(module).moduleInputs.bypassShaping = 1;  // an output tells which frame it came from
    udp.AddRef();
    Probe(module).udpProt = &udp;  // given back when the module is destroyed
    Probe(module).udpKeepsPutOff = true;
  }

  // One value a frame, axis 0's target its own sequence number: the cheapest message that still
  // tells which frame an output came from.
  static std::vector<uint8_t> Message(int32_t sequence, int frames) {
    testing::ByteWriter w;
    w.Tag("!CP_DAT#").I32(sequence).U16(0).U8(0).U8(static_cast<uint8_t>(frames)).U8(1).U8(0);
    for (int i = 0; i < frames; ++i) w.U32(0).F64(static_cast<double>(SequenceAfter(sequence, i)));
    return w.bytes;
  }

  // Every datagram and cycle goes through the harness's ledger, which names the first broken
  // rule.
  void Send(int32_t sequence, int frames) {
    const std::vector<uint8_t> bytes = Message(sequence, frames);
    Deliver(bytes.data(), bytes.size());
  }
  void Limits(const AxisLimits& limits = AxisLimits{}) { SendLimits(limits); }
  // Cycles, their polls handing over what waits in the host's UDP service.
  void Run(int cycles) {
    for (int i = 0; i < cycles && !HasFailure(); ++i) {
      Cycle();
      trace.push_back(outputs().currentSequence.Get());
    }
  }

  // The frames applied cycle by cycle, from the first that applied one.
  std::string Applied() const {
    std::ostringstream text;
    for (int32_t s : trace) text << s << ' ';
    return text.str();
  }

  const StreamDiagnostics& diagnostics() const { return Probe(module).streamDiagnostics; }

  std::vector<int32_t> trace;
  testing::FakeUdpProt udp;
};

// The frames a cycle applied, in order and without the repeats of a frame applied again.
std::vector<int32_t> Distinct(const std::vector<int32_t>& trace) {
  std::vector<int32_t> frames;
  for (int32_t s : trace) {
    if (frames.empty() || frames.back() != s) frames.push_back(s);
  }
  return frames;
}

// A newer message that ends before the frame being applied brings nothing the stream can use:
// it never takes the stream back, nor resets the axes.
TEST_F(StreamInvariantTest, NewerMessageEndingBeforeTheCurrentFrameChangesNothing) {
  Limits();
  Send(100, 20);
  Run(12);
  Send(105, 3);
  Run(8);
  Send(120, 10);
  Run(15);
  std::vector<int32_t> expected;
  for (int32_t s = 100; s <= 129; ++s) expected.push_back(s);
  const std::vector<int32_t> applied = Distinct(trace);
  EXPECT_EQ(std::vector<int32_t>(applied.begin() + 1, applied.end()), expected) << Applied();
  EXPECT_EQ(outputs().queueResetCount.Get(), 0u);
  EXPECT_EQ(diagnostics().staleMessagesDropped, 1u);
  EXPECT_EQ(diagnostics().framesApplied, 30u);
  EXPECT_EQ(diagnostics().framesLost, 0u);
}

// The same shaped: the axis keeps its speed and stays within its acceleration limit throughout.
TEST_F(StreamInvariantTest, ShapedAxisNeverStopsDeadForAShorterNewerMessage) {
  Probe(module).moduleInputs.bypassShaping = 0;
  AxisLimits limits;
  limits.maxVelocity = 2000.0;
  limits.maxAcceleration = 1e5;
  limits.minPosition = -1e9;
  limits.maxPosition = 1e9;
  Limits(limits);
  auto ramp = [](int32_t s, int) { return 1.1 * s; };  // 1100 units/s at 1 ms
  SendFrames(100, 20, ramp);
  Run(12);
  SendFrames(105, 3, ramp);
  Run(1);
  SendFrames(113, 30, ramp);
  double worst = 0.0;
  for (int i = 0; i < 25; ++i) {
    Run(1);
    worst = std::max(worst, std::fabs(outputs().accelerations[0].Get()));
  }
  EXPECT_LE(worst, limits.maxAcceleration * (1 + 1e-9)) << Applied();
  EXPECT_EQ(outputs().queueResetCount.Get(), 0u);
}

// Messages that start inside the newest one and end early take back what follows them, never
// what the stream has passed: it waits at the last frame kept, counts the numbers taken back as
// lost when it passes them, and goes on in order.
TEST_F(StreamInvariantTest, EarlyEndingMessagesTakeBackOnlyWhatLiesAhead) {
  Limits();
  Send(1, 20);
  Run(4);
  Send(10, 3);  // 13..20 taken back
  Run(20);
  Send(21, 10);
  Run(15);
  const std::vector<int32_t> applied = Distinct(trace);
  EXPECT_EQ(applied.back(), 30);
  EXPECT_EQ(diagnostics().framesLost, 8u) << Applied();
  EXPECT_EQ(diagnostics().framesApplied, 22u);
}

// Frames given up at the bound are counted there and nowhere else, even when a flood brings
// more than the queue holds between two cycles; nothing was lost in the network.
TEST_F(StreamInvariantTest, AFloodPastTheBoundCountsEachFrameOnce) {
  Limits();
  Send(1, 10);
  Run(2);
  for (int m = 1; m <= 111; ++m) Send(1 + 10 * m, 10);
  Run(1200);
  EXPECT_EQ(diagnostics().framesLost, 0u) << Applied();
  EXPECT_GT(diagnostics().framesDroppedAtBound, 0u);
  const uint32_t passed = 1120;
  EXPECT_EQ(diagnostics().framesApplied + outputs().skippedFrameCount.Get() +
                diagnostics().framesDroppedAtBound,
            passed);
  EXPECT_EQ(Distinct(trace).back(), 1120);
}

TEST_F(StreamInvariantTest, ARestartCountsTheFramesItGivesUp) {
  Limits();
  Send(1, 20);
  Run(5);  // picked 1, applied 1..4: 16 held and not applied
  Send(5000, 10);
  EXPECT_EQ(diagnostics().framesDroppedAtRestart, 16u);
  Run(3);
  EXPECT_EQ(Distinct(trace).back(), 5001);
}

// A stream that starts at 0 applies 0 as its first frame, and it counts.
TEST_F(StreamInvariantTest, EveryFrameAppliedCountsOnceWhateverItsNumber) {
  Limits();
  Send(0, 10);
  Run(30);
  EXPECT_EQ(diagnostics().framesApplied, 10u);
  EXPECT_EQ(Distinct(trace).front(), 0);
}

// A datagram held back past a restart, and a late copy of an empty message, are recognised as
// late copies: the running stream goes on, with no second restart.
TEST_F(StreamInvariantTest, LateCopiesFromBeforeARestartLeaveTheNewStreamAlone) {
  Limits();
  Send(5000, 10);  // a restart of its own: far from where a module starts
  const uint32_t restarts = diagnostics().restarts;
  Run(10);
  for (int32_t s = 5010; s < 5100; s += 10) {
    Send(s, 10);
    Run(10);
  }
  Send(1, 10);  // the host starts again from 1: a restart back
  Run(3);
  Send(5050, 10);  // a copy the network held back
  Send(11, 10);
  Run(25);
  EXPECT_EQ(diagnostics().restarts, restarts + 1);
  EXPECT_EQ(diagnostics().staleMessagesDropped, 1u);
  EXPECT_EQ(Distinct(trace).back(), 20);

  Send(21, 0);  // the host ends this stream
  Run(2);
  Send(22, 10);
  Run(2);
  Send(21, 0);  // a delayed duplicate of the end
  Run(15);
  EXPECT_EQ(diagnostics().restarts, restarts + 2);
  EXPECT_EQ(diagnostics().staleMessagesDropped, 2u);
  EXPECT_EQ(Distinct(trace).back(), 31);
}

// Only frames that go between held ones are gap fills; a late message that brings nothing
// changes no length.
TEST_F(StreamInvariantTest, LateMessagesCountWhatTheyReallyDid) {
  Limits();
  Send(1, 10);
  Run(2);
  Send(11, 10);
  const int32_t lengthAfter = outputs().queueLengthAfterInsert.Get();
  Send(1, 10);
  EXPECT_EQ(diagnostics().staleMessagesDropped, 1u);
  EXPECT_EQ(outputs().queueLengthAfterInsert.Get(), lengthAfter);

  Send(11, 100);  // late, reaching far beyond the newest frame
  EXPECT_EQ(diagnostics().gapFramesFilled, 0u);
  Send(131, 10);
  Send(121, 10);  // into the gap between 120 and 131
  EXPECT_EQ(diagnostics().gapFramesFilled, 10u);
  Run(200);
  EXPECT_EQ(diagnostics().framesLost, 10u) << "111..120 never came";
}

// 30 messages before the first limits: frames 291 to 300 play, 290 are given up, and the first
// judgement of the buffer rule waits for a message after them.
TEST_F(StreamInvariantTest, FramesBeforeTheFirstLimitsPlayFromTheNewestMessage) {
  for (int m = 0; m < 30; ++m) Send(1 + 10 * m, 10);
  Limits();
  EXPECT_EQ(diagnostics().framesDroppedAsBacklog, 290u);
  EXPECT_EQ(outputs().skippedFrameCount.Get(), 290u);
  Run(11);
  std::vector<int32_t> expected;
  for (int32_t s = 291; s <= 300; ++s) expected.push_back(s);
  const std::vector<int32_t> applied = Distinct(trace);
  EXPECT_EQ(std::vector<int32_t>(applied.begin() + 1, applied.end()), expected) << Applied();
  EXPECT_EQ(outputs().starvationCount.Get(), 1u) << "only after the last frame";
}

// A stale backlog goes down to the long edge and no further: no gentle skip in the same cycle.
TEST_F(StreamInvariantTest, ABacklogIsGivenUpWithoutASkipOnTop) {
  Limits();
  Send(1, 10);
  Run(2);
  Probe(module).longBufferStreak = kBufferStreakLimit;  // the next long message would skip
  for (int m = 1; m <= 8; ++m) Send(1 + 10 * m, 10);
  Run(1);
  // 80 held when the last message came, the long edge 5: 75 go, oldest first, and nothing more.
  EXPECT_EQ(diagnostics().framesDroppedAsBacklog, 75u);
  EXPECT_EQ(outputs().skippedFrameCount.Get(), 75u);
  EXPECT_EQ(outputs().queuedFrames.Get(), 14) << "2 applied, 78 current, 79..90";
}

// A gap's messages are counted in the frame count of the message that ends it.
TEST_F(StreamInvariantTest, LostMessagesAreCountedInTheMessageAfterTheGap) {
  Limits();
  for (int32_t s = 1; s <= 91; s += 10) {
    Send(s, 10);
    Run(10);
  }
  Run(10);         // frames 101..110 never come
  Send(111, 5);
  Send(116, 20);  // in the same poll
  Run(40);
  EXPECT_EQ(diagnostics().framesLost, 10u);
  EXPECT_EQ(diagnostics().messagesLost, 2u) << "10 frames over the 5 of frame 111's message";
}

// A lost message costs exactly its frames, also with a host that runs ahead: the frame before
// the gap is applied again while the missing ones were due, and the stream goes on in time.
TEST_F(StreamInvariantTest, ALostMessageCostsExactlyItsFramesWhenTheHostRunsAhead) {
  Limits();
  Send(1, 10);
  Send(11, 10);  // the host runs a message ahead
  Run(2);
  Send(31, 10);  // 21..30 are lost
  Run(30);
  int repeatsOf20 = 0;
  for (int32_t s : trace) repeatsOf20 += s == 20 ? 1 : 0;
  EXPECT_EQ(repeatsOf20, 11) << Applied();
  EXPECT_EQ(diagnostics().framesLost, 10u);
  const std::vector<int32_t> applied = Distinct(trace);
  EXPECT_EQ(applied.back(), 31) << Applied();
}

// The figure a cycle shows counts the datagrams its own poll handed over.
TEST_F(StreamInvariantTest, FramesBehindCountsWhatThisCyclesPollBrought) {
  Limits();
  Send(1, 10);
  Run(3);
  const int32_t before = outputs().currentSequence.Get();
  EXPECT_EQ(diagnostics().framesBehind, static_cast<uint32_t>(10 - before));
  udp.RegisterReceiver(0, module);
  udp.QueueDatagram(0, Message(11, 10));
  Run(1);
  EXPECT_EQ(outputs().currentSequence.Get(), before + 1);
  EXPECT_EQ(diagnostics().framesBehind, static_cast<uint32_t>(20 - (before + 1)));
  udp.UnregisterReceiver(0);
}

// A flood waiting in the host is taken a bounded amount a poll: what a poll leaves stays with the
// host and comes first at the next, so every datagram is taken once and in the order it came.
TEST_F(StreamInvariantTest, AFloodWaitingInTheHostIsTakenOverSeveralPolls) {
  Limits();
  Send(1, 10);
  Run(1);
  udp.RegisterReceiver(0, module);
  constexpr int kMessages = 400;
  for (int m = 1; m <= kMessages; ++m) udp.QueueDatagram(0, Message(1 + 10 * m, 10));
  constexpr size_t kPerPoll = CVelmorantInterfaceModule::kReceiveWorkPerPoll /
                              (CVelmorantInterfaceModule::kDatagramWork + 10);
  size_t handed = 0;
  int polls = 0;
  while (udp.Queued() > 0 && polls < kMessages && !HasFailure()) {
    Run(1);
    ++polls;
    const std::vector<HRESULT>& results = udp.DeliveryResults();
    const size_t taken = static_cast<size_t>(
        std::count(results.begin() + static_cast<std::ptrdiff_t>(handed), results.end(), S_OK));
    EXPECT_LE(taken, kPerPoll) << "poll " << polls;
    handed = results.size();
  }
  EXPECT_EQ(polls, static_cast<int>((kMessages + kPerPoll - 1) / kPerPoll));
  EXPECT_EQ(static_cast<size_t>(std::count(udp.DeliveryResults().begin(),
                                           udp.DeliveryResults().end(), S_OK)),
            static_cast<size_t>(kMessages));
  EXPECT_EQ(udp.Deferred(), static_cast<uint64_t>(polls - 1));
  EXPECT_EQ(diagnostics().framesLost, 0u) << "nothing was lost in the network";
  EXPECT_EQ(diagnostics().staleMessagesDropped, 0u) << "none came out of order";
  Run(1100);
  EXPECT_EQ(outputs().currentSequence.Get(), 10 * kMessages + 10);
  udp.UnregisterReceiver(0);
}

// Random hosts on a bad network: duplicates, reordering, messages that start inside the newest
// one and end early, floods to the bound, restarts far ahead and back. The ledger checks the rule
// after every step, and a frame applied is always one that was sent.
TEST_F(StreamInvariantTest, RandomHostsOnABadNetworkKeepTheRule) {
  const testing::PropertyRun run(20270104, 150);
  for (uint64_t i = 0; i < run.cases; ++i) {
    const uint64_t seed = run.seed + i;
    SCOPED_TRACE("seed " + std::to_string(seed));
    TearDown();
    SetUp();
    trace.clear();
    testing::Draw draw(seed);
    Limits();
    int32_t next = draw.Between(-3000, 3000);
    int32_t newest = next;
    std::vector<std::pair<int32_t, int>> sent;  // every message, for copies
    for (int step = 0; step < 400 && !HasFailure(); ++step) {
      const int frames = draw.Between(1, 30);
      if (draw.Chance(0.02)) {
        next += draw.Chance(0.5) ? 5000 : -5000;  // the host starts again
      }
      const double what = draw.Uniform(0, 1);
      if (what < 0.6) {
        Send(next, frames);
        sent.push_back({next, frames});
        newest = next;
        next += frames - (draw.Chance(0.3) ? draw.Between(0, frames - 1) : 0);
        if (draw.Chance(0.05)) next += draw.Between(1, 40);  // lost messages
      } else if (what < 0.75 && !sent.empty()) {
        const auto& copy = sent[static_cast<size_t>(draw.Between(
            std::max(0, static_cast<int>(sent.size()) - 20), static_cast<int>(sent.size()) - 1))];
        Send(copy.first, copy.second);  // a duplicate or a late copy
      } else if (what < 0.85) {
        Send(newest + draw.Between(0, 5), draw.Between(1, 4));  // inside the newest, ending early
      } else if (what < 0.88) {
        for (int m = 0; m < 120; ++m) {  // a flood beyond the bound
          Send(next, 10);
          next += 10;
        }
        newest = next - 10;
      } else if (what < 0.89) {
        Send(next, 0);  // the host ends the stream
        next += 1;
      }
      Run(draw.Between(0, 12));
      ASSERT_EQ(outputs().positions[0].Get(), static_cast<double>(outputs().currentSequence.Get()))
          << "applied a frame other than the one sent";
    }
    Run(1500);
    if (HasFailure()) break;
  }
}

}  // namespace
}  // namespace velmorant
