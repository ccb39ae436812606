#pragma once

#include <functional>
#include <vector>

#include "hostlink/AxisLimits.h"
#include "motion/AxisShaping.h"

namespace velmorant::bench {

/// The target of cycle n [unit]; n = 0 is the target before the first cycle.
using TargetOfCycle = std::function<double(int n)>;

/// One simulated run of ShapeAxis. Index 0 is the start (at rest at 0), index n the state after
/// cycle n, at time n * dt.
struct ShapingTrace {
  /// Cycle time [s].
  double dt = 0.0;
  std::vector<double> target;
  std::vector<double> position;
  std::vector<double> velocity;

  int Cycles() const { return static_cast<int>(position.size()) - 1; }
  /// The set-point's acceleration in cycle n >= 1 [unit/s²].
  double Acceleration(int n) const { return (velocity[n] - velocity[n - 1]) / dt; }
  /// Target minus set-point after cycle n [unit].
  double Lag(int n) const { return target[n] - position[n]; }
};

/// `cycles` cycles of ShapeAxis from AxisMotion{0, 0, target(0)}, as ShapeAxes would run one axis.
ShapingTrace SimulateShaping(const AxisLimits& limits, double dt, int cycles,
                             const TargetOfCycle& target, ShapingRules rules);

/// The first cycle m in [from, to] such that every cycle from m to `to` has |lag| <=
/// `lagTolerance` and |velocity| <= `velocityTolerance`; to + 1 if cycle `to` itself fails.
int SettledFrom(const ShapingTrace& trace, int from, int to, double lagTolerance,
                double velocityTolerance);

/// How far the set-point passes the target in cycles (from, to], in the direction it set out in
/// at `from` (towards the target, or along its velocity where it stood on the target); >= 0.
double Overshoot(const ShapingTrace& trace, int from, int to);

/// Sign changes of the acceleration over the cycles in (from, to] whose |acceleration| exceeds
/// `threshold` [unit/s²], counted among those cycles only.
int AccelerationReversals(const ShapingTrace& trace, int from, int to, double threshold);

/// Cycles in (from, to] at the acceleration limit, split into the run of them that starts at
/// from + 1 and the rest.
struct CyclesAtLimit {
  int runUp = 0;
  int later = 0;
};
CyclesAtLimit CountCyclesAtLimit(const ShapingTrace& trace, int from, int to,
                                 double maxAcceleration);

/// Root mean square and largest magnitude of the lag over cycles (from, to] [unit].
struct FollowingError {
  double rms = 0.0;
  double max = 0.0;
};
FollowingError MeasureFollowingError(const ShapingTrace& trace, int from, int to);

}  // namespace velmorant::bench
