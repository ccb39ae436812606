#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <random>
#include <sstream>
#include <string>

#include "hostlink/AxisLimits.h"
#include "motion/AxisShaping.h"
#include "tests/support/PropertyRun.h"

// Seeded properties of one axis's shaping. Case i of a run draws from seed S + i, S being
// VELMORANT_PROPERTY_SEED; a failure names its case's seed and every number of the input, so
// VELMORANT_PROPERTY_SEED=<that seed> VELMORANT_PROPERTY_CASES=1 runs that case alone.
// VELMORANT_PROPERTY_CASES sets the number of cases of each property.

namespace velmorant {
namespace {

constexpr uint64_t kDefaultSeed = 20260311;
constexpr uint64_t kDefaultCases = 300;
// Failing cases written out in full; the rest are only counted.
constexpr int kReportedFailures = 3;
// Cycles shown before the one that broke a property.
constexpr int kHistory = 8;
// Far beyond any position a case reaches, so no position limit takes part.
constexpr double kFarLimit = 1e7;

struct Run : testing::PropertyRun {
  Run() : PropertyRun(kDefaultSeed, kDefaultCases) {}
};

using testing::Draw;

double Sign(double x) { return x > 0.0 ? 1.0 : (x < 0.0 ? -1.0 : 0.0); }

// What a user would configure: limits over three orders of magnitude, between 5 ms and half a
// second to full speed, a correction gain of 5 to 100 per second, and the usual cycle times.
struct Axis {
  double vmax;  // [unit/s]
  double amax;  // [unit/s^2]
  double k;     // [1/s]
  double dt;    // [s]

  double Dv() const { return amax * dt; }
  AxisLimits Limits() const {
    AxisLimits limits;
    limits.maxVelocity = vmax;
    limits.maxAcceleration = amax;
    limits.correctionGain = k;
    limits.minPosition = -kFarLimit;
    limits.maxPosition = kFarLimit;
    return limits;
  }
};

Axis DrawAxis(Draw& draw) {
  Axis axis;
  axis.vmax = draw.LogUniform(0.1, 100);
  axis.amax = axis.vmax * draw.LogUniform(2, 200);
  axis.k = draw.LogUniform(5, 100);
  const double pick = draw.Uniform(0, 1);
  axis.dt = pick < 0.6 ? 1e-3 : (pick < 0.8 ? 250e-6 : 2e-3);
  return axis;
}

std::ostream& operator<<(std::ostream& out, const Axis& axis) {
  return out << "vmax " << axis.vmax << " amax " << axis.amax << " k " << axis.k << " dt "
             << axis.dt;
}

// The last cycles before a failure, oldest first.
class History {
 public:
  void Add(int64_t cycle, double target, const AxisMotion& motion) {
    steps[next % kHistory] = {cycle, target, motion.position, motion.velocity};
    ++next;
  }
  void Print(std::ostream& out, double dt) const {
    const int64_t first = next > kHistory ? next - kHistory : 0;
    for (int64_t i = first; i < next; ++i) {
      const Step& s = steps[i % kHistory];
      out << "\n  cycle " << s.cycle << ": X " << s.target << " P " << s.position << " X-P "
          << s.target - s.position << " v " << s.velocity;
      if (i > first) out << " a " << (s.velocity - steps[(i - 1) % kHistory].velocity) / dt;
    }
  }

 private:
  struct Step {
    int64_t cycle;
    double target, position, velocity;
  };
  Step steps[kHistory] = {};
  int64_t next = 0;
};

// The sanity rules every cycle keeps: a failure text, or empty.
std::string CheckLimits(const Axis& axis, double before, double after) {
  std::ostringstream out;
  out.precision(17);
  if (!(std::fabs(after) <= axis.vmax * (1 + 1e-12))) {
    out << "velocity " << after << " beyond the limit";
  } else if (!(std::fabs(after - before) <= axis.Dv() * (1 + 1e-9))) {
    out << "velocity change " << after - before << " (from " << before << " to " << after
        << ") beyond one cycle's " << axis.Dv();
  }
  return out.str();
}

// Runs `cases` cases of `property`, each from its own seed, and reports the first few failures.
template <typename Property>
void ForEachCase(const Property& property) {
  const Run run;
  uint64_t failures = 0;
  for (uint64_t i = 0; i < run.cases; ++i) {
    const uint64_t seed = run.seed + i;
    const std::string failure = property(seed);
    if (failure.empty()) continue;
    if (++failures <= kReportedFailures) ADD_FAILURE() << "seed " << seed << ": " << failure;
  }
  EXPECT_EQ(failures, 0u) << "of " << run.cases << " cases from seed " << run.seed;
}

// --- Tracking a smooth target ---

// offset + ramp t + sum of waves, with velocity and acceleration at most half the axis's limits.
struct SmoothTarget {
  static constexpr int kMaxWaves = 3;
  double offset;  // [unit]
  double ramp;    // [unit/s]
  int waves;
  double amplitude[kMaxWaves];  // [unit]
  double omega[kMaxWaves];      // [rad/s]
  double phase[kMaxWaves];      // [rad]

  double At(double t) const {
    double x = offset + ramp * t;
    for (int i = 0; i < waves; ++i) x += amplitude[i] * std::sin(omega[i] * t + phase[i]);
    return x;
  }
  // Bounds on |dX/dt| and |d2X/dt2|; the cycle's differences stay within them too.
  double PeakVelocity() const {
    double sum = std::fabs(ramp);
    for (int i = 0; i < waves; ++i) sum += amplitude[i] * omega[i];
    return sum;
  }
  double PeakAcceleration() const {
    double sum = 0;
    for (int i = 0; i < waves; ++i) sum += amplitude[i] * omega[i] * omega[i];
    return sum;
  }
};

std::ostream& operator<<(std::ostream& out, const SmoothTarget& x) {
  out << "target " << x.offset << " + " << x.ramp << " t";
  for (int i = 0; i < x.waves; ++i) {
    out << " + " << x.amplitude[i] << " sin(" << x.omega[i] << " t + " << x.phase[i] << ")";
  }
  return out << " (peak velocity " << x.PeakVelocity() << ", acceleration " << x.PeakAcceleration()
             << ")";
}

SmoothTarget DrawSmoothTarget(Draw& draw, const Axis& axis) {
  SmoothTarget x = {};
  const double velocityBudget = 0.5 * axis.vmax;
  const double accelerationBudget = 0.5 * axis.amax;
  x.offset = draw.Uniform(-100, 100);
  x.ramp = draw.Chance(0.5) ? draw.Sign() * draw.Uniform(0, 0.5) * velocityBudget : 0.0;
  x.waves = draw.Between(1, SmoothTarget::kMaxWaves);
  // Each wave takes an equal share of what the ramp leaves; often all of it, to reach the bound.
  const double velocityShare = (velocityBudget - std::fabs(x.ramp)) / x.waves;
  const double accelerationShare = accelerationBudget / x.waves;
  for (int i = 0; i < x.waves; ++i) {
    x.omega[i] = draw.LogUniform(0.3, 100);
    const double fill = draw.Chance(0.3) ? 1.0 : draw.Uniform(0.05, 1);
    x.amplitude[i] =
        fill * std::fmin(velocityShare / x.omega[i], accelerationShare / (x.omega[i] * x.omega[i]));
    x.phase[i] = draw.Uniform(0, 6.283185307179586);
  }
  return x;
}

// The set-point lands on the target to within an ulp or so. A looser tolerance (1e-9) lets an
// axis that swings through the target at speed now and then count as on it for one cycle.
constexpr double kOnTarget = 1e-12;

// What one run towards a smooth target showed.
struct Tracking {
  std::string input;   // every number of the case
  std::string broken;  // a limit broken, or the target left after catching up, with what led there
  // Whether the band can brake the closing speed in time: it starts braking at a lag of the speed
  // over k, and closing at up to 1.5 vmax against a target that may accelerate away at half the
  // limit needs (1.5 vmax)^2 / amax.
  bool bandBrakesInTime = false;
  int64_t catchUpCycles = 0;  // the cycles the catch-up is given
  int64_t caughtUpAt = -1;    // the first cycle on the target, or -1
  std::string lastCycles;     // those before the end of a run that never caught up
  int reversals = 0;          // of the acceleration beyond half its limit, before catching up
  std::string reversalCycles;
};

// From rest at an offset from a smooth target, until a while after the set-point first meets it.
Tracking TrackSmoothTarget(uint64_t seed) {
  Draw draw(seed);
  const Axis axis = DrawAxis(draw);
  const SmoothTarget target = DrawSmoothTarget(draw, axis);
  const double offset = draw.Sign() * draw.LogUniform(1e-4, 3) * axis.vmax;

  Tracking result;
  std::ostringstream text;
  text.precision(17);
  text << axis << " " << target << " start offset " << offset;
  result.input = text.str();
  result.bandBrakesInTime = 1.5 * axis.k * axis.vmax <= axis.amax;
  if (!(target.PeakVelocity() <= 0.5 * axis.vmax * (1 + 1e-12) &&
        target.PeakAcceleration() <= 0.5 * axis.amax * (1 + 1e-12))) {
    result.broken = "the target breaks the premise";
    return result;
  }

  // Time enough to reach the target's speed, cover the offset at the speed left over, and close
  // the lag at the gain's rate down to where the band lets go, with room to spare.
  const double release = 0.1 * axis.Dv() * axis.dt;
  const double catchUpBound = 4 * axis.vmax / axis.amax + 4 * std::fabs(offset) / axis.vmax +
                              (std::log(std::fmax(1.0, std::fabs(offset) / release)) + 10) / axis.k;
  result.catchUpCycles = static_cast<int64_t>(std::ceil(catchUpBound / axis.dt));
  const int64_t trackCycles = static_cast<int64_t>(std::ceil(2.0 / axis.dt));

  const AxisLimits limits = axis.Limits();
  AxisMotion motion = {target.At(0) + offset, 0.0, target.At(0)};
  History history;
  history.Add(0, target.At(0), motion);
  double lastSign = 0;
  // The target's own velocity over the last cycle: its acceleration is not the catch-up's.
  double targetVelocity = 0;
  double previousX = target.At(0);
  std::ostringstream reversals;
  reversals.precision(6);
  for (int64_t n = 1;
       result.caughtUpAt < 0 ? n <= result.catchUpCycles : n <= result.caughtUpAt + trackCycles;
       ++n) {
    const double X = target.At(static_cast<double>(n) * axis.dt);
    const double before = motion.velocity;
    ShapeAxis(limits, axis.dt, X, motion);
    history.Add(n, X, motion);
    const bool onTarget =
        std::fabs(X - motion.position) <= kOnTarget * std::fmax(1.0, std::fabs(X));
    std::string broken = CheckLimits(axis, before, motion.velocity);
    const double nowTargetVelocity = (X - previousX) / axis.dt;
    const double targetAcceleration = n > 1 ? (nowTargetVelocity - targetVelocity) / axis.dt : 0;
    targetVelocity = nowTargetVelocity;
    previousX = X;
    if (broken.empty() && result.caughtUpAt < 0) {
      // Beyond the target's own acceleration, which may reach half the limit by itself.
      const double a = (motion.velocity - before) / axis.dt - targetAcceleration;
      if (std::fabs(a) > 0.5 * axis.amax) {
        if (lastSign != 0 && Sign(a) != lastSign && ++result.reversals <= kHistory) {
          reversals << " " << n << " (" << a << ")";
        }
        lastSign = Sign(a);
      }
      if (onTarget) result.caughtUpAt = n;
    } else if (broken.empty() && !onTarget) {
      broken = "left the target " + std::to_string(n - result.caughtUpAt) +
               " cycles after catching up at cycle " + std::to_string(result.caughtUpAt);
    }
    if (!broken.empty()) {
      std::ostringstream what;
      what.precision(17);
      what << broken << " at cycle " << n << ":";
      history.Print(what, axis.dt);
      result.broken = what.str();
      return result;
    }
  }
  result.reversalCycles = reversals.str();
  if (result.caughtUpAt < 0) {
    std::ostringstream last;
    last.precision(17);
    history.Print(last, axis.dt);
    result.lastCycles = last.str();
  }
  return result;
}

std::string NotCaughtUp(const Tracking& run) {
  return "not caught up within " + std::to_string(run.catchUpCycles) + " cycles, after " +
         std::to_string(run.reversals) +
         " reversals of the acceleration beyond half its limit, the first at cycles" +
         run.reversalCycles + "; the last cycles:" + run.lastCycles;
}

// Once the set-point has met a target within half the limits, it stays on it, within the limits;
// where the band brakes in time, it meets the target within the time the catch-up is given.
TEST(ShapingPropertyTest, SmoothTargetIsTrackedExactlyOnceCaughtUp) {
  ForEachCase([](uint64_t seed) {
    const Tracking run = TrackSmoothTarget(seed);
    if (!run.broken.empty()) return run.input + ": " + run.broken;
    if (run.bandBrakesInTime && run.caughtUpAt < 0) return run.input + ": " + NotCaughtUp(run);
    return std::string();
  });
}

// It meets the target within a few time constants of the gain past the time-optimal approach,
// and on the way its acceleration reverses at more than half the limit at most once.
// Reversals are counted beyond the target's own acceleration, which may reach half the limit by
// itself. With a band as wide as k |lag| alone the axis started braking too late for a closing
// speed above 2 amax / k and swung past the target again and again, around some slowly varying
// targets for good (seed 20260827).
TEST(ShapingPropertyTest, SmoothTargetIsCaughtUpPromptlyWithoutRinging) {
  ForEachCase([](uint64_t seed) {
    const Tracking run = TrackSmoothTarget(seed);
    std::ostringstream out;
    out.precision(17);
    out << run.input << ": ";
    if (!run.broken.empty()) {
      out << run.broken;
    } else if (run.caughtUpAt < 0) {
      out << NotCaughtUp(run);
    } else if (run.reversals > 1) {
      out << "caught up at cycle " << run.caughtUpAt << " after " << run.reversals
          << " reversals of the acceleration beyond half its limit, the first at cycles"
          << run.reversalCycles;
    } else {
      return std::string();
    }
    return out.str();
  });
}

// --- Stopping on a target that stands still ---

// What one run towards a stationary target showed.
struct Stopping {
  std::string input;     // every number of the case
  std::string broken;    // a limit broken, no rest in time, or the rest left, with what led there
  double allowed = 0;    // the overshoot one cycle's velocity change over a cycle amounts to
  double overshoot = 0;  // the furthest the set-point went past the target
  std::string firstOvershoot;  // the cycles up to where it first went past by more than allowed
};

// From any state that can stop before a stationary target, until a while after it rests there.
Stopping StopOnStationaryTarget(uint64_t seed) {
  Draw draw(seed);
  const Axis axis = DrawAxis(draw);
  const double P0 = draw.Uniform(-100, 100);
  const double distance =
      draw.Chance(0.05) ? 0.0 : draw.Sign() * draw.LogUniform(1e-6, 3) * axis.vmax;
  const double X = P0 + distance;
  const double pick = draw.Uniform(0, 1);
  double v0 = 0;
  if (pick < 0.3 || distance == 0.0) {
    // Away from the target; at the target itself any velocity moves away.
    const double speed = draw.Chance(0.2) ? axis.vmax : draw.Uniform(0, 1) * axis.vmax;
    v0 = distance == 0.0 ? draw.Sign() * speed : -Sign(distance) * speed;
  } else if (pick < 0.75) {
    // Towards it, no faster than lets the axis stop a cycle's travel before it.
    const double a = axis.amax;
    const double dt = axis.dt;
    const double canStop = a * (std::sqrt(dt * dt + 2 * std::fabs(distance) / a) - dt);
    const double cap = std::fmin(axis.vmax, canStop);
    v0 = Sign(distance) * (draw.Chance(0.3) ? cap : draw.Uniform(0, 1) * cap);
  }
  // The side it approaches from: where it starts, or where it is carried off the target to.
  const double s = distance != 0.0 ? Sign(distance) : -Sign(v0);

  Stopping result;
  result.allowed = axis.Dv() * axis.dt;
  std::ostringstream text;
  text.precision(17);
  text << axis << " start P " << P0 << " v " << v0 << " target " << X;
  result.input = text.str();
  const bool towards = v0 * distance > 0;
  if (towards &&
      v0 * v0 / (2 * axis.amax) + std::fabs(v0) * axis.dt > std::fabs(distance) * (1 + 1e-12)) {
    result.broken = "the start breaks the premise";
    return result;
  }

  // Twice the time-optimal stop-and-go, from the far side of a stop when moving away.
  const double away = towards ? 0.0 : v0 * v0 / (2 * axis.amax);
  const double travel = std::fabs(distance) + away;
  const double go = travel >= axis.vmax * axis.vmax / axis.amax
                        ? travel / axis.vmax + axis.vmax / axis.amax
                        : 2 * std::sqrt(travel / axis.amax);
  const double restBound = 2 * (std::fabs(v0) / axis.amax + go) + 100 * axis.dt;
  const int64_t restCycles = static_cast<int64_t>(std::ceil(restBound / axis.dt));
  // Cycles it must stay at rest once there.
  constexpr int64_t kStayCycles = 20;

  const AxisLimits limits = axis.Limits();
  AxisMotion motion = {P0, v0, X};
  History history;
  history.Add(0, X, motion);
  int64_t restAt = -1;
  for (int64_t n = 1; restAt < 0 ? n <= restCycles : n <= restAt + kStayCycles; ++n) {
    const double before = motion.velocity;
    ShapeAxis(limits, axis.dt, X, motion);
    history.Add(n, X, motion);
    const double past = s * (motion.position - X);
    result.overshoot = std::fmax(result.overshoot, past);
    if (past > result.allowed * (1 + 1e-9) && result.firstOvershoot.empty()) {
      std::ostringstream what;
      what.precision(17);
      what << "passed the target by " << past << " at cycle " << n << ":";
      history.Print(what, axis.dt);
      result.firstOvershoot = what.str();
    }
    const bool atRest = motion.position == X && motion.velocity == 0.0;
    std::string broken = CheckLimits(axis, before, motion.velocity);
    if (broken.empty() && restAt >= 0 && !atRest) broken = "left the target after resting on it";
    if (!broken.empty()) {
      std::ostringstream what;
      what.precision(17);
      what << broken << " at cycle " << n << ":";
      history.Print(what, axis.dt);
      result.broken = what.str();
      return result;
    }
    if (restAt < 0 && atRest) restAt = n;
  }
  if (restAt < 0) {
    std::ostringstream what;
    what.precision(17);
    what << "not at rest on the target within " << restCycles << " cycles (" << restBound << " s):";
    history.Print(what, axis.dt);
    result.broken = what.str();
  }
  return result;
}

// It comes to rest exactly on the target within twice the time-optimal time, within the limits.
TEST(ShapingPropertyTest, StationaryTargetThatCanBeStoppedForIsRestedOnExactly) {
  ForEachCase([](uint64_t seed) {
    const Stopping run = StopOnStationaryTarget(seed);
    return run.broken.empty() ? std::string() : run.input + ": " + run.broken;
  });
}

// On the way it passes the target by no more than one cycle's velocity change over a cycle.
// With the free-running shortcut judging the room ahead by the position limit where a stationary
// target was nearer, the step onto the target came faster than one cycle's change can stop, and
// the axis passed it by up to about 3 dv dt (seed 20260311).
TEST(ShapingPropertyTest, StationaryTargetThatCanBeStoppedForIsNotOvershot) {
  ForEachCase([](uint64_t seed) {
    const Stopping run = StopOnStationaryTarget(seed);
    if (!run.broken.empty()) return run.input + ": " + run.broken;
    if (run.firstOvershoot.empty()) return std::string();
    std::ostringstream out;
    out.precision(17);
    out << run.input << ": " << run.firstOvershoot << "\n  furthest past " << run.overshoot << ", "
        << run.overshoot / run.allowed << " times " << run.allowed;
    return out.str();
  });
}

}  // namespace
}  // namespace velmorant
