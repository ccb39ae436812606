#pragma once

#include <cstdint>

#include "host/SharedTypes.h"
#include "hostlink/AxisLimits.h"
#include "motion/ProcessImage.h"

namespace velmorant {

/// Which rules shape an axis.
enum class ShapingRules {
  /// The module's own.
  kCurrent,
  /// Those of version 1.3, kept to measure the shaping against: the catch-up band let go once
  /// the lag, a position, was within a tenth of one cycle's velocity change taken as a number
  /// (at 1 ms a thousand times too early, so the axis rang at full acceleration), closed the lag
  /// as fast as the gain asked however late that left the braking, and the free-running shortcut
  /// judged the room ahead by the position limit even where a standing target was nearer.
  kVersion1_3,
};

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
                                bool stationary, double a, double pmin, double pmax,
                                ShapingRules rules = ShapingRules::kCurrent);

/// The state of one axis between shaping cycles.
struct AxisMotion {
  /// Set-point position [host unit].
  double position;
  /// Set-point velocity [unit/s].
  double velocity;
  /// The host's target of the previous shaping cycle.
  double previousTarget;
};

/// One shaping cycle of one axis: the velocity that moves `motion` towards `target` within the
/// limits of `limits` over `dt` [s]. Updates `motion` with it. `target` must be finite and within
/// kPositionBound, as ShapeAxes ensures; the velocity then stays finite, and with huge finite
/// limits the position can pass the largest double, which ShapeAxes bounds. Real-time safe.
void ShapeAxis(const AxisLimits& limits, double dt, double target, AxisMotion& motion,
               ShapingRules rules = ShapingRules::kCurrent);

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
