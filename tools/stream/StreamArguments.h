#pragma once

#include <cstdint>
#include <string>

namespace velmorant::tools {

/// What `velmorant stream` was asked for, as typed.
struct StreamArguments {
  std::string to;

  // Limits: a file of one row per axis, or the same limits for every axis in both sets.
  std::string limits;
  double maxVelocity = 0;
  double maxAcceleration = 0;
  double gain = 20;
  double minPosition = -1e9;
  double maxPosition = 1e9;
  std::string tag = "par";
  std::string hostData;
  std::string hostData2;
  int repeatLimitsMs = 0;

  // Frames: a file of one row per frame, or a generated wave.
  std::string trajectory;
  std::string generator = "sine";
  double amplitude = 100;
  double frequency = 0.5;
  double stepPeriod = 2;
  double slope = 100;
  /// 0 = 50 for a wave, the file's columns for a trajectory.
  int axes = 0;
  int framesPerMessage = 10;
  /// Messages each frame travels in; a message starts framesPerMessage / overlap frames after the
  /// one before.
  int overlap = 1;
  std::string encoding = "f64";
  double rate = 1000;
  int limitSet = 0;
  int32_t startSequence = 1;
  /// [s]; 0 = a trajectory once, a wave until interrupted.
  double durationSeconds = 0;
  bool loop = false;

  /// "PORT" or "ADDR:PORT" to print the module's datagrams from; empty = none.
  std::string listen;

  /// SCHED_FIFO priority of the sending thread; 0 = the normal scheduler.
  int rtPriority = 0;
  /// CPU the sending thread is pinned to; -1 = any.
  int cpu = -1;
};

}  // namespace velmorant::tools
