#pragma once

#include <cstdint>

#include "hostlink/FrameRecord.h"
#include "hostlink/WireCodec.h"

namespace velmorant {

/// Decodes the frames into a chain of FrameRecords from the host's memory service, frame 0 first.
/// Stops at the first allocation that fails and returns what was built; null for none.
/// Real-time safe.
FrameRecord* DecodeFrames(const DataMessageHeader& header, const uint8_t* data, uint32_t length);

}  // namespace velmorant
