#pragma once

#include <cstdint>

namespace velmorant {

/// What the buffer-level rule asks of the cycle's advance.
enum class BufferAction {
  kNone,  ///< advance as usual
  kHold,  ///< apply the current frame once more
  kSkip,  ///< move one frame further before the advance
};

/// Queue short: a message brought more than this many frames beyond those held before it.
constexpr int32_t kShortBufferMargin = 15;
/// Queue long: a message brought fewer than this many frames beyond those held before it.
constexpr int32_t kLongBufferMargin = 5;
/// Consecutive evaluations in the same state before the rule acts, on every one after that.
constexpr int32_t kBufferStreakLimit = 100;

/// Frames beyond the long side's edge that a message may find held before they count as a stale
/// backlog (after an outage that delivered its messages in a burst): twice the message's frames,
/// and never fewer than this.
constexpr int32_t kMinBacklogAllowance = 20;
/// A burst lands over a few cycles however short its messages: the window in which later messages
/// count as its rest is a message period, and never fewer cycles than this.
constexpr int32_t kMinBurstCycles = 5;

/// Evaluates the rule once for the latest data message: `framesInMessage` frames that found
/// `queueLengthBeforeInsert` held. Updates both streaks; a skip is asked for whatever follows the
/// current frame, the cycle checks that. Real-time safe.
BufferAction EvaluateBufferLevel(int32_t framesInMessage, int32_t queueLengthBeforeInsert,
                                 int32_t& shortBufferStreak, int32_t& longBufferStreak);

/// The frames to give up at once when the latest data message, of `framesInMessage` frames, found
/// `queueLengthBeforeInsert` held: a backlog beyond the allowance goes back to the long side's
/// edge; 0 for anything the gentle one-frame skip can steer. `inBurst`: a stale backlog was given
/// up less than a message period ago, so this message is the rest of the same burst and anything
/// beyond the edge goes. Real-time safe.
int32_t StaleBacklog(int32_t framesInMessage, int32_t queueLengthBeforeInsert, bool inBurst);

}  // namespace velmorant
