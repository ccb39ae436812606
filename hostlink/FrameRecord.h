#pragma once

#include <cstdint>

#include "host/SharedTypes.h"

namespace velmorant {

/// Values of a frame beyond the first kAxisCount that a record keeps.
constexpr int kExtraValueCount = 25;

/// One decoded set-point frame: a target per axis for one cycle.
struct FrameRecord {
  int32_t sequence;
  /// The message's value encoding; kept for reference only.
  uint8_t encoding;
  /// Target position of axis k.
  double values[kAxisCount];
  double extraValues[kExtraValueCount];
  /// The following frame of the queue, ascending by sequence; null at the end.
  FrameRecord* next;
};

}  // namespace velmorant
