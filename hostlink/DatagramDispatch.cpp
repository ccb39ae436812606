/*
 * Routes a received datagram by its tag: data messages go to the frame intake, the three parameter
 * kinds share one handler, and unknown ones are ignored. The caller gets S_OK in every case.
 */
#include "hostlink/DatagramTag.h"
#include "hostlink/ParameterMessage.h"
#include "module/VelmorantInterfaceModule.h"

namespace velmorant {

HRESULT CVelmorantInterfaceModule::OnDatagram(Ipv4Address, uint16_t, uint16_t, uint32_t length,
                                              const void* data) {
  const uint8_t* bytes = static_cast<const uint8_t*>(data);
  const DatagramKind kind = ClassifyDatagram(bytes, length);
  switch (kind) {
    case DatagramKind::kUnknown:
      break;
    case DatagramKind::kData:
      ReceiveDataMessage(bytes, length);
      break;
    case DatagramKind::kParameters:
    case DatagramKind::kParameters2:
    case DatagramKind::kParameters3:
      ApplyParameterMessage(kind, bytes, length, limitSet1, limitSet0, hostDataBlocks);
      // Raised only after the call that is handed both limit sets and the host data blocks.
      parametersReceived = 1;
      break;
  }
  return S_OK;
}

}  // namespace velmorant
