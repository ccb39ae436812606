#pragma once

#include <cstdint>

#include "hostlink/FrameRecord.h"
#include "hostlink/WireFormat.h"

namespace velmorant {

/// Most frames a queue holds. A merge that would hold more gives up the oldest frames that are
/// not current. 1024 frames are a second of motion at 1 kHz, far beyond the few frames the
/// buffer-level rule steers to, and keep every walk of the list short. Without the bound a host
/// that streams before its first parameter message (when no cycle consumes) would grow the queue
/// without end. The frame pool is sized from it (plus one message in decoding).
constexpr int32_t kMaxQueuedFrames = 1024;

/// The most frames one data message carries.
constexpr int32_t kMaxFramesPerMessage = static_cast<int32_t>(kMaxWireFrames);

/// The module's frames, a singly linked list ascending by sequence, and the frame the cycle
/// applies. Frames before `current` have been applied and wait to be freed.
struct FrameQueue {
  /// First (oldest) frame held; null when empty.
  FrameRecord* head = nullptr;
  /// Frame the cycle applies: null, or a frame of the list.
  FrameRecord* current = nullptr;
  /// Frames from head to the end, kept by every operation below so that no cycle walks the list.
  int32_t count = 0;
};

/// Frees every frame of `chain` up to the end. Real-time safe.
void FreeFrameChain(FrameRecord* chain);

/// Frees every frame and empties the queue. Real-time safe.
void ClearFrameQueue(FrameQueue& queue);

/// Frames from head to the end; 0 when empty. Constant time. Real-time safe.
inline int32_t CountQueuedFrames(const FrameQueue& queue) { return queue.count; }

/// Takes ownership of a non-empty chain ascending by consecutive sequence and merges it: held
/// frames from the chain's first sequence on are replaced (and those beyond its end dropped), a
/// chain beyond every held frame is appended, and `current` follows its sequence number. Then the
/// oldest frames that are not current go until at most kMaxQueuedFrames are held. Returns the
/// frames given up to the bound. Real-time safe.
int32_t MergeFrames(FrameQueue& queue, FrameRecord* chain);

/// Frees the frames before `current` and makes it the head; nothing without a current frame.
/// Real-time safe.
void FreeConsumedFrames(FrameQueue& queue);

/// How far a message's first frame may lie from the stream before it counts as a restart of the
/// host's stream, in frames: ahead of the newest frame received, or behind the newest message's
/// first frame. A second of frames at 1 kHz, as the queue's bound: past it nothing held could
/// still be applied in order.
constexpr int32_t kRestartDistance = kMaxQueuedFrames;

/// `a` − `b` in 32-bit wrap-around arithmetic: positive when `a` comes after `b` in a stream
/// whose sequence numbers wrap.
constexpr int32_t SequenceDistance(int32_t a, int32_t b) {
  return static_cast<int32_t>(static_cast<uint32_t>(a) - static_cast<uint32_t>(b));
}

/// Where a data message stands against the stream received so far.
enum class SequenceVerdict {
  kNewer,    ///< starts after the newest message: it decides what follows, gaps and all
  kOlder,    ///< starts at or before the newest message: a duplicate or a late copy
  kRestart,  ///< far from the stream, or empty: the host started again
};

/// Judges a message of first sequence `sequence` and `frameCount` frames against the newest
/// message's first sequence `lastSequence` and the sequence after the newest frame received,
/// `receivedEnd`.
SequenceVerdict JudgeSequence(int32_t sequence, int32_t frameCount, int32_t lastSequence,
                              int32_t receivedEnd);

/// Takes ownership of a chain of a late message and keeps only its frames that are not held and
/// lie ahead of `current` (any, without a current frame): they fill gaps. The others are freed.
/// Returns the frames kept. Then trims to the bound as MergeFrames does; `droppedAtBound` gets
/// those frames. Real-time safe.
int32_t FillGaps(FrameQueue& queue, FrameRecord* chain, int32_t& droppedAtBound);

/// Gives up every frame before sequence `first`, the current one excepted. Returns how many.
/// Real-time safe.
int32_t DropFramesBefore(FrameQueue& queue, int32_t first);

/// Gives up the `count` oldest frames after `current` (fewer if fewer follow it). Returns how
/// many. Real-time safe.
int32_t DropFramesAfterCurrent(FrameQueue& queue, int32_t count);

}  // namespace velmorant
