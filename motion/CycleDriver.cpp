#include "motion/CycleDriver.h"

#include "motion/BufferLevel.h"

namespace velmorant {

namespace {

constexpr double kSecondsPerNanosecond = 1e-9;

// Applies the current frame, frees the consumed ones, publishes the statistics and advances
// under the buffer-level rule.
void ApplyCurrentFrame(const CycleInputs& inputs, double dt, bool& startSeeded, FrameQueue& queue,
                       CycleState& state, ModuleOutputs& outputs) {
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
  outputs.queuedFrames = CountQueuedFrames(queue);
  const int32_t sequence = queue.current->sequence;
  outputs.currentSequence = sequence;
  outputs.sequenceStep = static_cast<int32_t>(static_cast<uint32_t>(sequence) -
                                              static_cast<uint32_t>(state.appliedSequence));
  state.appliedSequence = sequence;

  // Evaluated once per data message, on the first cycle that gets here after it.
  BufferAction action = BufferAction::kNone;
  if (state.framesInMessage != 0) {
    action = EvaluateBufferLevel(state.framesInMessage, outputs.queueLengthBeforeInsert,
                                 state.shortBufferStreak, state.longBufferStreak);
    state.framesInMessage = 0;
  }
  if (action == BufferAction::kHold) {
    outputs.heldFrameCount += 1u;
    return;
  }
  if (action == BufferAction::kSkip && queue.current->next != nullptr) {
    outputs.skippedFrameCount += 1u;
    // Intended: the skip moves one frame and the advance below another, two in one cycle.
    queue.current = queue.current->next;
  }
  if (queue.current->next != nullptr) {
    queue.current = queue.current->next;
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
                       FrameQueue& queue, CycleState& state, ModuleOutputs& outputs) {
  FrameStep step = {false, true};
  if (queue.current == nullptr) {
    if (queue.head != nullptr) {
      // Intended: a new stream's first cycle only picks its head and the next one applies it: no
      // statistics and no status step, so no poll. Its positions stand.
      queue.current = queue.head;
      HoldPositions(inputs, state, outputs);
      step.pickedFirstFrame = true;
      return step;
    }
    // Intended: an empty queue counts starvation every cycle and still refreshes hostData below.
    outputs.starvationCount += 1u;
  }
  CopyHostData(inputs.hostDataBlocks, outputs);
  if (queue.current == nullptr) {
    HoldPositions(inputs, state, outputs);
    return step;
  }
  double dt = 0.0;
  step.cycleTimeUsable = ReadCycleTime(task, dt);
  if (step.cycleTimeUsable) {
    state.lastCycleTime = dt;
    ApplyCurrentFrame(inputs, dt, startSeeded, queue, state, outputs);
  }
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
