#pragma once

#include <cstdint>

#include "host/SharedTypes.h"
#include "hostlink/AxisLimits.h"
#include "motion/ProcessImage.h"

namespace velmorant {

/// A velocity interval [low, high], low <= high unless a NaN took part.
struct VelocityInterval {
  double low;
  double high;
};

/// The interval that keeps an axis at position `P` with candidate velocity `u` able to stop:
/// ahead of the position limit in its direction, or at `X` once the target is `stationary` (at the
/// limit, for a target beyond one).
/// `lo` and `hi` are the acceleration window, `dv` the velocity change of one cycle, `a` the
/// magnitude of the acceleration limit. Real-time safe.
VelocityInterval VelocityWindow(double P, double u, double lo, double hi, double dv, double X,
                                bool stationary, double a, double pmin, double pmax);

/// The state of one axis between shaping cycles.
struct AxisMotion {
  /// Set-point position [host unit].
  double position;
  /// Set-point velocity [unit/s].
  double velocity;
  /// The host's target of the previous shaping cycle.
  double previousTarget;
};

/// Where the catch-up band around a moving target's velocity lets go of a lagging axis.
enum class CatchUpRelease {
  /// Once the lag is within a tenth of the distance one cycle's velocity change covers in a
  /// cycle: the one-cycle step that follows then asks for no more than the acceleration allows.
  kWithinOneCycleReach,
  /// Once the lag, a position, is within a tenth of one cycle's velocity change taken as a
  /// number. Consistent only at a cycle of 1 s; at 1 ms it lets go a thousand times too early and
  /// the axis rings at full acceleration. Kept to measure the shaping against.
  kLagAgainstVelocityChange,
};

/// One shaping cycle of one axis: the velocity that moves `motion` towards `target` within the
/// limits of `limits` over `dt` [s]. Updates `motion` with it. `target` must be finite and within
/// kPositionBound, as ShapeAxes ensures; the velocity then stays finite, and with huge finite
/// limits the position can pass the largest double, which ShapeAxes bounds. Real-time safe.
void ShapeAxis(const AxisLimits& limits, double dt, double target, AxisMotion& motion,
               CatchUpRelease release = CatchUpRelease::kWithinOneCycleReach);

/// The shaping state of all axes between cycles, and the limit-set selectors.
struct ShapingState {
  /// The set the latest data message asked for: 0 = limit set 0, anything else limit set 1.
  uint8_t limitSetRequest = 0;
  /// The set in force.
  uint8_t limitSetActive = 0;
  alignas(16) double setpointPosition[kAxisCount] = {};
  alignas(16) double setpointVelocity[kAxisCount] = {};
  alignas(16) double previousTarget[kAxisCount] = {};
};

/// One shaping cycle of all axes towards `targets` over `dt` [s]: starts from the actual
/// positions when `inputs` asks for it, grants a pending change of limit set once it cannot
/// raise the acceleration of a moving axis, and shapes each axis within the set in force. The
/// first shaping cycle since load that starts from the module's own set-points seeds axis 0's
/// previous target with its start position, once for all instances (`startSeeded`). A target
/// that is not finite or lies beyond kPositionBound is not applied (the previous one stands), and
/// the state stays finite whatever the numbers. Real-time safe.
void ShapeAxes(const double (&targets)[kAxisCount], const AxisLimits (&limitSet1)[kAxisCount],
               const AxisLimits (&limitSet0)[kAxisCount], const ModuleInputs& inputs, double dt,
               bool& startSeeded, ShapingState& state);

}  // namespace velmorant
