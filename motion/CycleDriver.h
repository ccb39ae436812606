#pragma once

#include <cstdint>

#include "host/HostServices.h"
#include "host/SharedTypes.h"
#include "hostlink/AxisLimits.h"
#include "hostlink/FrameQueue.h"
#include "hostlink/StreamDiagnostics.h"
#include "motion/AxisShaping.h"
#include "motion/DerivativeStage.h"
#include "motion/ProcessImage.h"

namespace velmorant {

/// What the cycle reads and never changes: the limits and host data that parameter messages
/// set, and the process image's inputs.
struct CycleInputs {
  const AxisLimits (&limitSet1)[kAxisCount];
  const AxisLimits (&limitSet0)[kAxisCount];
  const HostDataBlock (&hostDataBlocks)[2];
  const ModuleInputs& image;
};

/// What the cycle carries from one call to the next besides the queue.
struct CycleState {
  /// Sequence of the frame applied in the previous processed cycle.
  int32_t appliedSequence = 0;
  /// Frame count of the latest data message, until the buffer-level rule has evaluated it; 0
  /// after that.
  int32_t framesInMessage = 0;
  int32_t shortBufferStreak = 0;
  int32_t longBufferStreak = 0;
  /// Cycles left in which a message is taken as the rest of a burst whose stale backlog was given
  /// up: one message period (at least `kMinBurstCycles`) from the last backlog beyond the
  /// allowance.
  int32_t burstCyclesLeft = 0;
  /// Cycle time of the last cycle that applied a frame [s]; 0 before the first.
  double lastCycleTime = 0.0;
  /// The frame the latest RunFrameStep applied; null when it applied none. Valid until the queue
  /// next changes.
  const FrameRecord* appliedRecord = nullptr;
  ShapingState shaping;
  DerivativeState derivative;
};

/// What the frame step changes and carries to the next cycle: the queue, the cycle's own state
/// and the start seed that every instance of the driver shares.
struct FrameStepState {
  FrameQueue& queue;
  CycleState& cycle;
  bool& startSeeded;
};

/// What the frame step writes for the host: the process image's outputs and the stream
/// diagnostics.
struct FrameStepOutputs {
  ModuleOutputs& image;
  StreamDiagnostics& diagnostics;
};

/// What the frame part of a cycle did.
struct FrameStep {
  /// A new stream's first frame was made current; the rest of the cycle does not follow.
  bool pickedFirstFrame;
  /// The task gave a usable cycle time, or was not asked (no frame to apply); without one no
  /// frame is applied and the outputs stand as they are.
  bool cycleTimeUsable;
};

/// The frame part of one cycle, once a parameter message has arrived: makes a new stream's head
/// current, or copies the host data and, with a usable cycle time from `task`, applies the
/// current frame (shaped or passed through), frees the consumed frames, publishes the queue
/// statistics and advances under the buffer-level rule, giving up a stale backlog at once and
/// stepping over frames that never arrived (counted in `diagnostics`). A cycle that applies no
/// frame holds the positions, and its velocities and accelerations describe positions that stand
/// still. `queuedFrames` says what the queue holds after every call. Real-time safe.
FrameStep RunFrameStep(ICycleTask* task, const CycleInputs& inputs, const FrameStepState& state,
                       const FrameStepOutputs& outputs);

/// The cycle time of `task` [s]; false when the task cannot give a usable one. Real-time safe.
bool ReadCycleTime(ICycleTask* task, double& dt);

}  // namespace velmorant
