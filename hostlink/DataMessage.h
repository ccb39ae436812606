#pragma once

#include <cstdint>

#include "hostlink/FrameRecord.h"
#include "hostlink/WireCodec.h"

namespace velmorant {

/// Reads the header; false when the datagram is shorter than it. Real-time safe.
bool ReadDataMessageHeader(const uint8_t* data, uint32_t length, DataMessageHeader& header);

/// Bytes of one value in `encoding`; 0 for an encoding whose values are not read.
uint32_t ValueWidth(uint8_t encoding);

/// Frames of the message that are decoded: those that lie whole inside the datagram, or all of
/// them in an encoding whose values are not read (no byte of such a frame is read).
uint32_t DecodableFrames(const DataMessageHeader& header, uint32_t length);

/// Decodes the frames into a chain of FrameRecords from the host's memory service, frame 0 first.
/// Stops at the first allocation that fails and returns what was built; null for none.
/// Real-time safe.
FrameRecord* DecodeFrames(const DataMessageHeader& header, const uint8_t* data, uint32_t length);

}  // namespace velmorant
