#pragma once

#include <cstdint>

#include "host/HostServices.h"
#include "host/Result.h"
#include "hostlink/LinkParameters.h"
#include "motion/ProcessImage.h"

namespace velmorant {

/// What the status step keeps between cycles.
struct StatusState {
  /// The status value last sent; 0 after a refused send.
  uint8_t lastStatusSent = 0;
  /// Time of the last successful status send [100 ns].
  int64_t lastStatusTime = 0;
};

/// The last step of a cycle: polls `udp` (which delivers the datagrams that arrived since the
/// last cycle, on this thread), then sends the text datagram when `inputs` asks for one and the
/// status datagram as `link` sets it. Clears the text request after the attempt and counts it in
/// `outputs`. Returns the result of its last UDP operation, 0 without one or without `udp`.
/// Real-time safe.
HRESULT RunStatusStep(IUdpProt* udp, ICycleTask* task, const LinkParameters& link,
                      ModuleInputs& inputs, StatusState& state, ModuleOutputs& outputs);

}  // namespace velmorant
