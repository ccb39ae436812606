#include "hostlink/FrameQueue.h"
#include "module/VelmorantInterfaceModule.h"
#include "motion/BufferLevel.h"
#include "motion/DerivativeStage.h"

namespace velmorant {

namespace {

constexpr double kSecondsPerNanosecond = 1e-9;

}  // namespace

// The order matters: frames are applied and freed before the status step polls, because the
// datagrams that poll delivers change the queue that this cycle has just walked.
HRESULT CVelmorantInterfaceModule::RunCycle(ICycleTask* task) {
  if (parametersReceived == 1) {
    FrameQueue& queue = frameQueue;
    if (queue.current == nullptr) {
      if (queue.head != nullptr) {
        // A new stream: this cycle only picks its first frame, the next one applies it.
        queue.current = queue.head;
        return S_OK;
      }
      moduleOutputs.starvationCount += 1u;
    }
    CopyHostData(hostDataBlocks, moduleOutputs);
    if (queue.current != nullptr) {
      double dt = 0.0;
      if (ReadCycleTime(task, dt)) ApplyCurrentFrame(dt);
    }
  }
  return RunStatusStep(task);
}

bool CVelmorantInterfaceModule::ReadCycleTime(ICycleTask* task, double& dt) {
  // A failed or zero cycle time applies no frame: every later step divides by dt.
  uint32_t cycleTimeNs = 0;
  if (task == nullptr || Failed(task->QueryCycleTime(&cycleTimeNs)) || cycleTimeNs == 0) {
    return false;
  }
  dt = cycleTimeNs * kSecondsPerNanosecond;
  return true;
}

void CVelmorantInterfaceModule::ApplyCurrentFrame(double dt) {
  FrameQueue& queue = frameQueue;
  if (moduleInputs.bypassShaping != 0) {
    RunDerivativeStage(queue.current->values, dt, lastPosition, lastVelocity, moduleOutputs);
  } else {
    ShapeAxes(*queue.current, dt);
  }

  FreeConsumedFrames(queue);
  moduleOutputs.queuedFrames = CountQueuedFrames(queue);
  const int32_t sequence = queue.current->sequence;
  moduleOutputs.currentSequence = sequence;
  moduleOutputs.sequenceStep = static_cast<int32_t>(static_cast<uint32_t>(sequence) -
                                                    static_cast<uint32_t>(appliedSequence));
  appliedSequence = sequence;

  // Evaluated once per data message, on the first cycle that gets here after it.
  BufferAction action = BufferAction::kNone;
  if (framesInMessage != 0) {
    action = EvaluateBufferLevel(framesInMessage, moduleOutputs.queueLengthBeforeInsert,
                                 shortBufferStreak, longBufferStreak);
    framesInMessage = 0;
  }
  if (action == BufferAction::kHold) {
    moduleOutputs.heldFrameCount += 1u;
    return;
  }
  if (action == BufferAction::kSkip && queue.current->next != nullptr) {
    moduleOutputs.skippedFrameCount += 1u;
    queue.current = queue.current->next;
  }
  if (queue.current->next != nullptr) {
    queue.current = queue.current->next;
  } else {
    moduleOutputs.starvationCount += 1u;
  }
}

}  // namespace velmorant
