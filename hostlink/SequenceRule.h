#pragma once

#include <cstdint>

#include "hostlink/FrameQueue.h"

namespace velmorant {

/// How far a message's first frame may lie from the stream before it counts as a restart of the
/// host's stream, in frames: ahead of the newest frame received, or behind the newest message's
/// first frame. A second of frames at 1 kHz, as the queue's bound: past it nothing held could
/// still be applied in order.
constexpr int32_t kRestartDistance = kMaxQueuedFrames;

/// Where a stream stands in the sequence numbers: the first frame of its newest message and the
/// sequence after the newest frame received.
struct StreamMarks {
  int32_t lastSequence = 0;
  int32_t receivedEnd = 0;
};

/// The stream the latest restart left, so that its late copies are known for what they are.
struct LeftStream {
  bool known = false;
  StreamMarks marks;
};

/// Where a data message stands against the stream received so far.
enum class SequenceVerdict {
  kNewer,    ///< starts after the newest message: it decides what follows, gaps and all
  kOlder,    ///< starts at or before the newest message: a duplicate or a late copy
  kRestart,  ///< far from the stream, or empty and not late: the host started again
  kStale,    ///< a late copy of an empty message, or of the stream a restart left: nothing to do
};

/// Judges a message of first sequence `sequence` and `frameCount` frames against the stream
/// `marks` and the stream `left` at the latest restart. Real-time safe.
SequenceVerdict JudgeSequence(int32_t sequence, int32_t frameCount, const StreamMarks& marks,
                              const LeftStream& left);

}  // namespace velmorant
