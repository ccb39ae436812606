#include "hostlink/FrameStream.h"

#include "hostlink/DataMessage.h"

namespace velmorant {

// Steps in this order: the selector is taken whatever follows, the sequence rule sees the queue
// before this message's frames, and the lengths bracket the merge.
DataMessageReceipt ReceiveDataMessage(const uint8_t* data, uint32_t length, FrameQueue& queue,
                                      ReceiveMarks& marks) {
  DataMessageReceipt receipt = {};
  DataMessageHeader header;
  if (!ReadDataMessageHeader(data, length, header)) return receipt;
  receipt.taken = true;
  receipt.framesInMessage = header.frameCount;
  const int32_t end = SequenceAfter(header.sequence, header.frameCount);
  const SequenceVerdict verdict =
      JudgeSequence(header.sequence, header.frameCount, marks.stream, marks.left);

  if (verdict == SequenceVerdict::kStale) {
    receipt.late = true;
    receipt.stale = true;
    return receipt;
  }
  if (verdict == SequenceVerdict::kOlder) {
    // An older message's selector and frame count are older news than what the cycle has.
    receipt.late = true;
    // Copies of what is held are the common flood: judged without decoding a frame.
    if (HeldOrPassed(queue, header.sequence, header.frameCount)) {
      receipt.stale = true;
      return receipt;
    }
    FrameRecord* chain = DecodeFrames(header, data, length);
    const LateFrames late = FillLate(queue, chain, receipt.droppedAtBound);
    receipt.framesFilled = late.filled;
    receipt.stale = late.filled + late.extended == 0;
    if (receipt.stale) return receipt;
    receipt.queueLengthAfterInsert = CountQueuedFrames(queue);
    if (SequenceDistance(end, marks.stream.receivedEnd) > 0) marks.stream.receivedEnd = end;
    return receipt;
  }

  FrameRecord* chain = DecodeFrames(header, data, length);
  if (verdict == SequenceVerdict::kRestart) {
    marks.left.known = true;
    marks.left.marks = marks.stream;
    receipt.framesDroppedAtRestart = ClearFrameQueue(queue);
    receipt.queueReset = true;
  }
  const int32_t before = CountQueuedFrames(queue);
  if (chain != nullptr && MergeNewer(queue, chain, receipt.droppedAtBound) == 0) {
    // Every frame it carries the stream has passed: as a late copy, it changes nothing.
    receipt.late = true;
    receipt.stale = true;
    return receipt;
  }
  // Intended: the selector is taken from every newer message, one of 0 frames included.
  receipt.limitSetSelect = header.limitSetSelect;
  marks.stream.lastSequence = header.sequence;
  marks.stream.receivedEnd = end;
  receipt.queueLengthBeforeInsert = before;
  receipt.queueLengthAfterInsert = CountQueuedFrames(queue);
  return receipt;
}

}  // namespace velmorant
