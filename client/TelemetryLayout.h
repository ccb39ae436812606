#pragma once

// Where each field of the telemetry datagram lies. The run's encoder and the client's decoder
// both take their offsets from here.

#include <cstddef>
#include <cstdint>

#include "client/VelmorantClient.h"

namespace velmorant::client {

/// The tag that opens a telemetry datagram (no terminator on the wire).
constexpr char kTelemetryTag[] = "!CP_TEL#";
constexpr size_t kTelemetryTagSize = 8;
/// The layout the run sends.
constexpr uint16_t kTelemetryLayoutVersion = 2;
constexpr size_t kTelemetryLayoutVersionOffset = 8;
constexpr size_t kTelemetryLengthOffset = 10;

/// Calls `visit(offset, field)` for every field from byte 12 on, in wire order, those of layout 2
/// from kTelemetryLayout1Size on; `telemetry` is a Telemetry or a const one. Each field is as wide
/// on the wire as its type.
template <typename T, typename Visit>
constexpr void VisitTelemetryFields(T& telemetry, Visit visit) {
  visit(12, telemetry.telemetrySequence);
  visit(16, telemetry.cycles);
  visit(24, telemetry.timeNs);
  visit(32, telemetry.cycleTimeNs);
  visit(36, telemetry.currentSequence);
  visit(40, telemetry.queuedFrames);
  visit(44, telemetry.limitSet);
  visit(48, telemetry.statusValue);
  visit(52, telemetry.starvationCount);
  visit(56, telemetry.queueResetCount);
  visit(60, telemetry.heldFrameCount);
  visit(64, telemetry.skippedFrameCount);
  visit(68, telemetry.datagramsReceived);
  visit(72, telemetry.framesLost);
  visit(76, telemetry.messagesLost);
  visit(80, telemetry.staleMessagesDropped);
  visit(84, telemetry.gapFramesFilled);
  visit(88, telemetry.framesDroppedAtBound);
  visit(92, telemetry.framesDroppedAsBacklog);
  visit(96, telemetry.restarts);
  visit(100, telemetry.framesBehind);
  visit(104, telemetry.overruns);
  visit(108, telemetry.wakeLatencyMaxNs);
  visit(112, telemetry.executionMaxNs);
  visit(116, telemetry.kernelDrops);
  visit(120, telemetry.refusedSenders);
  visit(124, telemetry.reserved);
  visit(128, telemetry.framesApplied);
  visit(132, telemetry.framesDroppedAtRestart);
}

static_assert(sizeof(kTelemetryTag) == kTelemetryTagSize + 1, "an 8-byte tag");
// Each field starts where the one before ends, and the last ends the datagram.
constexpr bool TelemetryFieldsTileTheDatagram() {
  Telemetry telemetry{};
  size_t next = kTelemetryLengthOffset + 2;
  bool tiled = true;
  VisitTelemetryFields(telemetry, [&](size_t offset, auto& field) {
    tiled = tiled && offset == next;
    next = offset + sizeof(field);
  });
  return tiled && next == kTelemetryLayout2Size;
}
static_assert(TelemetryFieldsTileTheDatagram(), "the offsets follow the field widths");

}  // namespace velmorant::client
