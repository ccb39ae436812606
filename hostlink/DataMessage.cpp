#include "module/VelmorantInterfaceModule.h"

// Set-point frames. Until the frame stream is built, data messages are taken and dropped.

namespace velmorant {

void CVelmorantInterfaceModule::ReceiveDataMessage(const uint8_t*, uint32_t) {}

}  // namespace velmorant
