#pragma once

#include "hostlink/AxisLimits.h"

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
/// stored maxAcceleration with its sign. Real-time safe.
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

/// One shaping cycle of one axis: the velocity that moves `motion` towards `target` within the
/// limits of `limits` over `dt` [s]. Updates `motion` with it. Real-time safe.
void ShapeAxis(const AxisLimits& limits, double dt, double target, AxisMotion& motion);

}  // namespace velmorant
