#include <gtest/gtest.h>

#include <cstdint>

#include "module/ParameterIds.h"
#include "motion/AppliedFrame.h"
#include "tests/support/StreamHarness.h"

namespace velmorant {
namespace {

// A target that names its frame and axis, so a copy from the wrong frame or axis shows.
double Target(int32_t sequence, int axis) { return sequence * 100.0 + axis * 0.5; }

class AppliedFrameTest : public testing::StreamTest {
 protected:
  AppliedFrame Read() {
    AppliedFrame frame = {};
    uint32_t length = sizeof(frame);
    void* data = &frame;
    EXPECT_EQ(primary->ReadObjPara(PID_AppliedFrame, length, data, 0), S_OK);
    EXPECT_EQ(length, sizeof(AppliedFrame));
    return frame;
  }

  void ExpectFrame(const AppliedFrame& frame, int32_t sequence) {
    EXPECT_EQ(frame.sequence, sequence);
    for (int axis = 0; axis < kAxisCount; ++axis) {
      ASSERT_EQ(frame.targets[axis], Target(sequence, axis)) << "axis " << axis;
    }
  }
};

class AppliedFrameModeTest : public AppliedFrameTest, public ::testing::WithParamInterface<bool> {};

// Every cycle, shaped or passed through, held or not, the parameter names the frame the process
// image says was applied and carries that frame's targets.
TEST_P(AppliedFrameModeTest, FollowsTheFrameApplied) {
  Probe(module).moduleInputs.bypassShaping = GetParam() ? 1 : 0;
  SendLimits(AxisLimits{});
  EXPECT_EQ(Read().limitSet, kNoLimitSet) << "no frame applied yet";
  SendFrames(1, 10, Target);
  for (int i = 0; i < 14; ++i) {
    Cycle();
    if (outputs().currentSequence.Get() == 0) continue;
    const AppliedFrame frame = Read();
    ExpectFrame(frame, outputs().currentSequence.Get());
    EXPECT_EQ(frame.limitSet, 0u);
  }
  EXPECT_GT(outputs().starvationCount.Get(), 0u) << "the last frame was applied again";
}

INSTANTIATE_TEST_SUITE_P(ShapedAndPassThrough, AppliedFrameModeTest, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool>& info) {
                           return info.param ? "PassThrough" : "Shaped";
                         });

// The limit set reported is the one in force, which a standing axis takes at once.
TEST_F(AppliedFrameTest, ReportsTheLimitSetInForce) {
  SendLimits(AxisLimits{});
  Read();
  SendFrames(1, 3, Target, 1);
  Cycles(3);
  EXPECT_EQ(Read().limitSet, 1u);
  SendFrames(4, 3, Target, 0);
  Cycles(3);
  const AppliedFrame frame = Read();
  EXPECT_EQ(frame.limitSet, 0u);
  ExpectFrame(frame, outputs().currentSequence.Get());
}

// A host that never asks costs the cycle nothing: the copy starts with the first read.
TEST_F(AppliedFrameTest, CycleKeepsNothingUntilAskedAndForgetsAtEntryIntoOp) {
  SendLimits(AxisLimits{});
  SendFrames(1, 5, Target);
  Cycles(3);
  EXPECT_EQ(Probe(module).appliedFrame.limitSet, kNoLimitSet);
  Read();
  Cycle();
  ExpectFrame(Read(), outputs().currentSequence.Get());

  // Without a server the entry is refused, after it has reset the run-time state.
  EXPECT_NE(ModuleProbe::SetObjStateSO(*module), S_OK);
  const AppliedFrame frame = Read();
  EXPECT_EQ(frame.limitSet, kNoLimitSet);
  EXPECT_EQ(frame.sequence, 0);
}

}  // namespace
}  // namespace velmorant
