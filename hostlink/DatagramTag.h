#pragma once

#include <cstdint>

#include "hostlink/WireFormat.h"

namespace velmorant {

/// The kind named by the first 8 bytes, compared byte for byte; kUnknown when shorter. Real-time
/// safe.
DatagramKind ClassifyDatagram(const uint8_t* data, uint32_t length);

}  // namespace velmorant
