#pragma once

#include "host/SharedTypes.h"
#include "motion/ProcessImage.h"

namespace velmorant {

/// Writes `positions` to the outputs with their first and second backward differences over `dt`
/// [s] as velocities and accelerations; `lastPosition` and `lastVelocity` carry the previous
/// processed cycle. Nothing is filtered or limited. Real-time safe.
void RunDerivativeStage(const double (&positions)[kAxisCount], double dt,
                        double (&lastPosition)[kAxisCount], double (&lastVelocity)[kAxisCount],
                        ModuleOutputs& outputs);

}  // namespace velmorant
