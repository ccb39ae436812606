#include "hostlink/SequenceRule.h"

namespace velmorant {

namespace {

enum class Position { kAhead, kBehind, kFar };

Position PositionOf(int32_t sequence, const StreamMarks& marks) {
  const int32_t sinceNewest = SequenceDistance(sequence, marks.lastSequence);
  if (sinceNewest > 0) {
    // Frames lost in the network leave a gap that the cycle passes; only a leap no queue could
    // bridge is a new stream.
    return SequenceDistance(sequence, marks.receivedEnd) > kRestartDistance ? Position::kFar
                                                                            : Position::kAhead;
  }
  const int64_t back = -static_cast<int64_t>(sinceNewest);
  return back > kRestartDistance ? Position::kFar : Position::kBehind;
}

}  // namespace

SequenceVerdict JudgeSequence(int32_t sequence, int32_t frameCount, const StreamMarks& marks,
                              const LeftStream& left) {
  const Position position = PositionOf(sequence, marks);
  if (position == Position::kFar) {
    // A datagram the network held back past a restart belongs to the stream that was left.
    const bool lateCopyOfLeft = left.known && PositionOf(sequence, left.marks) == Position::kBehind;
    return lateCopyOfLeft ? SequenceVerdict::kStale : SequenceVerdict::kRestart;
  }
  // Intended: a message of 0 frames empties the queue, as a host's way to end the stream; one at
  // or before the newest message is a late copy of one that did so already.
  if (frameCount == 0) {
    return position == Position::kBehind ? SequenceVerdict::kStale : SequenceVerdict::kRestart;
  }
  return position == Position::kAhead ? SequenceVerdict::kNewer : SequenceVerdict::kOlder;
}

}  // namespace velmorant
