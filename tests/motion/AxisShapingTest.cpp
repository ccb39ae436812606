#include "motion/AxisShaping.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <random>

#include "tests/support/ModuleProbe.h"
#include "tests/support/StreamHarness.h"

namespace velmorant {
namespace {

AxisLimits Limits(double maxVelocity, double maxAcceleration, double minPosition = -1000.0,
                  double maxPosition = 1000.0) {
  AxisLimits limits;
  limits.maxVelocity = maxVelocity;
  limits.maxAcceleration = maxAcceleration;
  limits.minPosition = minPosition;
  limits.maxPosition = maxPosition;
  return limits;
}

TEST(VelocityWindowTest, ShortcutsAndBrakingWindow) {
  const struct {
    const char* name;
    double P, u, lo, hi, dv, X;
    bool stationary;
    double a, pmin, pmax;
    double low, high;
  } cases[] = {
      // u exactly 0 stops the axis even when the window excludes 0.
      {"zero velocity", 0, 0.0, 0.5, 0.7, 0.1, 9, false, 100, -10, 10, 0.0, 0.0},
      // Able to stop within one cycle and inside the window: nothing restricted.
      {"stops in one cycle", 0, 0.1, -0.1, 0.1, 0.1, 9, false, 100, -10, 10, 0.1, 0.1},
      // Half the room ahead exceeds the stopping distance and u sits in the window's middle.
      {"free running", 0, 0.5, 0.4, 0.6, 0.1, 9, false, 100, -10, 10, 0.5, 0.5},
      // Moving target near the upper limit: the high bound becomes sqrt(2 * room * a) - dv.
      {"near the upper limit", 9.999, 0.5, 0.4, 0.6, 0.1, 20, false, 100, -10, 10, 0.4,
       std::sqrt(2 * (10 - 9.999) * 100) - 0.1},
      // Negative u above pmin: the signed distance is negative, so the window is always built;
      // far from pmin it changes nothing.
      {"moving down", 0, -0.5, -0.6, -0.4, 0.1, -9, false, 100, -10, 10, -0.6, -0.4},
      // Stationary target close ahead: brake on the distance to the target.
      // u at the window's edge, so the free-running shortcut does not apply.
      {"stationary target ahead", 4.9999, 0.3, 0.3, 0.5, 0.1, 5, true, 100, -10, 10,
       std::sqrt(2 * (5 - 4.9999) * 100) - 0.1, 0.3},
      // Stationary target passed while returning to it: the room is negative and the low bound
      // rises to the braking velocity.
      {"target passed", 5.001, -0.5, -0.5, -0.3, 0.1, 5, true, 100, -10, 10,
       -std::sqrt(2 * 0.001 * 100) + 0.1, -0.3},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const VelocityInterval window =
        VelocityWindow(c.P, c.u, c.lo, c.hi, c.dv, c.X, c.stationary, c.a, c.pmin, c.pmax);
    EXPECT_NEAR(window.low, std::fmin(c.low, c.high), 1e-12);
    EXPECT_NEAR(window.high, std::fmax(c.low, c.high), 1e-12);
  }
}

TEST(AxisShapingTest, RampFromRestIsBoundByTheAcceleration) {
  const AxisLimits limits = Limits(10, 100);
  AxisMotion motion = {0, 0, 0};
  const double expected[] = {0.1, 0.2, 0.3, 0.4, 0.5};
  for (double velocity : expected) {
    SCOPED_TRACE(velocity);
    ShapeAxis(limits, 0.001, 5.0, motion);
    EXPECT_NEAR(motion.velocity, velocity, 1e-12);
  }
  EXPECT_NEAR(motion.position, 0.0015, 1e-12);
  EXPECT_EQ(motion.previousTarget, 5.0);
}

TEST(AxisShapingTest, UnlimitedAxisReachesEveryTargetInOneCycle) {
  const AxisLimits limits = Limits(kBig, kBig, kSmallestNormal, kBig);
  AxisMotion motion = {0, 0, 0};
  const double targets[] = {1.0, -250.5, 1e6, 3.25, 3.25};
  for (double target : targets) {
    SCOPED_TRACE(target);
    ShapeAxis(limits, 0.001, target, motion);
    EXPECT_NEAR(motion.position, target, 1e-9 * std::fabs(target));
  }
}

TEST(AxisShapingTest, AxisAtItsTargetStays) {
  AxisMotion motion = {2.5, 0, 2.5};
  ShapeAxis(Limits(10, 100), 0.001, 2.5, motion);
  EXPECT_EQ(motion.velocity, 0.0);
  EXPECT_EQ(motion.position, 2.5);
}

// The ramp towards a target held at 5 ends at rest exactly on it, whatever way it gets there.
TEST(AxisShapingTest, BrakesOntoAStoppedTargetAndRestsExactlyOnIt) {
  const struct {
    const char* name;
    AxisMotion start;
    double target;
  } cases[] = {
      {"ramp from rest", {0, 0, 0}, 5.0},
      {"moving fast towards it", {4.0, 9.0, 4.5}, 5.0},
      {"moving away from it", {5.0, -3.0, 5.2}, 5.0},
      {"negative target", {1.0, 0.0, 1.0}, -2.75},
  };
  const AxisLimits limits = Limits(10, 100);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    AxisMotion motion = c.start;
    int cycles = 0;
    while (!(motion.position == c.target && motion.velocity == 0.0) && cycles < 20000) {
      const double before = motion.velocity;
      ShapeAxis(limits, 0.001, c.target, motion);
      ASSERT_LE(std::fabs(motion.velocity), 10.0 + 1e-12) << "cycle " << cycles;
      ASSERT_LE(std::fabs(motion.velocity - before), 0.1 + 1e-9) << "cycle " << cycles;
      ++cycles;
    }
    EXPECT_EQ(motion.position, c.target) << "after " << cycles << " cycles";
    EXPECT_EQ(motion.velocity, 0.0);
    // And it stays there.
    ShapeAxis(limits, 0.001, c.target, motion);
    EXPECT_EQ(motion.position, c.target);
    EXPECT_EQ(motion.velocity, 0.0);
  }
}

// A target that moves on beyond a position limit: the axis brakes before the limit, may creep up
// to it, and rests exactly on it; it never steps over.
TEST(AxisShapingTest, TargetMovingBeyondALimitLeavesTheAxisOnTheLimit) {
  const struct {
    const char* name;
    double step;  // target motion per cycle
    double limit;
  } cases[] = {{"upwards", 0.01, 1.0}, {"downwards", -0.01, -1.0}, {"slowly", 0.0005, 1.0}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const AxisLimits limits = Limits(10, 100, -1, 1);
    AxisMotion motion = {0, 0, 0};
    double target = 0;
    for (int cycle = 0; cycle < 6000; ++cycle) {
      target += c.step;
      ShapeAxis(limits, 0.001, target, motion);
      ASSERT_LE(std::fabs(motion.position), 1.0) << "cycle " << cycle;
    }
    EXPECT_EQ(motion.position, c.limit);
    EXPECT_EQ(motion.velocity, 0.0);
  }
}

// A target that stands still beyond a position limit, as when the stream stops there: the axis
// brakes for the limit, not for the target, and comes to rest on the limit within its
// acceleration.
TEST(AxisShapingTest, StationaryTargetBeyondALimitBrakesForTheLimit) {
  const struct {
    const char* name;
    double target;
    double limit;
  } cases[] = {{"above", 300.0, 100.0}, {"below", -300.0, -100.0}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const AxisLimits limits = Limits(200, 500, -100, 100);
    AxisMotion motion = {0, 0, c.target};  // the target has stood still since before
    for (int cycle = 0; cycle < 4000; ++cycle) {
      const double before = motion.velocity;
      ShapeAxis(limits, 0.001, c.target, motion);
      ASSERT_LE(std::fabs(motion.position), 100.0) << "cycle " << cycle;
      // The last step onto the limit is the one larger change, as in any stop on the spot.
      if (motion.velocity != 0.0) {
        ASSERT_LE(std::fabs(motion.velocity - before), 0.5 * (1 + 1e-9)) << "cycle " << cycle;
      } else {
        ASSERT_LE(std::fabs(before), 2 * 0.5) << "stopped from speed at cycle " << cycle;
      }
    }
    EXPECT_EQ(motion.position, c.limit);
    EXPECT_EQ(motion.velocity, 0.0);
  }
}

TEST(AxisShapingTest, AxisPastALimitMovesNoFurtherOut) {
  AxisMotion motion = {1.5, 2.0, 1.6};  // above the upper limit, moving up
  ShapeAxis(Limits(10, 100, -1, 1), 0.001, 1.7, motion);
  EXPECT_EQ(motion.position, 1.5);
  EXPECT_EQ(motion.velocity, 0.0);
}

TEST(AxisShapingTest, WithoutAnAccelerationLimitPositionLimitsDoNotApply) {
  // After the transition to OP every limit is the largest double; a never configured axis keeps
  // its default lower limit just above 0, and still follows a negative target.
  const AxisLimits limits = Limits(kBig, kBig, kSmallestNormal, kBig);
  AxisMotion motion = {2.0, 0, 2.0};
  ShapeAxis(limits, 0.001, -5.0, motion);
  EXPECT_NEAR(motion.position, -5.0, 1e-9);
}

// Behind a target moving at 10/s, one cycle at 1 ms with a = 1000 (so dv = 1 and the lag is let
// go at 0.1 a dt² = 1e-4): the velocity is held within the target's own ± min(k |lag|,
// sqrt(a |lag|)), or, once let go, steps onto the target. Each case starts at the velocity it
// should keep, so the acceleration window takes no part.
TEST(AxisShapingTest, CatchUpBandAroundTheTargetsVelocity) {
  constexpr double kDt = 0.001;
  constexpr double kTargetVelocity = 10.0;
  constexpr double kPreviousTarget = 100.0;
  const struct {
    const char* name;
    double gain;
    double lag;
    double velocity;  // expected; NaN: lands on the target
  } cases[] = {
      {"k |lag| while k² |lag| <= a", 20, 1.0, kTargetVelocity + 20 * 1.0},
      {"sqrt(a |lag|) once k² |lag| > a", 50, 1.0, kTargetVelocity + std::sqrt(1000 * 1.0)},
      {"ahead of the target", 20, -1.0, kTargetVelocity - 20 * 1.0},
      {"gain 0 keeps the target's velocity", 0, 1.0, kTargetVelocity},
      {"a negative gain counts by its magnitude", -20, 1.0, kTargetVelocity + 20 * 1.0},
      {"just above the release", 20, 1.5e-4, kTargetVelocity + 20 * 1.5e-4},
      {"just below the release", 20, 0.9e-4, std::nan("")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    AxisLimits limits = Limits(1000, 1000);
    limits.correctionGain = c.gain;
    const bool lands = std::isnan(c.velocity);
    const double start = lands ? kTargetVelocity : c.velocity;
    AxisMotion motion = {kPreviousTarget - c.lag, start, kPreviousTarget};
    const double target = kPreviousTarget + kTargetVelocity * kDt;
    ShapeAxis(limits, kDt, target, motion);
    if (lands) {
      EXPECT_NEAR(motion.position, target, 1e-12);
    } else {
      EXPECT_NEAR(motion.velocity, c.velocity, 1e-9);
      EXPECT_GT(std::fabs(target - motion.position), 1e-5);
    }
  }
}

// The gain is per second, not per cycle: within the band k |lag| the lag falls to 1/e of itself
// in 1/k seconds, whatever the cycle time.
TEST(AxisShapingTest, LagFallsByEInOneOverTheGainSecondsAtEveryCycleTime) {
  constexpr double kGain = 20.0;
  constexpr double kTargetVelocity = 10.0;
  constexpr double kLag = 1.0;  // k² |lag| = 400 stays below a
  AxisLimits limits = Limits(1000, 1000);
  limits.correctionGain = kGain;
  for (const double dt : {0.25e-3, 0.5e-3, 1e-3, 2e-3}) {
    SCOPED_TRACE(::testing::Message() << "dt " << dt);
    AxisMotion motion = {-kLag, kTargetVelocity + kGain * kLag, 0.0};
    const int cycles = static_cast<int>(std::lround(1.0 / (kGain * dt)));
    double target = 0.0;
    for (int n = 1; n <= cycles; ++n) {
      target = kTargetVelocity * n * dt;
      ShapeAxis(limits, dt, target, motion);
      ASSERT_LT(motion.position, target) << "cycle " << n << ": closes without passing it";
    }
    EXPECT_NEAR((target - motion.position) / kLag, std::exp(-1.0), 0.01);
  }
}

// Property: towards targets that hold still for a while, the velocity never exceeds its limit
// and the acceleration never exceeds its own, braking included.
TEST(AxisShapingTest, SweepOfStationaryTargetsStaysWithinTheLimits) {
  const uint32_t seed = 20261222;
  std::mt19937 random(seed);
  std::uniform_real_distribution<double> velocityLimit(0.1, 100);
  std::uniform_real_distribution<double> accelerationFactor(1, 100);
  std::uniform_real_distribution<double> targetDistribution(-50, 50);
  const double dt = 0.001;
  for (int run = 0; run < 200; ++run) {
    const double vmax = velocityLimit(random);
    const double amax = vmax * accelerationFactor(random);
    const AxisLimits limits = Limits(vmax, amax, -1e6, 1e6);
    AxisMotion motion = {0, 0, 0};
    for (int leg = 0; leg < 4; ++leg) {
      const double target = targetDistribution(random);
      for (int cycle = 0; cycle < 2000; ++cycle) {
        const double before = motion.velocity;
        ShapeAxis(limits, dt, target, motion);
        ASSERT_LE(std::fabs(motion.velocity), vmax * (1 + 1e-12))
            << "seed " << seed << " run " << run << " vmax " << vmax << " amax " << amax
            << " target " << target << " cycle " << cycle;
        // Stopping on the spot from a velocity below one cycle's change is the one larger step.
        if (motion.velocity != 0.0) {
          ASSERT_LE(std::fabs(motion.velocity - before), amax * dt * (1 + 1e-9))
              << "seed " << seed << " run " << run << " vmax " << vmax << " amax " << amax
              << " target " << target << " cycle " << cycle;
        }
      }
    }
  }
}

class ShapingStreamTest : public testing::StreamTest {
 protected:
  static bool AllStopped(CVelmorantInterfaceModule& m) {
    for (double v : Probe(m).setpointVelocity) {
      if (v != 0.0) return false;
    }
    return true;
  }
};

TEST_F(ShapingStreamTest, LimitSetChangeWaitsWhileAMovingAxisWouldLoseAcceleration) {
  // Set 1 allows less acceleration than set 0, which is in force.
  SendLimits(Limits(10, 50), Limits(10, 100));
  auto target = [](int32_t, int k) { return k == 7 ? 0.002 : 0.0; };
  SendFrames(1, 5, target, 0);
  Cycles(3);  // picks the first frame; axis 7 starts moving under set 0
  ASSERT_NE(Probe(module).setpointVelocity[7], 0.0);
  SendFrames(6, 250, target, 1);
  int switchedAt = -1;
  for (int cycle = 1; cycle < 250 && switchedAt < 0; ++cycle) {
    const bool stoppedBefore = AllStopped(*module);
    Cycle();
    if (Probe(module).limitSetActive == 1) {
      switchedAt = cycle;
      EXPECT_TRUE(stoppedBefore) << "changed while axis 7 moved";
    } else {
      EXPECT_FALSE(stoppedBefore) << "refused although every axis stood";
    }
  }
  EXPECT_GT(switchedAt, 1) << "axis 7 had to stop first";
  EXPECT_EQ(Probe(module).setpointPosition[7], 0.002);
}

TEST_F(ShapingStreamTest, LimitSetChangesAtOnceWhenNoAxisLosesAcceleration) {
  const struct {
    const char* name;
    double set1Acceleration;
    double target;
  } cases[] = {{"all axes stand", 50, 0.0}, {"set 1 allows as much", 100, 3.0}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TearDown();
    SetUp();
    SendLimits(Limits(10, c.set1Acceleration), Limits(10, 100));
    SendConstantFrames(1, 10, c.target, 0);
    Cycles(4);  // axes moving (or not) under set 0
    SendConstantFrames(11, 10, c.target, 1);
    EXPECT_EQ(Probe(module).limitSetRequest, 1);
    Cycle();
    EXPECT_EQ(Probe(module).limitSetActive, 1);
  }
}

TEST_F(ShapingStreamTest, ActualPositionsReplaceTheSetPointsEveryCycle) {
  SendLimits(Limits(10, 100));
  SendConstantFrames(1, 10, 5.0);
  for (int i = 0; i < kAxisCount; ++i) Probe(module).moduleInputs.actualPositions[i] = -2.0 - i;
  Probe(module).moduleInputs.useActualPositions = 1;
  Cycle();
  for (int cycle = 1; cycle <= 4; ++cycle) {
    SCOPED_TRACE(cycle);
    Cycle();
    for (int i = 0; i < kAxisCount; ++i) {
      // The velocity still ramps; the position starts afresh from the actual one.
      EXPECT_NEAR(outputs().positions[i].Get(), -2.0 - i + 0.1 * cycle * 0.001, 1e-12);
    }
  }
}

TEST_F(ShapingStreamTest, StartPositionSeedsAxisZeroOnceForAllInstances) {
  AxisLimits limits = Limits(10, 100);
  limits.startPosition = 3.0;
  SendLimits(limits);
  SendConstantFrames(1, 10, 3.0);
  Cycle();
  // An axis just short of a target it approaches at 0.5: seeded, the target reads as held and
  // the axis brakes on it; unseeded, it reads as moving and the catch-up window pushes on.
  auto arrange = [this] {
    for (int i = 0; i < kAxisCount; ++i) {
      Probe(module).setpointPosition[i] = 3.0 - 1e-4;
      Probe(module).setpointVelocity[i] = 0.5;
      Probe(module).previousTarget[i] = 0.0;
    }
  };
  arrange();
  Cycle();
  EXPECT_TRUE(ModuleProbe::StartSeeded());
  EXPECT_NEAR(Probe(module).setpointVelocity[0], 0.4, 1e-12);
  EXPECT_NEAR(Probe(module).setpointVelocity[1], 0.6, 1e-12);

  arrange();
  Cycle();
  EXPECT_NEAR(Probe(module).setpointVelocity[0], 0.6, 1e-12) << "seeded only once";
}

TEST_F(ShapingStreamTest, SeedingWaitsForACycleWithoutActualPositions) {
  SendLimits(Limits(10, 100));
  SendConstantFrames(1, 10, 1.0);
  Probe(module).moduleInputs.useActualPositions = 1;
  Cycles(3);
  EXPECT_FALSE(ModuleProbe::StartSeeded());
  Probe(module).moduleInputs.useActualPositions = 0;
  Probe(module).moduleInputs.bypassShaping = 1;
  Cycle();
  EXPECT_FALSE(ModuleProbe::StartSeeded()) << "pass-through does not shape";
  Probe(module).moduleInputs.bypassShaping = 0;
  Cycle();
  EXPECT_TRUE(ModuleProbe::StartSeeded());
}

}  // namespace
}  // namespace velmorant
