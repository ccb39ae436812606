#include "module/VelmorantInterfaceModule.h"

namespace velmorant {

// Polling delivers the datagrams that arrived since the last cycle, on this thread, so the
// receive path never overlaps the cycle.
HRESULT CVelmorantInterfaceModule::RunStatusStep(ICycleTask*) {
  if (udpProt == nullptr) return S_OK;
  return udpProt->PollReceived();
}

}  // namespace velmorant
