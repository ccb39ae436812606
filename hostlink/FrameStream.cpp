#include "hostlink/FrameStream.h"

#include "hostlink/DataMessage.h"

namespace velmorant {

// Steps in this order: the selector is taken whatever follows, the sequence rule sees the queue
// before this message's frames, and the lengths bracket the merge.
DataMessageReceipt ReceiveDataMessage(const uint8_t* data, uint32_t length, FrameQueue& queue,
                                      int32_t& lastSequence, int32_t& receivedEnd) {
  DataMessageReceipt receipt = {};
  DataMessageHeader header;
  if (!ReadDataMessageHeader(data, length, header)) return receipt;
  receipt.taken = true;
  receipt.framesInMessage = header.frameCount;
  const int32_t end = static_cast<int32_t>(static_cast<uint32_t>(header.sequence) +
                                           static_cast<uint32_t>(header.frameCount));
  const SequenceVerdict verdict =
      JudgeSequence(header.sequence, header.frameCount, lastSequence, receivedEnd);

  if (verdict == SequenceVerdict::kOlder) {
    // An older message's selector and frame count are older news than what the cycle has.
    receipt.late = true;
    FrameRecord* chain = DecodeFrames(header, data, length);
    if (chain != nullptr) receipt.framesFilled = FillGaps(queue, chain, receipt.framesDropped);
    receipt.stale = receipt.framesFilled == 0;
    receipt.queueLengthAfterInsert = CountQueuedFrames(queue);
    if (SequenceDistance(end, receivedEnd) > 0) receivedEnd = end;
    return receipt;
  }

  // Intended: the selector is taken from every newer message, one of 0 frames included.
  receipt.limitSetSelect = header.limitSetSelect;
  if (verdict == SequenceVerdict::kRestart) {
    ClearFrameQueue(queue);
    receipt.queueReset = true;
  }
  lastSequence = header.sequence;
  receivedEnd = end;

  FrameRecord* chain = DecodeFrames(header, data, length);
  receipt.queueLengthBeforeInsert = CountQueuedFrames(queue);
  if (chain != nullptr) receipt.framesDropped = MergeFrames(queue, chain);
  receipt.queueLengthAfterInsert = CountQueuedFrames(queue);
  return receipt;
}

}  // namespace velmorant
