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

/// Whether a data message with first sequence `sequence` and `frameCount` frames breaks the
/// sequence rule against the previous message's `lastSequence`: it goes backwards or repeats, or
/// leaps by more than its own frame count.
bool BreaksSequence(int32_t sequence, int32_t lastSequence, int32_t frameCount);

}  // namespace velmorant
