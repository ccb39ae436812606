#pragma once

#include <cstddef>
#include <cstdint>

#include "host/LittleEndian.h"
#include "host/SharedTypes.h"

namespace velmorant {

/// Data area indices of the process image.
constexpr uint32_t kInputsArea = 0;
constexpr uint32_t kOutputsArea = 1;

/// Bytes of messageText.
constexpr uint32_t kMessageTextSize = 256;

/// Data area 0: what the configuration hands to the module. Byte-packed, little-endian.
struct ModuleInputs {
  /// Nonzero: the host's positions go to the outputs unshaped.
  uint8_t bypassShaping;
  /// Never read by the module.
  uint8_t unused[9];
  /// Nonzero: each shaping cycle starts from actualPositions.
  uint8_t useActualPositions;
  /// Text for the host application: the bytes before the first zero, all 256 without one.
  char messageText[kMessageTextSize];
  /// Exactly 1: send messageText in this cycle; the module clears it after the attempt.
  uint8_t messagePending;
  /// Actual position of each axis [host position unit].
  Packed<double> actualPositions[kAxisCount];
  /// Status byte reported to the host.
  uint8_t statusValue;
};

/// Data area 1: what the module hands back. Byte-packed, little-endian.
struct ModuleOutputs {
  /// Sequence of the frame applied in the latest cycle.
  Packed<int32_t> currentSequence;
  /// currentSequence minus the sequence applied the cycle before (wrapping).
  Packed<int32_t> sequenceStep;
  /// Queue flushes by the sequence rule.
  Packed<uint32_t> queueResetCount;
  /// Cycles without a frame to advance to.
  Packed<uint32_t> starvationCount;
  /// Frames held just before the latest data message was merged.
  Packed<int32_t> queueLengthBeforeInsert;
  /// Frames held just after that merge.
  Packed<int32_t> queueLengthAfterInsert;
  /// Frames held after the cycle freed the consumed ones, the current frame included.
  Packed<int32_t> queuedFrames;
  /// Frames skipped by the buffer-level rule.
  Packed<uint32_t> skippedFrameCount;
  /// Cycles in which the buffer-level rule held the current frame.
  Packed<uint32_t> heldFrameCount;
  /// Text datagrams accepted by the UDP service (wrapping).
  Packed<uint16_t> messagesSent;
  /// Text datagrams refused by the UDP service (wrapping).
  Packed<uint16_t> messageSendFailures;
  /// Position set-point of each axis [host position unit].
  Packed<double> positions[kAxisCount];
  /// Acceleration set-point of each axis [unit/s^2]; note it comes before the velocities.
  Packed<double> accelerations[kAxisCount];
  /// Velocity set-point of each axis [unit/s].
  Packed<double> velocities[kAxisCount];
  /// Copies of the host data blocks, bytes 0 to 30; byte 31 stays 0.
  HostDataBlock hostData[2];
};

constexpr uint32_t kInputsSize = 669;
constexpr uint32_t kOutputsSize = 1304;

static_assert(sizeof(ModuleInputs) == kInputsSize, "data area 0 is 669 bytes");
static_assert(alignof(ModuleInputs) == 1, "data area 0 is byte-packed");
static_assert(offsetof(ModuleInputs, bypassShaping) == 0, "");
static_assert(offsetof(ModuleInputs, useActualPositions) == 10, "");
static_assert(offsetof(ModuleInputs, messageText) == 11, "");
static_assert(offsetof(ModuleInputs, messagePending) == 267, "");
static_assert(offsetof(ModuleInputs, actualPositions) == 268, "");
static_assert(offsetof(ModuleInputs, statusValue) == 668, "");

static_assert(sizeof(ModuleOutputs) == kOutputsSize, "data area 1 is 1304 bytes");
static_assert(alignof(ModuleOutputs) == 1, "data area 1 is byte-packed");
static_assert(offsetof(ModuleOutputs, currentSequence) == 0, "");
static_assert(offsetof(ModuleOutputs, sequenceStep) == 4, "");
static_assert(offsetof(ModuleOutputs, queueResetCount) == 8, "");
static_assert(offsetof(ModuleOutputs, starvationCount) == 12, "");
static_assert(offsetof(ModuleOutputs, queueLengthBeforeInsert) == 16, "");
static_assert(offsetof(ModuleOutputs, queueLengthAfterInsert) == 20, "");
static_assert(offsetof(ModuleOutputs, queuedFrames) == 24, "");
static_assert(offsetof(ModuleOutputs, skippedFrameCount) == 28, "");
static_assert(offsetof(ModuleOutputs, heldFrameCount) == 32, "");
static_assert(offsetof(ModuleOutputs, messagesSent) == 36, "");
static_assert(offsetof(ModuleOutputs, messageSendFailures) == 38, "");
static_assert(offsetof(ModuleOutputs, positions) == 40, "");
static_assert(offsetof(ModuleOutputs, accelerations) == 440, "");
static_assert(offsetof(ModuleOutputs, velocities) == 840, "");
static_assert(offsetof(ModuleOutputs, hostData) == 1240, "");

/// Bytes in front of a ModuleOutputs that start on a 16-byte boundary and bring its three
/// per-axis arrays onto one.
constexpr size_t kOutputsLeadPadding = 16 - offsetof(ModuleOutputs, positions) % 16;
static_assert(offsetof(ModuleOutputs, accelerations) % 16 ==
                      offsetof(ModuleOutputs, positions) % 16 &&
                  offsetof(ModuleOutputs, velocities) % 16 ==
                      offsetof(ModuleOutputs, positions) % 16,
              "one padding aligns all three per-axis arrays");

/// Bytes of a host data block that reach the outputs.
constexpr uint32_t kHostDataCopySize = 31;

/// Copies bytes 0 to 30 of both host data blocks into hostData; byte 31 is never written.
/// Real-time safe.
void CopyHostData(const HostDataBlock (&hostDataBlocks)[2], ModuleOutputs& outputs);

/// The length of messageText: the bytes before its first zero, at most kMessageTextSize.
/// Real-time safe.
uint32_t MessageTextLength(const ModuleInputs& inputs);

}  // namespace velmorant
