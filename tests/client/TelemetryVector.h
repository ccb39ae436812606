#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "client/VelmorantClient.h"

namespace velmorant::testing {

/// The telemetry datagram every decoder is checked against: its fields, and its 128 bytes.
inline client::Telemetry TelemetryVectorFields() {
  client::Telemetry t;
  t.layoutVersion = 1;
  t.length = 128;
  t.telemetrySequence = 7;
  t.cycles = 123456789012u;
  t.timeNs = 123456789012000000u;
  t.cycleTimeNs = 1000000;
  t.currentSequence = -5;
  t.queuedFrames = 12;
  t.limitSet = 1;
  t.statusValue = 200;
  t.starvationCount = 3;
  t.queueResetCount = 1;
  t.heldFrameCount = 4;
  t.skippedFrameCount = 5;
  t.datagramsReceived = 1000;
  t.framesLost = 10;
  t.messagesLost = 1;
  t.staleMessagesDropped = 2;
  t.gapFramesFilled = 6;
  t.framesDroppedAtBound = 0;
  t.framesDroppedAsBacklog = 198;
  t.restarts = 1;
  t.framesBehind = -2;
  t.overruns = 9;
  t.wakeLatencyMaxNs = 45000;
  t.executionMaxNs = 30000;
  t.kernelDrops = 0;
  t.refusedSenders = 3;
  t.reserved = 0;
  return t;
}

inline std::vector<uint8_t> TelemetryVectorBytes() {
  const std::string hex =
      "2143505f54454c230100800007000000141a99be1c00000000ad2ba64b9bb60140420f00fbffffff0c00000001"
      "000000c800000003000000010000000400000005000000e80300000a0000000100000002000000060000000000"
      "0000c600000001000000feffffff09000000c8af000030750000000000000300000000000000";
  std::vector<uint8_t> bytes;
  for (size_t i = 0; i + 1 < hex.size(); i += 2) {
    bytes.push_back(static_cast<uint8_t>(std::stoi(hex.substr(i, 2), nullptr, 16)));
  }
  return bytes;
}

}  // namespace velmorant::testing
