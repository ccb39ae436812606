#include "motion/CycleDriver.h"

#include "motion/BufferLevel.h"

namespace velmorant {

namespace {

constexpr double kSecondsPerNanosecond = 1e-9;

// What the stream passed without applying it goes into its counters: frames the buffer rule
// gave up are skipped frames.
void CountPassed(const PassedFrames& passed, bool asBacklog, ModuleOutputs& outputs,
                 StreamDiagnostics& diagnostics) {
  // Most cycles pass nothing: their counters, process image included, are not touched.
  if ((passed.givenUp | passed.lost | passed.messagesLost) == 0) return;
  outputs.skippedFrameCount += static_cast<uint32_t>(passed.givenUp);
  if (asBacklog) diagnostics.framesDroppedAsBacklog += static_cast<uint32_t>(passed.givenUp);
  diagnostics.framesLost += static_cast<uint32_t>(passed.lost);
  diagnostics.messagesLost += static_cast<uint32_t>(passed.messagesLost);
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
  PassedFrames passed;
  if (SettleCurrent(queue, passed)) diagnostics.framesApplied += 1u;
  CountPassed(passed, false, outputs, diagnostics);
  const int32_t sequence = queue.current->sequence;
  outputs.currentSequence = sequence;
  outputs.sequenceStep = SequenceDistance(sequence, state.appliedSequence);
  state.appliedSequence = sequence;

  if (state.burstCyclesLeft > 0) --state.burstCyclesLeft;
  // Evaluated once per data message, on the first cycle that gets here after it.
  BufferAction action = BufferAction::kNone;
  if (state.framesInMessage != 0) {
    action = EvaluateBufferLevel(state.framesInMessage, outputs.queueLengthBeforeInsert,
                                 state.shortBufferStreak, state.longBufferStreak);
    // A burst after an outage goes at once, down to the band's long edge: draining it a frame
    // per message would keep the axes seconds behind the host.
    const bool inBurst = state.burstCyclesLeft > 0;
    const PassedFrames backlog = GiveUpAfterCurrent(
        queue, StaleBacklog(state.framesInMessage, outputs.queueLengthBeforeInsert, inBurst));
    CountPassed(backlog, true, outputs, diagnostics);
    if (backlog.givenUp > 0) {
      // Only a backlog beyond the allowance opens the window, so a host that stays a little
      // ahead is still steered by the gentle skip alone.
      if (!inBurst ||
          StaleBacklog(state.framesInMessage, outputs.queueLengthBeforeInsert, false) > 0) {
        state.burstCyclesLeft =
            state.framesInMessage > kMinBurstCycles ? state.framesInMessage : kMinBurstCycles;
      }
      // The backlog went down to the long edge already; a skip on top would leave the queue
      // below it.
      if (action == BufferAction::kSkip) action = BufferAction::kNone;
    }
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
    // Intended: the skip passes one sequence number and the advance another, two in one cycle.
    CountPassed(PassNextSequence(queue), false, outputs, diagnostics);
  }
  PassedFrames advance;
  // Intended: without a successor the frame stays current and is applied again next cycle; that
  // counts as starvation, and so does each cycle of a frame that never came.
  if (AdvanceCurrent(queue, advance) != AdvanceResult::kMoved) outputs.starvationCount += 1u;
  CountPassed(advance, false, outputs, diagnostics);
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

FrameStep RunFrameStep(ICycleTask* task, const CycleInputs& inputs, const FrameStepState& carried,
                       const FrameStepOutputs& written) {
  FrameQueue& queue = carried.queue;
  CycleState& state = carried.cycle;
  ModuleOutputs& outputs = written.image;
  StreamDiagnostics& diagnostics = written.diagnostics;
  FrameStep step = {false, true};
  state.appliedRecord = nullptr;
  if (queue.current == nullptr) {
    if (queue.head != nullptr) {
      // Intended: a new stream's first cycle only picks its head and the next one applies it: no
      // statistics and no status step, so no poll. Its positions stand.
      CountPassed(PickFirstFrame(queue), false, outputs, diagnostics);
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
      ApplyCurrentFrame(inputs, dt, carried.startSeeded, queue, state, outputs, diagnostics);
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
