#include "hostlink/FrameStream.h"

#include "hostlink/DataMessage.h"

namespace velmorant {

// Steps in this order: the selector is taken whatever follows, the sequence rule sees the queue
// before this message's frames, and the lengths bracket the merge.
DataMessageReceipt ReceiveDataMessage(const uint8_t* data, uint32_t length, FrameQueue& queue,
                                      int32_t& lastSequence) {
  DataMessageReceipt receipt = {};
  DataMessageHeader header;
  if (!ReadDataMessageHeader(data, length, header)) return receipt;
  receipt.taken = true;
  // Intended: the selector is taken from every message, one of 0 frames included, before the
  // sequence rule.
  receipt.limitSetSelect = header.limitSetSelect;

  if (BreaksSequence(header.sequence, lastSequence, header.frameCount)) {
    ClearFrameQueue(queue);
    receipt.queueReset = true;
  }
  lastSequence = header.sequence;
  receipt.framesInMessage = header.frameCount;

  FrameRecord* chain = DecodeFrames(header, data, length);
  receipt.queueLengthBeforeInsert = CountQueuedFrames(queue);
  if (chain != nullptr) receipt.framesDropped = MergeFrames(queue, chain);
  receipt.queueLengthAfterInsert = CountQueuedFrames(queue);
  return receipt;
}

}  // namespace velmorant
