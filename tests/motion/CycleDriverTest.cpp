#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <vector>

#include "tests/support/FakeMemory.h"
#include "tests/support/FakeUdpProt.h"
#include "tests/support/ModuleProbe.h"
#include "tests/support/StreamHarness.h"

namespace velmorant {
namespace {

using testing::FakeMemory;
using testing::FakeUdpProt;

class CycleDriverTest : public testing::StreamTest {
 protected:
  void SetUp() override {
    StreamTest::SetUp();
    udp.AddRef();
    Probe(module).udpProt = &udp;  // given back when the module is destroyed
    Probe(module).moduleInputs.bypassShaping = 1;
  }

  // Parameters that leave every axis unlimited, and a host data block to see copies of.
  void SendParameters() {
    testing::ByteWriter w;
    w.Tag("!CP_PA2#");
    for (int i = 0; i < 32; ++i) w.U8(static_cast<uint8_t>(0xA0 + i));
    w.Fill(32, 0);
    Deliver(w.Data(), w.Size());
  }

  bool HostDataCopied() const { return outputs().hostData[0].bytes[0] == 0xA0; }

  FakeUdpProt udp;
};

TEST_F(CycleDriverTest, BeforeTheFirstParameterMessageOnlyTheStatusStepRuns) {
  SendNumberedFrames(1, 5);
  SendNumberedFrames(6, 5);
  const ModuleOutputs before = outputs();
  for (int cycle = 1; cycle <= 3; ++cycle) {
    EXPECT_EQ(Cycle(), S_OK);
    EXPECT_EQ(udp.Polls(), static_cast<uint64_t>(cycle));
  }
  EXPECT_EQ(Sequences(), (std::vector<int32_t>{1, 2, 3, 4, 5, 6, 7, 8, 9, 10}));
  EXPECT_EQ(CurrentSequence(), -1);
  EXPECT_EQ(outputs().queuedFrames.Get(), 10) << "the count says what waits";
  ModuleOutputs expected = before;
  expected.queuedFrames = 10;
  EXPECT_EQ(std::memcmp(&outputs(), &expected, sizeof(expected)), 0) << "no other output changed";
}

TEST_F(CycleDriverTest, EmptyQueueCountsStarvationAndStillCopiesHostData) {
  SendParameters();
  for (uint32_t cycle = 1; cycle <= 3; ++cycle) {
    Cycle();
    EXPECT_EQ(outputs().starvationCount.Get(), cycle);
  }
  EXPECT_TRUE(HostDataCopied());
  EXPECT_EQ(outputs().currentSequence.Get(), 0);
  EXPECT_EQ(outputs().positions[0].Get(), 0.0);
  EXPECT_EQ(udp.Polls(), 3u);
}

TEST_F(CycleDriverTest, NewStreamFirstPicksItsHeadThenAppliesIt) {
  SendParameters();
  SendNumberedFrames(20, 3);

  EXPECT_EQ(Cycle(), S_OK);
  EXPECT_EQ(CurrentSequence(), 20);
  EXPECT_EQ(udp.Polls(), 0u) << "the picking cycle ends before the status step";
  EXPECT_FALSE(HostDataCopied());

  Cycle();
  EXPECT_EQ(outputs().currentSequence.Get(), 20);
  EXPECT_EQ(outputs().positions[0].Get(), 20.0);
  EXPECT_EQ(outputs().queuedFrames.Get(), 3);
  EXPECT_EQ(CurrentSequence(), 21);
  EXPECT_EQ(udp.Polls(), 1u);
  EXPECT_TRUE(HostDataCopied());

  Cycle();
  EXPECT_EQ(Sequences(), (std::vector<int32_t>{21, 22})) << "the applied frame was freed";
  EXPECT_EQ(outputs().sequenceStep.Get(), 1);
}

TEST_F(CycleDriverTest, LastFrameIsAppliedAgainAndCountsStarvation) {
  SendParameters();
  SendNumberedFrames(1, 2);
  Cycles(2);  // pick 1, apply 1
  const struct {
    int32_t applied;
    int32_t step;
    uint32_t starvation;
  } expected[] = {{2, 1, 1}, {2, 0, 2}, {2, 0, 3}};
  for (const auto& e : expected) {
    SCOPED_TRACE(e.starvation);
    Cycle();
    EXPECT_EQ(outputs().currentSequence.Get(), e.applied);
    EXPECT_EQ(outputs().sequenceStep.Get(), e.step);
    EXPECT_EQ(outputs().starvationCount.Get(), e.starvation);
    EXPECT_EQ(outputs().velocities[0].Get(), e.step == 1 ? 1000.0 : 0.0);
  }
}

TEST_F(CycleDriverTest, StreamResumesFromItsLastFrame) {
  SendParameters();
  SendNumberedFrames(1, 2);
  Cycles(5);
  SendNumberedFrames(3, 2);  // follows the last message by its frame count: kept
  Cycle();
  EXPECT_EQ(outputs().currentSequence.Get(), 2) << "the held last frame once more";
  Cycle();
  EXPECT_EQ(outputs().currentSequence.Get(), 3);
  EXPECT_EQ(outputs().sequenceStep.Get(), 1);
}

TEST_F(CycleDriverTest, SequenceStepWrapsAround) {
  SendParameters();
  SendNumberedFrames(2147483646, 3);
  Cycles(4);
  EXPECT_EQ(outputs().currentSequence.Get(), -2147483647 - 1);
  EXPECT_EQ(outputs().sequenceStep.Get(), 1);
}

// One frame per message, one message per cycle: every evaluation finds the queue long.
TEST_F(CycleDriverTest, LongQueueSkipsFromTheHundredAndFirstEvaluation) {
  const struct {
    const char* name;
    int successors;  // frames behind the current one when the rule first acts
    int32_t moved;
    uint32_t skipped;
    uint32_t starvation;
    // A skip to the last frame held is no skip: that frame is applied next cycle, as the advance
    // would have done, and nothing starves.
  } cases[] = {{"two successors", 2, 2, 1, 0}, {"one successor", 1, 1, 0, 0}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TearDown();
    SetUp();
    SendParameters();
    // Single-frame messages from the start: a message that follows the previous one by more
    // than its own frame count would flush the queue.
    int32_t next = 1;
    while (next <= 10) SendNumberedFrames(next++, 1);
    Cycle();  // picks the head, evaluates nothing
    for (int evaluation = 1; evaluation <= 100; ++evaluation) {
      SendNumberedFrames(next++, 1);
      Cycle();
      ASSERT_EQ(outputs().skippedFrameCount.Get(), 0u) << "evaluation " << evaluation;
    }
    ASSERT_EQ(Probe(module).longBufferStreak, 100);
    // Shape the tail of the queue for the 101st evaluation.
    while (static_cast<int>(Sequences().size()) - 1 < c.successors) {
      Cycle();  // nothing new: no evaluation, the queue only runs down
      if (Sequences().size() == 1) break;
    }
    while (static_cast<int>(Sequences().size()) - 1 > c.successors) Cycle();
    const int32_t before = CurrentSequence();
    SendNumberedFrames(next++, 1);
    // So few successors are in band for a message of one frame; as if it had found more.
    Probe(module).moduleOutputs.queueLengthBeforeInsert = 8;
    const uint32_t starvation = outputs().starvationCount.Get();
    Cycle();
    EXPECT_EQ(outputs().skippedFrameCount.Get(), c.skipped);
    EXPECT_EQ(CurrentSequence(), before + c.moved);
    EXPECT_EQ(outputs().starvationCount.Get() - starvation, c.starvation);
    if (c.successors == 2) {
      Cycle();
      EXPECT_EQ(outputs().sequenceStep.Get(), 2);
    }
  }
}

TEST_F(CycleDriverTest, ShortQueueHoldsFromTheHundredAndFirstEvaluation) {
  SendParameters();
  int32_t next = 1;
  for (int evaluation = 1; evaluation <= 101; ++evaluation) {
    // Each message restarts the stream far ahead: the queue starts empty and gets 20 frames.
    SendNumberedFrames(next, 20);
    next += 21 + kRestartDistance;
    Cycle();  // picks the head
    const int32_t picked = CurrentSequence();
    Cycle();  // applies it and evaluates: 20 frames onto none
    const uint32_t held = outputs().heldFrameCount.Get();
    ASSERT_EQ(held, evaluation <= 100 ? 0u : 1u) << "evaluation " << evaluation;
    EXPECT_EQ(CurrentSequence(), evaluation <= 100 ? picked + 1 : picked);
  }
  EXPECT_EQ(Probe(module).shortBufferStreak, 101);
  EXPECT_EQ(outputs().queueResetCount.Get(), 100u);
}

TEST_F(CycleDriverTest, OnlyTheLatestOfTwoMessagesEntersTheRuleOnce) {
  SendParameters();
  SendNumberedFrames(1, 20);  // onto an empty queue: short
  SendNumberedFrames(21, 1);  // onto 20: long, and the only one that counts
  Cycles(2);
  EXPECT_EQ(Probe(module).longBufferStreak, 1);
  EXPECT_EQ(Probe(module).shortBufferStreak, 0);
  EXPECT_EQ(Probe(module).framesInMessage, 0);
  Cycles(3);
  EXPECT_EQ(Probe(module).longBufferStreak, 1) << "cycles without a message evaluate nothing";
}

TEST_F(CycleDriverTest, UnusableCycleTimeAppliesNoFrame) {
  const struct {
    const char* name;
    uint32_t cycleTimeNs;
    bool fail;
  } cases[] = {{"zero", 0, false}, {"query fails", 1000000, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TearDown();
    SetUp();
    SendParameters();
    SendNumberedFrames(1, 5);
    Cycles(2);
    const ModuleOutputs before = outputs();
    task.SetCycleTimeNs(c.cycleTimeNs);
    if (c.fail) {
      task.SetWriteOnProgrammedResult(true);
      task.QueryCycleTimePlan().FailEveryCall(E_FAIL);
    }
    const uint64_t polls = udp.Polls();
    Cycle();
    EXPECT_EQ(CurrentSequence(), 2) << "the current frame stays current";
    EXPECT_EQ(udp.Polls(), polls + 1) << "the status step still runs";
    EXPECT_EQ(std::memcmp(outputs().positions, before.positions, sizeof(before.positions)), 0);
    EXPECT_EQ(outputs().currentSequence.Get(), 1);
    task.SetCycleTimeNs(1000000);
    task.QueryCycleTimePlan().Clear();
    Cycle();
    EXPECT_EQ(outputs().currentSequence.Get(), 2);
  }
}

TEST_F(CycleDriverTest, ResultIsThePollsOnceTheCycleGetsThatFar) {
  SendParameters();
  udp.PollReceivedPlan().FailEveryCall(kInvalidState);
  EXPECT_EQ(Cycle(), kInvalidState);
  SendNumberedFrames(1, 2);
  EXPECT_EQ(Cycle(), S_OK) << "the picking cycle polls nothing";
  EXPECT_EQ(Cycle(), kInvalidState);
}

TEST_F(CycleDriverTest, DatagramsPolledInACycleAreSeenByTheNext) {
  udp.RegisterReceiver(0, module);
  testing::ByteWriter parameters;
  parameters.Tag("!CP_PAR#").Fill(64, 0);
  udp.QueueDatagram(0, parameters.bytes);
  Cycle();
  EXPECT_EQ(Probe(module).parametersReceived, 1u);
  udp.UnregisterReceiver(0);
}

TEST_F(CycleDriverTest, PassThroughAndShapingShareTheDerivativeState) {
  SendParameters();
  SendNumberedFrames(1, 10);
  Cycles(3);  // pass-through: positions 1, 2
  Probe(module).moduleInputs.bypassShaping = 0;
  Cycle();  // shaping, unlimited: reaches target 3 from its own set-point 0
  EXPECT_EQ(outputs().positions[0].Get(), 3.0);
  EXPECT_NEAR(outputs().velocities[0].Get(), 1000.0, 1e-9) << "differenced against 2";
  Probe(module).moduleInputs.bypassShaping = 1;
  Cycle();
  EXPECT_EQ(outputs().positions[0].Get(), 4.0);
  EXPECT_NEAR(outputs().velocities[0].Get(), 1000.0, 1e-9);
}

TEST_F(CycleDriverTest, RunningStreamAllocatesNothingInTheCycle) {
  Probe(module).moduleInputs.bypassShaping = 0;
  SendLimits([] {
    AxisLimits limits;
    limits.maxVelocity = 100;
    limits.maxAcceleration = 1000;
    limits.minPosition = -1e6;
    limits.maxPosition = 1e6;
    return limits;
  }());
  int32_t next = 1;
  uint64_t cycleRequests = 0;
  for (int round = 0; round < 500; ++round) {
    SendFrames(next, 10, [](int32_t s, int k) { return std::sin(s * 0.01 + k); });
    next += 10;
    for (int cycle = 0; cycle < 10; ++cycle) {
      const uint64_t before = FakeMemory::Requests();
      Cycle();
      cycleRequests += FakeMemory::Requests() - before;
    }
  }
  EXPECT_EQ(cycleRequests, 0u);
  EXPECT_EQ(outputs().starvationCount.Get(), 0u);
  EXPECT_EQ(outputs().currentSequence.Get(), next - 2);
}

}  // namespace
}  // namespace velmorant
