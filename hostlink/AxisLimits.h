#pragma once

#include "host/SharedTypes.h"

namespace velmorant {

/// One axis's limits, in the host's units (position, per second, per second squared).
struct AxisLimits {
  /// Bound on |velocity|; 0 means unlimited.
  double maxVelocity = 0.0;
  /// Bound on |acceleration|, and the deceleration assumed when braking; 0 means unlimited.
  double maxAcceleration = 0.0;
  /// Turns the set-point's lag behind the host's target into the half-width of a velocity window
  /// [1/s]: the lag falls by e in 1/gain seconds.
  double correctionGain = 1.0;
  /// Intended: the lower position limit defaults to the smallest positive normal double, not the
  /// most negative one, so 0 and below lie under it.
  double minPosition = kSmallestNormal;
  double maxPosition = kBig;
  double startPosition = 0.0;
};

}  // namespace velmorant
