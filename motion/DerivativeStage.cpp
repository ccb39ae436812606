#include "motion/DerivativeStage.h"

#include <cmath>

namespace velmorant {

namespace {

// A difference of finite values is finite or infinite, never NaN, so a clamp to the largest
// double keeps it finite; written with comparisons that compile to minpd and maxpd.
double Saturate(double x) {
  const double low = x < -kBig ? -kBig : x;
  return low > kBig ? kBig : low;
}

}  // namespace

void RunDerivativeStage(const double (&positions)[kAxisCount], double dt,
                        double (&lastPosition)[kAxisCount], double (&lastVelocity)[kAxisCount],
                        ModuleOutputs& outputs) {
  // One division per cycle instead of two per axis: multiplying by the reciprocal differs from
  // dividing by dt by at most two units in the last place, and costs a fraction of a division.
  const double rate = 1.0 / dt;
  for (int i = 0; i < kAxisCount; ++i) {
    // A position that is not a finite number (a pass-through target) holds the previous one.
    const double given = positions[i];
    const double position = std::fabs(given) <= kBig ? given : lastPosition[i];
    // Intended: the first cycle after entering OP differences against 0, and jumps pass unfiltered.
    const double velocity = Saturate((position - lastPosition[i]) * rate);
    const double acceleration = Saturate((velocity - lastVelocity[i]) * rate);
    lastPosition[i] = position;
    lastVelocity[i] = velocity;
    outputs.positions[i] = position;
    outputs.velocities[i] = velocity;
    outputs.accelerations[i] = acceleration;
  }
}

}  // namespace velmorant
