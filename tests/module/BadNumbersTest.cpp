#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include "module/ParameterIds.h"
#include "tests/support/ByteWriter.h"
#include "tests/support/LifecycleHarness.h"
#include "tests/support/ModuleProbe.h"

// What a faulty host or configuration can hand the module (non-finite targets, limits and actual
// positions, negative limits, numbers near the largest double, a cycle time of 0, a new OP
// period, a flushed queue), and what the axes must do with it.

namespace velmorant {
namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr double kDt = 0.001;

::testing::AssertionResult OutputsFinite(const ModuleOutputs& out) {
  for (int k = 0; k < kAxisCount; ++k) {
    const double values[] = {out.positions[k], out.velocities[k], out.accelerations[k]};
    for (double value : values) {
      if (!std::isfinite(value)) {
        return ::testing::AssertionFailure()
               << "axis " << k << ": position " << out.positions[k].Get() << ", velocity "
               << out.velocities[k].Get() << ", acceleration " << out.accelerations[k].Get();
      }
    }
  }
  return ::testing::AssertionSuccess();
}

AxisLimits Limits(double maxVelocity, double maxAcceleration) {
  AxisLimits limits;
  limits.maxVelocity = maxVelocity;
  limits.maxAcceleration = maxAcceleration;
  limits.correctionGain = 1.0;
  limits.minPosition = -1e6;
  limits.maxPosition = 1e6;
  return limits;
}

class BadNumbersTest : public testing::LifecycleTest {
 protected:
  void SetUp() override {
    LifecycleTest::SetUp();
    const int32_t warnings = kTraceWarning;
    ASSERT_EQ(primary->SetObjPara(PID_TraceLevel, 4, &warnings, 0), S_OK);
    ASSERT_EQ(ChangeState(kStateSafeop), S_OK);
    ASSERT_EQ(ChangeState(kStateOp), S_OK);
  }

  void Bypass(bool on) { Probe(module).moduleInputs.bypassShaping = on ? 1 : 0; }

  /// A "!CP_PAR#" whose axis records are `records`, one per axis from axis 0, both sets alike.
  void SendRecords(const std::vector<AxisLimits>& records) {
    testing::ByteWriter w;
    w.Tag("!CP_PAR#").Fill(64, 0);
    for (const AxisLimits& limits : records) AppendRecord(w, limits, limits);
    Deliver(w.Data(), w.Size());
  }

  /// Warning lines of the trace that contain `text`.
  int WarningsWith(const std::string& text) const {
    int count = 0;
    for (const auto& line : server.Lines()) {
      if (line.flags == kLogClassWarning && line.text.find(text) != std::string::npos) ++count;
    }
    return count;
  }
};

// A target that is not a finite number, or lies beyond kPositionBound, is not applied, shaped or
// passed through: the axis keeps its previous target for that cycle, and nothing of it ever
// becomes NaN or infinite.
TEST_F(BadNumbersTest, NonFiniteTargetIsNotApplied) {
  for (bool passThrough : {false, true}) {
    for (double bad : {kNaN, kInf, -kInf, 2 * kPositionBound, -kBig}) {
      SCOPED_TRACE(::testing::Message() << (passThrough ? "pass-through, " : "shaped, ") << bad);
      // Each case from rest at 0.
      ASSERT_EQ(ChangeState(kStateSafeop), S_OK);
      ASSERT_EQ(ChangeState(kStateOp), S_OK);
      Bypass(passThrough);
      // A gain of 50 per second closes the lag the held target leaves within the 40 cycles.
      AxisLimits limits = Limits(100.0, 1000.0);
      limits.correctionGain = 50.0;
      SendLimits(limits);
      const int32_t first = Probe(module).lastSequence + 1000;
      // Axis 3 follows 0.01 per frame; its frame 5 carries the bad value.
      SendFrames(first, 40, [&](int32_t s, int k) {
        return k == 3 && s == first + 5 ? bad : 0.01 * (s - first);
      });
      double previousPosition = 0.0;
      for (int c = 0; c < 40; ++c) {
        const int32_t applied = CurrentSequence();
        Cycle();
        ASSERT_TRUE(OutputsFinite(outputs())) << "cycle " << c;
        if (applied == first + 5 && passThrough) {
          EXPECT_EQ(outputs().positions[3].Get(), previousPosition) << "the previous target holds";
        }
        if (applied == first + 5 && !passThrough) {
          EXPECT_EQ(Probe(module).previousTarget[3], 0.01 * 4) << "the previous target holds";
        }
        previousPosition = outputs().positions[3];
      }
      for (double v : Probe(module).setpointVelocity) ASSERT_TRUE(std::isfinite(v));
      EXPECT_NEAR(outputs().positions[3].Get(), 0.01 * 39, 0.05) << "the axis follows on";
    }
  }
}

// A record with a NaN or infinite limit is not taken: the axis keeps the limits it had, and the
// refusal is traced. A step of 500 then still moves the axis by one cycle's velocity change.
TEST_F(BadNumbersTest, RecordWithANonFiniteLimitLeavesTheAxisItsLimits) {
  SendLimits(Limits(10.0, 100.0));
  for (double bad : {kNaN, kInf}) {
    for (int field : {0, 1}) {
      SCOPED_TRACE(::testing::Message()
                   << (field == 0 ? "maxVelocity " : "maxAcceleration ") << bad);
      std::vector<AxisLimits> records(kAxisCount, Limits(10.0, 100.0));
      (field == 0 ? records[0].maxVelocity : records[0].maxAcceleration) = bad;
      const int before = WarningsWith("1 axis records refused");
      SendRecords(records);
      EXPECT_EQ(WarningsWith("1 axis records refused"), before + 1);
      EXPECT_EQ(Probe(module).limitSet0[0].maxVelocity, 10.0);
      EXPECT_EQ(Probe(module).limitSet0[0].maxAcceleration, 100.0);
    }
  }
  SendConstantFrames(Probe(module).lastSequence + 1000, 3, 500.0);
  Cycles(3);
  EXPECT_LE(std::fabs(outputs().velocities[0].Get()), 2 * 100.0 * kDt + 1e-12);
  EXPECT_LT(std::fabs(outputs().positions[0].Get()), 0.01);
}

// An actual position that is not a finite number is not used: that axis shapes on from its own
// set-point while the others start from theirs.
TEST_F(BadNumbersTest, NonFiniteActualPositionIsNotUsed) {
  SendLimits(Limits(10.0, 100.0));
  for (int k = 0; k < kAxisCount; ++k) Probe(module).moduleInputs.actualPositions[k] = 1.0;
  Probe(module).moduleInputs.actualPositions[2] = kNaN;
  Probe(module).moduleInputs.useActualPositions = 1;
  SendConstantFrames(Probe(module).lastSequence + 1000, 10, 500.0);
  Cycles(10);
  ASSERT_TRUE(OutputsFinite(outputs()));
  EXPECT_LT(std::fabs(outputs().positions[2].Get()), 0.01) << "from its own set-point, 0";
  EXPECT_NEAR(outputs().positions[5].Get(), 1.0, 0.01) << "from its actual position";
}

// The limits act by magnitude everywhere: a negative acceleration limit shapes exactly as its
// positive twin, braking included, and the limit-set permission compares magnitudes.
TEST_F(BadNumbersTest, NegativeAccelerationLimitActsAsItsMagnitude) {
  struct Case {
    const char* name;
    std::function<double(int32_t)> target;  // by frame index
    double settlesAt;
  };
  const Case cases[] = {
      {"ramp of 50/s to 8", [](int32_t i) { return std::fmin(8.0, 0.05 * i); }, 8.0},
      {"standing target 5", [](int32_t) { return 5.0; }, 5.0},
  };
  for (const Case& c : cases) {
    std::vector<std::vector<double>> runs[2];
    for (int sign = 0; sign < 2; ++sign) {
      SCOPED_TRACE(::testing::Message() << c.name << (sign == 0 ? ", +100" : ", -100"));
      ASSERT_EQ(ChangeState(kStateSafeop), S_OK);
      ASSERT_EQ(ChangeState(kStateOp), S_OK);
      SendLimits(Limits(10.0, sign == 0 ? 100.0 : -100.0));
      int32_t sequence = Probe(module).lastSequence + 1000;
      for (int message = 0; message < 300; ++message) {
        const int32_t first = sequence;
        SendFrames(first, 10, [&](int32_t s, int) { return c.target(s - first + message * 10); });
        sequence += 10;
        for (int i = 0; i < 10; ++i) {
          Cycle();
          runs[sign].push_back({outputs().positions[0], outputs().velocities[0]});
        }
      }
      EXPECT_NEAR(outputs().positions[0].Get(), c.settlesAt, 1e-9);
      EXPECT_EQ(outputs().velocities[0].Get(), 0.0);
    }
    EXPECT_EQ(runs[0], runs[1]) << c.name;
  }

  // Set 0 in force at -1000, set 1 at 10: while the axis moves, the change would lower its
  // acceleration, so it waits.
  std::vector<AxisLimits> records(kAxisCount, Limits(100.0, -1000.0));
  testing::ByteWriter w;
  w.Tag("!CP_PAR#").Fill(64, 0);
  for (const AxisLimits& limits : records) AppendRecord(w, Limits(100.0, 10.0), limits);
  Deliver(w.Data(), w.Size());
  // Far enough to be a stream of its own, not one with frames missing before it.
  const int32_t first = Probe(module).lastSequence + 5000;
  auto ramp = [&](int32_t s, int) { return 5.0 - 0.05 * (s - first); };
  SendFrames(first, 20, ramp, 0);
  Cycles(10);
  ASSERT_NE(Probe(module).setpointVelocity[0], 0.0);
  SendFrames(first + 10, 20, ramp, 1);
  Cycles(10);
  ASSERT_NE(Probe(module).setpointVelocity[0], 0.0);
  EXPECT_EQ(Probe(module).limitSetActive, 0) << "no change while the axis moves";
}

// A finite target near the largest double on an unlimited axis overflows nothing: the state and
// the outputs stay finite, shaped and passed through.
TEST_F(BadNumbersTest, TargetsNearTheLargestDoubleKeepEverythingFinite) {
  for (bool passThrough : {false, true}) {
    SCOPED_TRACE(passThrough ? "pass-through" : "shaped");
    Bypass(passThrough);
    SendLimits(Limits(0.0, 0.0));  // no limits at all
    const int32_t first = Probe(module).lastSequence + 1000;
    SendFrames(first, 20, [&](int32_t s, int k) {
      const double big = k % 2 == 0 ? kBig : 0.9 * kBig;
      return (s - first) % 2 == 0 ? big : -big;
    });
    for (int c = 0; c < 20; ++c) {
      Cycle();
      ASSERT_TRUE(OutputsFinite(outputs())) << "cycle " << c;
    }
    for (double p : Probe(module).setpointPosition) EXPECT_TRUE(std::isfinite(p));
    for (double v : Probe(module).setpointVelocity) EXPECT_TRUE(std::isfinite(v));
  }
}

// Re-entering OP keeps the limits the host sent: the running stream moves the axes from 0 within
// them, instead of jumping to the target in one cycle.
TEST_F(BadNumbersTest, ReenteringOpAppliesTheStreamWithinTheLimits) {
  SendLimits(Limits(10.0, 100.0));
  int32_t sequence = 1;
  auto stream = [&](int messages, double& peakVelocity, double& peakAcceleration) {
    for (int m = 0; m < messages; ++m) {
      SendConstantFrames(sequence, 10, 100.0);
      sequence += 10;
      for (int i = 0; i < 10; ++i) {
        Cycle();
        peakVelocity = std::fmax(peakVelocity, std::fabs(outputs().velocities[0].Get()));
        peakAcceleration = std::fmax(peakAcceleration, std::fabs(outputs().accelerations[0].Get()));
      }
    }
  };
  double velocity = 0.0, acceleration = 0.0;
  stream(20, velocity, acceleration);
  ASSERT_EQ(ChangeState(kStateSafeop), S_OK);
  ASSERT_EQ(ChangeState(kStateOp), S_OK);
  velocity = acceleration = 0.0;
  stream(20, velocity, acceleration);
  EXPECT_LE(velocity, 10.0 + 1e-9);
  EXPECT_LE(acceleration, 100.0 + 1e-6);
  EXPECT_GT(outputs().positions[0].Get(), 0.0) << "the stream is applied";
}

// In cycles that apply no frame (the queue emptied by a flush) the positions stand and the
// velocities and accelerations say so: the first such cycle brakes to 0 as the derivative stage
// sees it, the following ones are all 0; the stream that follows starts from rest.
TEST_F(BadNumbersTest, CyclesWithoutAFrameShowStandingPositions) {
  for (bool passThrough : {false, true}) {
    SCOPED_TRACE(passThrough ? "pass-through" : "shaped");
    Bypass(passThrough);
    SendLimits(Limits(100.0, 1000.0));
    int32_t sequence = Probe(module).lastSequence + 1000;
    for (int m = 0; m < 20; ++m) {
      const int32_t first = sequence;
      SendFrames(first, 10, [&](int32_t s, int) { return 0.009 * (s - first + m * 10); });
      sequence += 10;
      Cycles(10);
    }
    const double moving = outputs().velocities[0];
    ASSERT_GT(moving, 1.0);
    const double held = outputs().positions[0];
    // A message that goes back flushes the queue; with no frames it leaves it empty.
    SendFrames(1, 0, [](int32_t, int) { return 0.0; });
    Cycle();
    EXPECT_EQ(outputs().positions[0].Get(), held);
    EXPECT_EQ(outputs().velocities[0].Get(), 0.0);
    EXPECT_NEAR(outputs().accelerations[0].Get(), -moving / kDt, 1e-6 * moving / kDt);
    for (int c = 0; c < 5; ++c) {
      Cycle();
      EXPECT_EQ(outputs().positions[0].Get(), held);
      EXPECT_EQ(outputs().velocities[0].Get(), 0.0);
      EXPECT_EQ(outputs().accelerations[0].Get(), 0.0);
    }
    if (!passThrough) {
      EXPECT_EQ(Probe(module).setpointVelocity[0], 0.0) << "starts from rest";
    }
  }
}

// A task that gives no usable cycle time applies no frame; that is traced once when it starts
// and once when it ends, not every cycle.
TEST_F(BadNumbersTest, UnusableCycleTimeIsTracedWhenItStartsAndEnds) {
  SendLimits(Limits(100.0, 1000.0));
  SendNumberedFrames(1, 40);
  Cycles(5);
  task.SetCycleTimeNs(0);
  Cycles(10);
  task.SetCycleTimeNs(testing::FakeCycleTask::kDefaultCycleTimeNs);
  Cycles(10);
  EXPECT_EQ(WarningsWith("no usable cycle time from the task"), 1);
  EXPECT_EQ(WarningsWith("cycle time is usable again"), 1);
}

}  // namespace
}  // namespace velmorant
