#pragma once

#include <cstddef>
#include <cstdint>

#include "host/SharedTypes.h"

namespace velmorant {

/// Values of a frame beyond the first kAxisCount that a record keeps.
constexpr int kExtraValueCount = 25;

/// One decoded set-point frame: a target per axis for one cycle.
// `next` leads so that `values` starts 16 bytes into the block, where the cycle's paired loads
// never straddle a cache line.
struct FrameRecord {
  /// The following frame of the queue, ascending by sequence; null at the end.
  FrameRecord* next;
  int32_t sequence;
  /// The message's value encoding; kept for reference only.
  uint8_t encoding;
  /// Frames the message that brought this frame declares (1 to 255): what a gap before it is
  /// counted in as messages.
  uint8_t messageFrames;
  /// Target position of axis k.
  double values[kAxisCount];
  double extraValues[kExtraValueCount];
};

static_assert(offsetof(FrameRecord, values) % 16 == 0, "values start on a 16-byte boundary");

}  // namespace velmorant
