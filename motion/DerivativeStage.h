#pragma once

#include "host/SharedTypes.h"
#include "motion/ProcessImage.h"

namespace velmorant {

/// The derivative stage's memory of the previous processed cycle.
struct DerivativeState {
  alignas(16) double lastPosition[kAxisCount] = {};
  alignas(16) double lastVelocity[kAxisCount] = {};
};

/// Writes `positions` to the outputs with their first and second backward differences over `dt`
/// [s] as velocities and accelerations; `lastPosition` and `lastVelocity` carry the previous
/// processed cycle. Nothing is filtered or limited, except that a position that is not finite or
/// lies beyond kPositionBound holds the previous one, so that no output is ever infinite or NaN.
/// Real-time safe.
void RunDerivativeStage(const double (&positions)[kAxisCount], double dt,
                        double (&lastPosition)[kAxisCount], double (&lastVelocity)[kAxisCount],
                        ModuleOutputs& outputs);

}  // namespace velmorant
