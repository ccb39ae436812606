// One axis's set-point, cycle by cycle, behind a target that outruns its limits, then slows to a
// speed the axis can follow, then stops: the case that scripts/plot-catch-up draws into
// docs/catch-up.svg. Prints CSV from ShapeAxis over simulated time; nothing here is timed.

#include <cstdio>

#include "bench/ShapingTrace.h"

namespace velmorant::bench {

namespace {

constexpr double kDt = 1e-3;                 // [s]
constexpr double kMaxVelocity = 100.0;       // [unit/s]
constexpr double kMaxAcceleration = 1000.0;  // [unit/s²]
constexpr double kGain = 50.0;               // [1/s]
constexpr double kRunS = 1.5;

// The target's velocity, phase by phase [unit/s], from each phase's start [s] on.
struct Phase {
  double startS;
  double velocity;
};
constexpr Phase kPhases[] = {{0.0, 0.0}, {0.1, 150.0}, {0.5, 50.0}, {1.2, 0.0}};

constexpr size_t kPhaseCount = sizeof kPhases / sizeof kPhases[0];

// The target at time `t` [s]: the integral of the phases' velocities.
double TargetAt(double t) {
  double x = 0.0;
  for (size_t i = 0; i < kPhaseCount && kPhases[i].startS < t; ++i) {
    const double end = i + 1 < kPhaseCount && kPhases[i + 1].startS < t ? kPhases[i + 1].startS : t;
    x += kPhases[i].velocity * (end - kPhases[i].startS);
  }
  return x;
}

void PrintTrace() {
  AxisLimits limits;
  limits.maxVelocity = kMaxVelocity;
  limits.maxAcceleration = kMaxAcceleration;
  limits.correctionGain = kGain;
  limits.minPosition = -1e9;
  limits.maxPosition = 1e9;
  const int cycles = static_cast<int>(kRunS / kDt + 0.5);
  const ShapingTrace trace = SimulateShaping(
      limits, kDt, cycles, [](int n) { return TargetAt(n * kDt); }, ShapingRules::kCurrent);

  std::printf("# dt=%g maxVelocity=%g maxAcceleration=%g correctionGain=%g\n", kDt, kMaxVelocity,
              kMaxAcceleration, kGain);
  std::printf("# phases");
  for (const Phase& phase : kPhases) std::printf(" %g:%g", phase.startS, phase.velocity);
  std::printf("\ntime,target,setpoint,lag,targetVelocity,setpointVelocity,setpointAcceleration\n");
  for (int n = 1; n <= cycles; ++n) {
    // %.17g: the script finds the cycle the lag is let go from by exact zeros.
    std::printf("%.6f,%.17g,%.17g,%.17g,%.17g,%.17g,%.17g\n", n * kDt, trace.target[n],
                trace.position[n], trace.Lag(n), (trace.target[n] - trace.target[n - 1]) / kDt,
                trace.velocity[n], trace.Acceleration(n));
  }
}

}  // namespace

}  // namespace velmorant::bench

int main() {
  velmorant::bench::PrintTrace();
  return 0;
}
