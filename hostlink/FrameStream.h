#pragma once

#include <cstdint>

#include "hostlink/FrameQueue.h"

namespace velmorant {

/// What one data message did on its way into the queue: what the cycle and the process image
/// take from it.
struct DataMessageReceipt {
  /// False for a datagram too short for a data message header: nothing else below was done.
  bool taken;
  /// The message's limit-set selector: 0 asks for limit set 0, anything else for limit set 1.
  uint8_t limitSetSelect;
  /// The message broke the sequence rule and the queue was emptied before its frames went in.
  bool queueReset;
  /// Frames the message declares (not only those it carried whole).
  int32_t framesInMessage;
  /// Frames held just before the merge, and just after it.
  int32_t queueLengthBeforeInsert;
  int32_t queueLengthAfterInsert;
  /// Frames given up at the queue's bound by the merge.
  int32_t framesDropped;
};

/// Takes in one "!CP_DAT#" datagram: applies the sequence rule against `lastSequence` (emptying
/// the queue when it breaks), decodes the frames and merges them into `queue`. Updates
/// `lastSequence`. Real-time safe.
DataMessageReceipt ReceiveDataMessage(const uint8_t* data, uint32_t length, FrameQueue& queue,
                                      int32_t& lastSequence);

}  // namespace velmorant
