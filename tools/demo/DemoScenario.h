#pragma once

#include <cstdint>
#include <vector>

#include "client/VelmorantClient.h"

namespace velmorant::tools {

/// The demo's trajectory for 50 axes over `durationS` seconds, each phase a share of it:
/// smooth sines on axes 0-9 and 30-49, steps on 10-19 that the limits shape, targets on 20-29
/// that run beyond their position limit, limit set 1 (slower) requested in the middle, and a
/// pause in the stream before the end, during which the trajectory holds: it resumes where it
/// stopped.
class CDemoScenario {
 public:
  explicit CDemoScenario(double durationS);

  /// The limits of every axis, both sets.
  std::vector<client::AxisRecord> Limits() const;
  /// The 50 targets at time `t` [s]; during and after the pause, those of the time the
  /// trajectory has run.
  std::vector<double> Targets(double t) const;
  /// The limit set asked for at time `t` [s].
  uint8_t LimitSet(double t) const;
  /// Whether the stream pauses at time `t` [s].
  bool Paused(double t) const;

  double Duration() const { return duration; }

 private:
  /// The time the trajectory has run at time `t`: `t` less the pause so far.
  double TrajectoryTime(double t) const;

  double duration;
};

}  // namespace velmorant::tools
