#pragma once

#include <cstdint>

#include "hostlink/FrameRecord.h"
#include "hostlink/WireFormat.h"

namespace velmorant {

/// Most consecutive sequence numbers the queue holds frames of: the newest frame held and the
/// 1023 before it, so never more than 1024 frames. An older frame is given up when a newer one
/// comes. 1024 frames are a second of motion at 1 kHz, far beyond the few frames the buffer-level
/// rule steers to. Without the bound a host that streams before its first parameter message (when
/// no cycle consumes) would grow the queue without end. The frame pool is sized from it (plus one
/// message in decoding).
constexpr int32_t kMaxQueuedFrames = 1024;

/// The most frames one data message carries.
constexpr int32_t kMaxFramesPerMessage = static_cast<int32_t>(kMaxWireFrames);

/// The module's frames, a singly linked list ascending by sequence, and the frame the cycle
/// applies. Frames before `current` have been applied and wait to be freed.
///
/// The stream moves through the sequence numbers one at a time and never back: every number up
/// to `settled` has been passed, as a frame applied, or counted as given up or lost. No frame at
/// or before it enters the queue again. `current` is the frame just after it (applied next) or
/// the frame at it (applied again while nothing follows).
struct FrameQueue {
  /// First (oldest) frame held; null when empty.
  FrameRecord* head = nullptr;
  /// Frame the cycle applies: null, or a frame of the list.
  FrameRecord* current = nullptr;
  /// Last (newest) frame held; null when empty.
  FrameRecord* tail = nullptr;
  /// Frames from head to the end, kept by every operation so that nothing walks the list to count.
  int32_t count = 0;
  /// The newest sequence number the stream has passed; meaningful once `started`.
  int32_t settled = 0;
  /// The stream has passed something (its first frame was picked, or frames were given up); until
  /// then a late frame may still go in before the head.
  bool started = false;
  /// Sequence numbers of the gap being passed that no message has been counted for yet.
  int32_t lostRun = 0;
  /// Cycles the applied current frame was applied again because nothing followed it: the cycles
  /// of frames that may turn out missing, which a gap found later has already cost.
  int32_t starvedCycles = 0;
  /// Every frame of the list at its sequence modulo kMaxQueuedFrames, unique within the bound;
  /// null elsewhere. Finds a frame's place without a walk.
  FrameRecord* bySequence[kMaxQueuedFrames] = {};
};

/// What an operation passed: sequence numbers the stream went beyond without applying them.
struct PassedFrames {
  /// Frames held and not yet applied that were given up.
  int32_t givenUp = 0;
  /// Sequence numbers passed without a frame held.
  int32_t lost = 0;
  /// The lost ones as messages: each gap over the frame count of the message after it, rounded
  /// up.
  int32_t messagesLost = 0;

  void Add(const PassedFrames& other) {
    givenUp += other.givenUp;
    lost += other.lost;
    messagesLost += other.messagesLost;
  }
};

/// `a` − `b` in 32-bit wrap-around arithmetic: positive when `a` comes after `b` in a stream
/// whose sequence numbers wrap.
constexpr int32_t SequenceDistance(int32_t a, int32_t b) {
  return static_cast<int32_t>(static_cast<uint32_t>(a) - static_cast<uint32_t>(b));
}

/// `sequence` + `offset`, wrapping.
constexpr int32_t SequenceAfter(int32_t sequence, int32_t offset) {
  return static_cast<int32_t>(static_cast<uint32_t>(sequence) + static_cast<uint32_t>(offset));
}

/// Frees every frame of `chain` up to the end. Real-time safe.
void FreeFrameChain(FrameRecord* chain);

/// Frees every frame and empties the queue; the next frame to come starts a new stream. Returns
/// the frames given up that had not been applied. Real-time safe.
int32_t ClearFrameQueue(FrameQueue& queue);

/// Frames from head to the end; 0 when empty. Constant time. Real-time safe.
inline int32_t CountQueuedFrames(const FrameQueue& queue) { return queue.count; }

/// Takes ownership of a chain of a newer message, ascending by consecutive sequence. Its frames
/// the stream has passed are freed; from the first of the others on, it replaces what is held (a
/// frame beyond its end is taken back, the current one never), or is appended. Frames older than
/// the bound allows are given up (`droppedAtBound`). Returns the chain's frames taken: 0 when it
/// brought nothing the stream can still use, and then the queue is as it was. Real-time safe.
int32_t MergeNewer(FrameQueue& queue, FrameRecord* chain, PassedFrames& droppedAtBound);

/// What a late message's frames did.
struct LateFrames {
  /// Frames that went into a gap between held frames ahead of the current one.
  int32_t filled = 0;
  /// Frames that went in beyond the newest frame held, or before the head of a stream not started.
  int32_t extended = 0;
};

/// True when every sequence number from `first` on for `count` is held or passed already: a late
/// message of those frames would change nothing, so it need not be decoded. Real-time safe.
bool HeldOrPassed(const FrameQueue& queue, int32_t first, int32_t count);

/// Takes ownership of a chain of a late message and keeps only its frames that are not held and
/// that the stream has not passed; the others are freed. Frames older than the bound allows are
/// given up (`droppedAtBound`). Real-time safe.
LateFrames FillLate(FrameQueue& queue, FrameRecord* chain, PassedFrames& droppedAtBound);

/// Gives up every frame before sequence `first` and passes the stream up to it; only while no
/// frame is current. Real-time safe.
PassedFrames GiveUpBefore(FrameQueue& queue, int32_t first);

/// Makes the head current and starts the stream there; returns what a stream already started
/// passes on its way to the head. Real-time safe.
PassedFrames PickFirstFrame(FrameQueue& queue);

/// Settles `current` once it has been applied. True the first time, false when it is applied
/// again; `passed` gets the messages of a gap that it ends. Real-time safe.
bool SettleCurrent(FrameQueue& queue, PassedFrames& passed);

/// Gives up the `count` oldest frames after the current one, which has been applied (fewer if
/// fewer follow it), and passes the stream to the last of them. Real-time safe.
PassedFrames GiveUpAfterCurrent(FrameQueue& queue, int32_t count);

/// Passes the sequence number after the applied current frame: gives up its frame, or counts it
/// lost. Real-time safe.
PassedFrames PassNextSequence(FrameQueue& queue);

/// How the cycle's advance went.
enum class AdvanceResult {
  kMoved,       ///< the frame of the next sequence is current
  kStarved,     ///< nothing follows the current frame: it is applied again
  kPassedLost,  ///< the next sequence's frame is missing while a later one is held: counted lost,
                ///< and the current frame is applied again in its place
};

/// Moves the stream one sequence number on from the applied current frame. Before a gap the
/// current frame is applied again once for each missing frame: a lost frame costs its cycle, and
/// the cycles already spent waiting for it count. Real-time safe.
AdvanceResult AdvanceCurrent(FrameQueue& queue, PassedFrames& passed);

/// Frees the frames before `current` and makes it the head; nothing without a current frame.
/// Real-time safe.
void FreeConsumedFrames(FrameQueue& queue);

}  // namespace velmorant
