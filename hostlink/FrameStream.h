#pragma once

#include <cstdint>

#include "hostlink/FrameQueue.h"
#include "hostlink/SequenceRule.h"

namespace velmorant {

/// What one data message did on its way into the queue: what the cycle and the process image
/// take from it.
struct DataMessageReceipt {
  /// False for a datagram too short for a data message header: nothing else below was done.
  bool taken;
  /// The message started at or before the newest one (a duplicate or a late copy): only its
  /// missing frames went in; of the lengths only the one after the merge is set.
  bool late;
  /// The message brought nothing the queue could still use: it changed nothing, no length is set.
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
  /// Frames of a late message that filled gaps between held frames ahead of the current frame.
  int32_t framesFilled;
  /// Frames given up at the queue's bound, and the numbers the bound passed without a frame.
  PassedFrames droppedAtBound;
  /// Frames held and not yet applied that a restart gave up.
  int32_t framesDroppedAtRestart;
};

/// The stream's marks as the receive path keeps them.
struct ReceiveMarks {
  StreamMarks stream;
  LeftStream left;
};

/// Takes in one "!CP_DAT#" datagram. A newer message is merged: frames it replaces or follows,
/// and gaps from frames lost in the network stay for the cycle to pass. A late one only fills
/// what is missing ahead of the stream. A restart (far from the stream, or no frames) empties
/// the queue first and remembers the stream it left; a late copy of that stream, or of an empty
/// message, changes nothing. Updates `marks`. Real-time safe.
DataMessageReceipt ReceiveDataMessage(const uint8_t* data, uint32_t length, FrameQueue& queue,
                                      ReceiveMarks& marks);

}  // namespace velmorant
