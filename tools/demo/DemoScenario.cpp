#include "tools/demo/DemoScenario.h"

#include <cmath>

namespace velmorant::tools {

namespace {

constexpr double kPi = 3.14159265358979323846;
constexpr int kAxes = 50;
// Axes 20-29 stop at these limits while their targets run on to kBeyondLimit.
constexpr double kPositionLimit = 50.0;
constexpr double kBeyondLimit = 80.0;
// A lag behind a moving target closes with a time constant of 1/gain: 50 ms.
constexpr double kCorrectionGain = 20.0;

// The stream pauses between these shares of the duration.
constexpr double kPauseStart = 0.7;
constexpr double kPauseEnd = 0.8;

bool StepAxis(int k) { return k >= 10 && k < 20; }
bool LimitAxis(int k) { return k >= 20 && k < 30; }

}  // namespace

CDemoScenario::CDemoScenario(double durationS) : duration(durationS) {}

std::vector<client::AxisRecord> CDemoScenario::Limits() const {
  std::vector<client::AxisRecord> limits(kAxes);
  for (int k = 0; k < kAxes; ++k) {
    client::AxisRecord& r = limits[k];
    r.set0MaxVelocity = 100;
    r.set0MaxAcceleration = 1000;
    r.set0CorrectionGain = kCorrectionGain;
    // Set 1 is slower but allows the same acceleration, so a moving axis may switch to it.
    r.set1MaxVelocity = 40;
    r.set1MaxAcceleration = 1000;
    r.set1CorrectionGain = kCorrectionGain;
    r.minPosition = LimitAxis(k) ? -kPositionLimit : -1000;
    r.maxPosition = LimitAxis(k) ? kPositionLimit : 1000;
    r.startPosition = 0;
  }
  return limits;
}

double CDemoScenario::TrajectoryTime(double t) const {
  const double pauseStart = kPauseStart * duration;
  const double pauseEnd = kPauseEnd * duration;
  if (t <= pauseStart) return t;
  return t < pauseEnd ? pauseStart : t - (pauseEnd - pauseStart);
}

std::vector<double> CDemoScenario::Targets(double streamTime) const {
  // A host that pauses holds its trajectory: after the pause the targets go on from where they
  // stopped instead of jumping to where they would have been.
  const double t = TrajectoryTime(streamTime);
  std::vector<double> targets(kAxes);
  const double share = t / duration;
  for (int k = 0; k < kAxes; ++k) {
    if (StepAxis(k)) {
      // A square wave: the limits turn each jump into a ramp with rounded corners.
      const double period = 2.0 + 0.1 * (k - 10);
      targets[k] = std::fmod(t, period) < period / 2 ? 30.0 : -30.0;
    } else if (LimitAxis(k)) {
      // Up to beyond the limit in the second fifth, held there, back to 0 in the last fifth.
      double level = 0;
      if (share >= 0.2 && share < 0.4) level = (share - 0.2) / 0.2;
      if (share >= 0.4 && share < 0.8) level = 1;
      if (share >= 0.8) level = std::fmax(0.0, 1 - (share - 0.8) / 0.1);
      targets[k] = level * (kBeyondLimit - 2 * (k - 20));
    } else {
      const double frequency = 0.3 + 0.02 * k;
      targets[k] = 20.0 * std::sin(2 * kPi * frequency * t + 0.2 * k);
    }
  }
  return targets;
}

uint8_t CDemoScenario::LimitSet(double t) const {
  const double share = t / duration;
  return share >= 0.45 && share < 0.65 ? 1 : 0;
}

bool CDemoScenario::Paused(double t) const {
  const double share = t / duration;
  return share >= kPauseStart && share < kPauseEnd;
}

}  // namespace velmorant::tools
