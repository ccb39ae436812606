#include "module/VelmorantInterfaceModule.h"

#include "hostlink/DataMessage.h"
#include "hostlink/DatagramTag.h"
#include "hostlink/FrameStream.h"
#include "hostlink/ParameterMessage.h"

// The real-time thread's two ways in: the cycle, and the datagrams that the cycle's own poll
// delivers. Both only hand the module's state to the steps of hostlink/ and motion/.

namespace velmorant {

namespace {

static_assert(CVelmorantInterfaceModule::kReceiveWorkPerPoll >=
                  CVelmorantInterfaceModule::kDatagramWork + static_cast<int32_t>(kMaxWireFrames),
              "the first datagram of a poll always fits");

int32_t ReceiveWork(DatagramKind kind, const uint8_t* bytes, uint32_t length) {
  DataMessageHeader header;
  if (kind == DatagramKind::kData && ReadDataMessageHeader(bytes, length, header)) {
    return CVelmorantInterfaceModule::kDatagramWork + header.frameCount;
  }
  return CVelmorantInterfaceModule::kDatagramWork;
}

}  // namespace

// A cycle applies its frame, takes in what arrived, and sends, in that order: the datagrams a
// poll hands over change the queue that the frame step has just walked, so they come after it.
HRESULT CVelmorantInterfaceModule::RunCycle(ICycleTask* task) {
  if (!ApplyFrame(task)) return S_OK;
  const HRESULT received = ReceiveDatagrams();
  return SendDatagrams(task, received);
}

bool CVelmorantInterfaceModule::ApplyFrame(ICycleTask* task) {
  if (parametersReceived != 1) {
    // Frames wait for the first limits; the count still says what is held.
    moduleOutputs.queuedFrames = CountQueuedFrames(frameQueue);
    return true;
  }
  const FrameStep step = RunFrameStep(task, cycleInputs, frameStepState, frameStepOutputs);
  if (cycle.appliedRecord != nullptr && appliedFrameWanted.load(std::memory_order_relaxed)) {
    KeepAppliedFrame(*cycle.appliedRecord);
  }
  // Said once when it starts and once when it ends, not every cycle.
  if (step.cycleTimeUsable == cycleTimeMissing) {
    cycleTimeMissing = !step.cycleTimeUsable;
    trace.Log(kTraceWarning, cycleTimeMissing
                                 ? "CVelmorantInterfaceModule::RunCycle() <<< no usable cycle time "
                                   "from the task: no frame is applied"
                                 : "CVelmorantInterfaceModule::RunCycle() <<< the task's cycle "
                                   "time is usable again");
  }
  // Intended: the cycle that picks a new stream's first frame neither receives nor sends.
  if (step.pickedFirstFrame) {
    UpdateFramesBehind();
    return false;
  }
  return true;
}

HRESULT CVelmorantInterfaceModule::ReceiveDatagrams() {
  HRESULT result = S_OK;
  if (udpProt != nullptr) {
    receiveWorkLeft = kReceiveWorkPerPoll;
    polling = true;
    result = udpProt->PollReceived();
    polling = false;
  }
  // After the poll, so that the figure counts this cycle's datagrams too.
  if (parametersReceived == 1) UpdateFramesBehind();
  return result;
}

HRESULT CVelmorantInterfaceModule::SendDatagrams(ICycleTask* task, HRESULT received) {
  if (udpProt == nullptr) return received;
  // Sends leave from the port the receiver listens on: a new port takes effect at the next entry
  // into OP, for both. The destinations are read every cycle.
  const StatusLink link = MakeStatusLink(linkParameters.Load(), registeredUdpPort);
  return RunSendStep(*udpProt, task, link, moduleInputs, status, moduleOutputs, received);
}

void CVelmorantInterfaceModule::UpdateFramesBehind() {
  // receivedEnd is one past the newest frame received.
  const int32_t newest = SequenceAfter(receiveMarks.stream.receivedEnd, -1);
  streamDiagnostics.framesBehind =
      frameQueue.current != nullptr ? SequenceDistance(newest, moduleOutputs.currentSequence) : 0;
}

void CVelmorantInterfaceModule::CountPassedByReceive(const PassedFrames& passed) {
  streamDiagnostics.framesLost += static_cast<uint32_t>(passed.lost);
  streamDiagnostics.messagesLost += static_cast<uint32_t>(passed.messagesLost);
}

void CVelmorantInterfaceModule::KeepAppliedFrame(const FrameRecord& record) {
  appliedFrame.sequence = record.sequence;
  appliedFrame.limitSet = cycle.shaping.limitSetActive;
  for (int i = 0; i < kAxisCount; ++i) appliedFrame.targets[i] = record.values[i];
}

HRESULT CVelmorantInterfaceModule::OnDatagram(Ipv4Address, uint16_t, uint16_t, uint32_t length,
                                              const void* data) {
  const uint8_t* bytes = static_cast<const uint8_t*>(data);
  const DatagramKind kind = ClassifyDatagram(bytes, length);
  if (polling && udpKeepsPutOff) {
    // A poll does bounded work whatever arrives: the rest waits in the host's inbox.
    const int32_t work = ReceiveWork(kind, bytes, length);
    if (work > receiveWorkLeft) return S_FALSE;
    receiveWorkLeft -= work;
  }
  switch (kind) {
    case DatagramKind::kUnknown:
      break;
    case DatagramKind::kData: {
      const DataMessageReceipt receipt =
          ReceiveDataMessage(bytes, length, frameQueue, receiveMarks);
      if (!receipt.taken) break;
      streamDiagnostics.framesDroppedAtBound +=
          static_cast<uint32_t>(receipt.droppedAtBound.givenUp);
      CountPassedByReceive(receipt.droppedAtBound);
      streamDiagnostics.framesDroppedAtRestart +=
          static_cast<uint32_t>(receipt.framesDroppedAtRestart);
      if (receipt.stale) {
        // Intended: a message that brought nothing is dropped and changes nothing else.
        streamDiagnostics.staleMessagesDropped += 1u;
        break;
      }
      // Whatever the message did, this says what the queue holds after it.
      moduleOutputs.queueLengthAfterInsert = receipt.queueLengthAfterInsert;
      if (receipt.late) {
        streamDiagnostics.gapFramesFilled += static_cast<uint32_t>(receipt.framesFilled);
        break;
      }
      cycle.shaping.limitSetRequest = receipt.limitSetSelect;
      if (receipt.queueReset) {
        moduleOutputs.queueResetCount += 1u;
        streamDiagnostics.restarts += 1u;
      }
      cycle.framesInMessage = receipt.framesInMessage;
      moduleOutputs.queueLengthBeforeInsert = receipt.queueLengthBeforeInsert;
      break;
    }
    case DatagramKind::kParameters:
    case DatagramKind::kParameters2:
    case DatagramKind::kParameters3: {
      const ParameterMessageResult result =
          ApplyParameterMessage(kind, bytes, length, limitSet1, limitSet0, hostDataBlocks);
      if (result.recordsRefused != 0) {
        trace.Log(kTraceWarning,
                  "CVelmorantInterfaceModule::OnDatagram() <<< %u axis records refused: a value "
                  "is not a finite number",
                  result.recordsRefused);
      }
      // Frames that waited for the first limits are played from the newest message on: the
      // axes start at most one message behind the host, not as far as it streamed ahead.
      if (parametersReceived == 0) {
        const PassedFrames backlog = GiveUpBefore(frameQueue, receiveMarks.stream.lastSequence);
        moduleOutputs.skippedFrameCount += static_cast<uint32_t>(backlog.givenUp);
        streamDiagnostics.framesDroppedAsBacklog += static_cast<uint32_t>(backlog.givenUp);
        CountPassedByReceive(backlog);
        // The level the latest message found is gone with the backlog: the next message is the
        // first the buffer rule judges.
        if (backlog.givenUp > 0) cycle.framesInMessage = 0;
      }
      // Intended: every parameter message counts, also one without a whole record; the flag is
      // never cleared.
      parametersReceived = 1;
      break;
    }
  }
  return S_OK;
}

}  // namespace velmorant
