#include "motion/DerivativeStage.h"

#include <cmath>

namespace velmorant {

void RunDerivativeStage(const double (&positions)[kAxisCount], double dt,
                        double (&lastPosition)[kAxisCount], double (&lastVelocity)[kAxisCount],
                        ModuleOutputs& outputs) {
  // One division per cycle instead of two per axis: multiplying by the reciprocal differs from
  // dividing by dt by at most two units in the last place, and costs a fraction of a division.
  const double rate = 1.0 / dt;
  for (int i = 0; i < kAxisCount; ++i) {
    // A position that is not a finite number or lies beyond kPositionBound (a pass-through
    // target) holds the previous one; within the bound no difference below can overflow.
    const double previous = lastPosition[i];
    const double given = positions[i];
    const double position = std::fabs(given) <= kPositionBound ? given : previous;
    // Intended: the first cycle after entering OP differences against 0, and jumps pass unfiltered.
    const double velocity = (position - previous) * rate;
    const double acceleration = (velocity - lastVelocity[i]) * rate;
    lastPosition[i] = position;
    lastVelocity[i] = velocity;
    outputs.positions[i] = position;
    outputs.velocities[i] = velocity;
    outputs.accelerations[i] = acceleration;
  }
}

}  // namespace velmorant
