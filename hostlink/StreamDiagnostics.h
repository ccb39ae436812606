#pragma once

#include <cstddef>
#include <cstdint>

namespace velmorant {

/// Counters of the frame stream that the process image has no room for, read as parameter
/// PID_StreamDiagnostics: 32 bytes, in this order. Counters start at 0 when the module is created
/// and only grow (wrapping at 2^32); `framesBehind` is a level.
struct StreamDiagnostics {
  /// Frames the cycle stepped over because no message brought them.
  uint32_t framesLost;
  /// The same gaps in messages: each gap's frames over the frame count of the message that
  /// followed it, rounded up.
  uint32_t messagesLost;
  /// Data messages that lay wholly within what was already received (duplicates, late copies)
  /// and changed nothing.
  uint32_t staleMessagesDropped;
  /// Frames of late messages that filled a gap ahead of the current frame.
  uint32_t gapFramesFilled;
  /// Frames given up because the queue held its most.
  uint32_t framesDroppedAtBound;
  /// Frames given up as a stale backlog: after a burst, or held from before the first limits.
  uint32_t framesDroppedAsBacklog;
  /// Restarts: queue flushes by the sequence rule (as queueResetCount).
  uint32_t restarts;
  /// Frames between the frame applied in the latest cycle and the newest frame received.
  int32_t framesBehind;
};

static_assert(sizeof(StreamDiagnostics) == 32, "the stream diagnostics are 32 bytes");
static_assert(offsetof(StreamDiagnostics, framesBehind) == 28, "");

}  // namespace velmorant
