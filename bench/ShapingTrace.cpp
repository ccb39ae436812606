#include "bench/ShapingTrace.h"

#include <cmath>

namespace velmorant::bench {

namespace {

// Cycles at 0.999 of the limit count as at it: the window edge v ± a·dt comes back rounded.
constexpr double kAtLimitShare = 0.999;

}  // namespace

ShapingTrace SimulateShaping(const AxisLimits& limits, double dt, int cycles,
                             const TargetOfCycle& target, ShapingRules rules) {
  ShapingTrace trace;
  trace.dt = dt;
  trace.target.reserve(cycles + 1);
  trace.position.reserve(cycles + 1);
  trace.velocity.reserve(cycles + 1);
  AxisMotion motion = {0.0, 0.0, target(0)};
  trace.target.push_back(motion.previousTarget);
  trace.position.push_back(motion.position);
  trace.velocity.push_back(motion.velocity);
  for (int n = 1; n <= cycles; ++n) {
    const double x = target(n);
    ShapeAxis(limits, dt, x, motion, rules);
    trace.target.push_back(x);
    trace.position.push_back(motion.position);
    trace.velocity.push_back(motion.velocity);
  }
  return trace;
}

int SettledFrom(const ShapingTrace& trace, int from, int to, double lagTolerance,
                double velocityTolerance) {
  int m = to + 1;
  while (m > from && std::fabs(trace.Lag(m - 1)) <= lagTolerance &&
         std::fabs(trace.velocity[m - 1]) <= velocityTolerance) {
    --m;
  }
  return m;
}

double Overshoot(const ShapingTrace& trace, int from, int to) {
  // A target that jumps is passed beyond its new value; one that halts under a moving set-point,
  // along the set-point's velocity, whichever side of it the lag happens to leave the set-point.
  const double towards = trace.target[from + 1] - trace.position[from];
  const double moving = trace.velocity[from] * trace.dt;
  const double direction = std::fabs(towards) > std::fabs(moving) ? towards : moving;
  const double sign = direction > 0.0 ? 1.0 : (direction < 0.0 ? -1.0 : 0.0);
  double beyond = 0.0;
  for (int n = from + 1; n <= to; ++n) beyond = std::fmax(beyond, -sign * trace.Lag(n));
  return beyond;
}

int AccelerationReversals(const ShapingTrace& trace, int from, int to, double threshold) {
  int reversals = 0;
  double lastSign = 0.0;
  for (int n = from + 1; n <= to; ++n) {
    const double a = trace.Acceleration(n);
    if (std::fabs(a) <= threshold) continue;
    const double sign = a > 0.0 ? 1.0 : -1.0;
    if (lastSign != 0.0 && sign != lastSign) ++reversals;
    lastSign = sign;
  }
  return reversals;
}

CyclesAtLimit CountCyclesAtLimit(const ShapingTrace& trace, int from, int to,
                                 double maxAcceleration) {
  CyclesAtLimit count;
  bool inRunUp = true;
  for (int n = from + 1; n <= to; ++n) {
    const bool atLimit = std::fabs(trace.Acceleration(n)) >= kAtLimitShare * maxAcceleration;
    inRunUp = inRunUp && atLimit;
    if (atLimit) ++(inRunUp ? count.runUp : count.later);
  }
  return count;
}

FollowingError MeasureFollowingError(const ShapingTrace& trace, int from, int to) {
  FollowingError error;
  double sumOfSquares = 0.0;
  for (int n = from + 1; n <= to; ++n) {
    const double lag = trace.Lag(n);
    sumOfSquares += lag * lag;
    error.max = std::fmax(error.max, std::fabs(lag));
  }
  if (to > from) error.rms = std::sqrt(sumOfSquares / (to - from));
  return error;
}

}  // namespace velmorant::bench
