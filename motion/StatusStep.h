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

/// A destination of the send step.
struct Destination {
  Ipv4Address address;
  uint16_t port;
};

/// What the send step needs of the link: where the text and the status go, how often the status
/// repeats [ms] (negative: off, 0: only on change), and the port both leave from.
struct StatusLink {
  Destination message;
  Destination status;
  int16_t statusRepeatMs;
  uint16_t localPort;
};

/// The destinations of `link`, sent from `localPort`. Real-time safe.
StatusLink MakeStatusLink(const LinkParameters& link, uint16_t localPort);

/// The last step of a cycle: sends the text datagram when `inputs` asks for one and the status
/// datagram as `link` sets it. Clears the text request after the attempt and counts it in
/// `outputs`. Returns the result of its last send, or `result` (the poll's) when it sent
/// nothing. Real-time safe.
HRESULT RunSendStep(IUdpProt& udp, ICycleTask* task, const StatusLink& link, ModuleInputs& inputs,
                    StatusState& state, ModuleOutputs& outputs, HRESULT result);

}  // namespace velmorant
