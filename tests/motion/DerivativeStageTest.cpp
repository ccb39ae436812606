/*
 * Feeds hand-set positions through the derivative stage and checks the positions, velocities and
 * accelerations it writes. Each run differences the input against the stored position, and the new
 * velocity against the stored velocity, then stores both for the next run. The runs within a test
 * therefore build on one another, starting from a fixture where input, state and outputs are all
 * zero.
 */
#include "motion/DerivativeStage.h"

#include <gtest/gtest.h>

namespace velmorant {
namespace {

// The stage's state and outputs as the module holds them after the transition to OP.
struct DerivativeFixture : ::testing::Test {
  void Run(double dt) { RunDerivativeStage(input, dt, lastPosition, lastVelocity, outputs); }
  void Fill(double value) {
    for (double& p : input) p = value;
  }

  double input[kAxisCount] = {};
  double lastPosition[kAxisCount] = {};
  double lastVelocity[kAxisCount] = {};
  ModuleOutputs outputs = {};
};

TEST_F(DerivativeFixture, ConstantPositionFromRestSettlesAfterTwoCycles) {
  const double p = 2.5;
  const double dt = 0.001;
  Fill(p);
  const struct {
    double velocity;
    double acceleration;
  } expected[] = {{p / dt, p / dt / dt}, {0.0, -(p / dt) / dt}, {0.0, 0.0}};
  // The stored position starts at 0, so the first run sees a jump: velocity 2500, acceleration
  // 2.5e6. The second sees no movement, and the drop back to velocity 0 gives -2.5e6.
  for (int cycle = 0; cycle < 3; ++cycle) {
    SCOPED_TRACE(cycle + 1);
    Run(dt);
    for (int i = 0; i < kAxisCount; ++i) {
      ASSERT_EQ(outputs.positions[i].Get(), p) << "axis " << i;
      ASSERT_DOUBLE_EQ(outputs.velocities[i].Get(), expected[cycle].velocity) << "axis " << i;
      ASSERT_DOUBLE_EQ(outputs.accelerations[i].Get(), expected[cycle].acceleration)
          << "axis " << i;
    }
  }
}

TEST_F(DerivativeFixture, UnitRampGivesConstantVelocity) {
  const double dt = 0.001;
  for (int cycle = 1; cycle <= 5; ++cycle) {
    SCOPED_TRACE(cycle);
    Fill(cycle);
    Run(dt);
    EXPECT_DOUBLE_EQ(outputs.velocities[0].Get(), 1000.0);
    EXPECT_DOUBLE_EQ(outputs.velocities[49].Get(), 1000.0);
    // Only the first cycle changes the velocity, from rest to 1000 within 0.001 s.
    const double acceleration = cycle == 1 ? 1e6 : 0.0;
    EXPECT_NEAR(outputs.accelerations[0].Get(), acceleration, 1e-6);
  }
}

TEST_F(DerivativeFixture, AxesAreIndependentAndStateCarriesTheLastInput) {
  // These values and dt 0.5 divide without rounding, so exact comparison holds: axis 3 gives 1.5,
  // then 3, then 6.
  for (int i = 0; i < kAxisCount; ++i) input[i] = i * 0.5;
  Run(0.5);
  for (int i = 0; i < kAxisCount; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(outputs.positions[i].Get(), i * 0.5);
    EXPECT_EQ(outputs.velocities[i].Get(), i * 1.0);
    EXPECT_EQ(outputs.accelerations[i].Get(), i * 2.0);
    EXPECT_EQ(lastPosition[i], i * 0.5);
    EXPECT_EQ(lastVelocity[i], i * 1.0);
  }
}

TEST_F(DerivativeFixture, SkippedTimeIsNotSeenBetweenTwoProcessedCycles) {
  // Cycles without a frame do not run the stage: the next one differences against the last
  // processed input, whatever time passed.
  Fill(1.0);
  Run(0.01);
  // The repeat at 1.0 brings the stored velocity back to 0, so the later step of 0.02 gives
  // velocity 2 and acceleration 200.
  Run(0.01);
  Fill(1.02);
  Run(0.01);
  EXPECT_NEAR(outputs.velocities[7].Get(), 2.0, 1e-9);
  EXPECT_NEAR(outputs.accelerations[7].Get(), 200.0, 1e-6);
}

TEST_F(DerivativeFixture, JumpsPassUnfiltered) {
  Fill(0.0);
  input[3] = 1e6;
  Run(1e-3);
  EXPECT_EQ(outputs.velocities[3].Get(), 1e9);
  EXPECT_EQ(outputs.accelerations[3].Get(), 1e12);
  EXPECT_EQ(outputs.velocities[2].Get(), 0.0);
}

}  // namespace
}  // namespace velmorant
