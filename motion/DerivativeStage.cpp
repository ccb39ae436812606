#include "motion/DerivativeStage.h"

namespace velmorant {

void RunDerivativeStage(const double (&positions)[kAxisCount], double dt,
                        double (&lastPosition)[kAxisCount], double (&lastVelocity)[kAxisCount],
                        ModuleOutputs& outputs) {
  for (int i = 0; i < kAxisCount; ++i) {
    const double position = positions[i];
    // Divisions, not a reciprocal: the differences stay exact where the inputs allow it.
    const double velocity = (position - lastPosition[i]) / dt;
    const double acceleration = (velocity - lastVelocity[i]) / dt;
    lastPosition[i] = position;
    lastVelocity[i] = velocity;
    outputs.positions[i] = position;
    outputs.velocities[i] = velocity;
    outputs.accelerations[i] = acceleration;
  }
}

}  // namespace velmorant
