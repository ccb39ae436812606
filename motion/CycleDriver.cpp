#include "motion/CycleDriver.h"

#include "motion/BufferLevel.h"

namespace velmorant {

namespace {

constexpr double kSecondsPerNanosecond = 1e-9;

// Moves `current` to its successor, counting the frames between them that never arrived;
// `givenUp` of those between were held and given up, not lost.
void StepToSuccessor(FrameQueue& queue, const CycleState& state, int32_t givenUp,
                     StreamDiagnostics& diagnostics) {
  FrameRecord* next = queue.current->next;
  const int32_t lost = SequenceDistance(next->sequence, queue.current->sequence) - 1 - givenUp;
  if (lost > 0) {
    diagnostics.framesLost += static_cast<uint32_t>(lost);
    const int32_t perMessage = state.messageFrameCount > 0 ? state.messageFrameCount : 1;
    diagnostics.messagesLost += static_cast<uint32_t>((lost + perMessage - 1) / perMessage);
  }
  queue.current = next;
}

// Applies the current frame, frees the consumed ones, publishes the statistics and advances
// under the buffer-level rule.
void ApplyCurrentFrame(const CycleInputs& inputs, double dt, bool& startSeeded, FrameQueue& queue,
                       CycleState& state, ModuleOutputs& outputs, StreamDiagnostics& diagnostics) {
  state.appliedRecord = queue.current;
  if (inputs.image.bypassShaping != 0) {
    RunDerivativeStage(queue.current->values, dt, state.derivative.lastPosition,
                       state.derivative.lastVelocity, outputs);
  } else {
    ShapeAxes(queue.current->values, inputs.limitSet1, inputs.limitSet0, inputs.image, dt,
              startSeeded, state.shaping);
    RunDerivativeStage(state.shaping.setpointPosition, dt, state.derivative.lastPosition,
                       state.derivative.lastVelocity, outputs);
  }

  FreeConsumedFrames(queue);
  const int32_t sequence = queue.current->sequence;
  outputs.currentSequence = sequence;
  outputs.sequenceStep = SequenceDistance(sequence, state.appliedSequence);
  state.appliedSequence = sequence;

  if (state.burstCyclesLeft > 0) --state.burstCyclesLeft;
  // Evaluated once per data message, on the first cycle that gets here after it.
  BufferAction action = BufferAction::kNone;
  int32_t givenUp = 0;
  if (state.framesInMessage != 0) {
    action = EvaluateBufferLevel(state.framesInMessage, outputs.queueLengthBeforeInsert,
                                 state.shortBufferStreak, state.longBufferStreak);
    // A burst after an outage goes at once, down to the band's long edge: draining it a frame
    // per message would keep the axes seconds behind the host.
    const bool inBurst = state.burstCyclesLeft > 0;
    givenUp = DropFramesAfterCurrent(
        queue, StaleBacklog(state.framesInMessage, outputs.queueLengthBeforeInsert, inBurst));
    // Only a backlog beyond the allowance opens the window, so a host that stays a little ahead
    // is still steered by the gentle skip alone.
    if (givenUp > 0 &&
        (!inBurst || StaleBacklog(state.framesInMessage, outputs.queueLengthBeforeInsert, false) > 0)) {
      state.burstCyclesLeft =
          state.framesInMessage > kMinBurstCycles ? state.framesInMessage : kMinBurstCycles;
    }
    // Frames the rule gives up are skipped frames, whichever way it gives them up.
    outputs.skippedFrameCount += static_cast<uint32_t>(givenUp);
    diagnostics.framesDroppedAsBacklog += static_cast<uint32_t>(givenUp);
    state.messageFrameCount = state.framesInMessage;
    state.framesInMessage = 0;
  }
  if (action == BufferAction::kHold) {
    outputs.heldFrameCount += 1u;
    return;
  }
  // A skip to the last frame held is no skip: that frame is applied next cycle, as the advance
  // would have done. Only a skip that the advance moves on from leaves a frame never applied.
  if (action == BufferAction::kSkip && queue.current->next != nullptr &&
      queue.current->next->next != nullptr) {
    outputs.skippedFrameCount += 1u;
    // Intended: the skip moves one frame and the advance below another, two in one cycle.
    StepToSuccessor(queue, state, givenUp, diagnostics);
    givenUp = 0;
  }
  if (queue.current->next != nullptr) {
    StepToSuccessor(queue, state, givenUp, diagnostics);
  } else {
    // Intended: without a successor the frame stays current and is applied again next cycle; that
    // counts as starvation.
    outputs.starvationCount += 1u;
  }
}

// A cycle that applies no frame: the positions stand, and the velocities and accelerations say
// so, as the derivative stage sees a position that does not move over the last cycle time. Such a
// cycle asks the task for nothing. Before any frame of this OP period the velocities are 0 and any
// cycle time gives the same. The shaping starts again from rest, as the outputs have shown it.
void HoldPositions(const CycleInputs& inputs, CycleState& state, ModuleOutputs& outputs) {
  DerivativeState& derivative = state.derivative;
  const double dt = state.lastCycleTime > 0.0 ? state.lastCycleTime : 1.0;
  RunDerivativeStage(derivative.lastPosition, dt, derivative.lastPosition, derivative.lastVelocity,
                     outputs);
  if (inputs.image.bypassShaping == 0) {
    for (double& velocity : state.shaping.setpointVelocity) velocity = 0.0;
  }
}

}  // namespace

FrameStep RunFrameStep(ICycleTask* task, const CycleInputs& inputs, bool& startSeeded,
                       FrameQueue& queue, CycleState& state, ModuleOutputs& outputs,
                       StreamDiagnostics& diagnostics) {
  FrameStep step = {false, true};
  state.appliedRecord = nullptr;
  if (queue.current == nullptr) {
    if (queue.head != nullptr) {
      // Intended: a new stream's first cycle only picks its head and the next one applies it: no
      // statistics and no status step, so no poll. Its positions stand.
      queue.current = queue.head;
      HoldPositions(inputs, state, outputs);
      step.pickedFirstFrame = true;
      outputs.queuedFrames = CountQueuedFrames(queue);
      return step;
    }
    // Intended: an empty queue counts starvation every cycle and still refreshes hostData below.
    outputs.starvationCount += 1u;
  }
  CopyHostData(inputs.hostDataBlocks, outputs);
  if (queue.current == nullptr) {
    HoldPositions(inputs, state, outputs);
  } else {
    double dt = 0.0;
    step.cycleTimeUsable = ReadCycleTime(task, dt);
    if (step.cycleTimeUsable) {
      state.lastCycleTime = dt;
      ApplyCurrentFrame(inputs, dt, startSeeded, queue, state, outputs, diagnostics);
    }
  }
  outputs.queuedFrames = CountQueuedFrames(queue);
  return step;
}

bool ReadCycleTime(ICycleTask* task, double& dt) {
  // A failed or zero cycle time applies no frame: every later step divides by dt.
  uint32_t cycleTimeNs = 0;
  if (task == nullptr || Failed(task->QueryCycleTime(&cycleTimeNs)) || cycleTimeNs == 0) {
    return false;
  }
  dt = cycleTimeNs * kSecondsPerNanosecond;
  return true;
}

}  // namespace velmorant
