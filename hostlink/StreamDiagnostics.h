#pragma once

#include <cstddef>
#include <cstdint>

namespace velmorant {

/// Counters of the frame stream that the process image has no room for, read as parameter
/// PID_StreamDiagnostics: 40 bytes, in this order. Counters start at 0 when the module is created
/// and only grow (wrapping at 2^32); `framesBehind` is a level. Every sequence number a stream
/// passes lands in exactly one of `framesApplied`, `framesLost`, the process image's
/// `skippedFrameCount` and `framesDroppedAtBound`; every frame held when the stream restarts, in
/// `framesDroppedAtRestart`.
struct StreamDiagnostics {
  /// Sequence numbers the stream passed without a frame held for them: no message brought one,
  /// or a newer message that ended before them took it back.
  uint32_t framesLost;
  /// The same gaps in messages: each gap's frames over the frame count of the message that
  /// brought the frame after it, rounded up.
  uint32_t messagesLost;
  /// Data messages that brought nothing the queue could still use (duplicates, late copies, late
  /// copies of a stream left at a restart) and changed nothing.
  uint32_t staleMessagesDropped;
  /// Frames of late messages that filled a gap between held frames ahead of the current frame.
  uint32_t gapFramesFilled;
  /// Frames given up because the queue held its most.
  uint32_t framesDroppedAtBound;
  /// Frames given up as a stale backlog: after a burst, or held from before the first limits;
  /// part of the process image's `skippedFrameCount`.
  uint32_t framesDroppedAsBacklog;
  /// Restarts: queue flushes by the sequence rule (as queueResetCount).
  uint32_t restarts;
  /// Frames between the frame applied in the latest cycle and the newest frame received, that
  /// cycle's datagrams included.
  int32_t framesBehind;
  /// Frames applied, each once, however often it is applied again (holds, starvation).
  uint32_t framesApplied;
  /// Frames held and not yet applied when the stream restarted or the module left OP.
  uint32_t framesDroppedAtRestart;
};

static_assert(sizeof(StreamDiagnostics) == 40, "the stream diagnostics are 40 bytes");
static_assert(offsetof(StreamDiagnostics, framesBehind) == 28, "");
static_assert(offsetof(StreamDiagnostics, framesApplied) == 32, "");
static_assert(offsetof(StreamDiagnostics, framesDroppedAtRestart) == 36, "");

}  // namespace velmorant
