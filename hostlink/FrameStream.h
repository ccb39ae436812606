#pragma once

#include <cstdint>

#include "hostlink/FrameQueue.h"

namespace velmorant {

/// What one data message did on its way into the queue: what the cycle and the process image
/// take from it.
struct DataMessageReceipt {
  /// False for a datagram too short for a data message header: nothing else below was done.
  bool taken;
  /// The message started at or before the newest one (a duplicate or a late copy): only its
  /// missing frames went in; of the lengths only the one after the merge is set.
  bool late;
  /// A late message that brought no frame the queue could still use: it changed nothing.
  bool stale;
  /// The message's limit-set selector: 0 asks for limit set 0, anything else for limit set 1.
  uint8_t limitSetSelect;
  /// The message restarted the stream and the queue was emptied before its frames went in.
  bool queueReset;
  /// Frames the message declares (not only those it carried whole).
  int32_t framesInMessage;
  /// Frames held just before the merge, and just after it.
  int32_t queueLengthBeforeInsert;
  int32_t queueLengthAfterInsert;
  /// Frames of a late message that filled gaps ahead of the current frame.
  int32_t framesFilled;
  /// Frames given up at the queue's bound.
  int32_t framesDropped;
};

/// Takes in one "!CP_DAT#" datagram. A newer message is merged: frames it replaces or follows,
/// and gaps from frames lost in the network stay for the cycle to step over. A late one only
/// fills gaps ahead of the current frame. A restart (far from the stream, or no frames) empties
/// the queue first. Updates `lastSequence` (the newest message's first frame) and `receivedEnd`
/// (the sequence after the newest frame received). Real-time safe.
DataMessageReceipt ReceiveDataMessage(const uint8_t* data, uint32_t length, FrameQueue& queue,
                                      int32_t& lastSequence, int32_t& receivedEnd);

}  // namespace velmorant
