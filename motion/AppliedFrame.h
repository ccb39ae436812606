#pragma once

#include <cstddef>
#include <cstdint>

#include "host/SharedTypes.h"

namespace velmorant {

/// No frame applied since the module entered OP.
constexpr uint32_t kNoLimitSet = 0xFFFFFFFFu;

/// The frame applied last and the limit set in force for it, read as parameter PID_AppliedFrame:
/// 408 bytes, in this order, little-endian. What a recording needs to show the following error
/// without the capture.
struct AppliedFrame {
  /// Sequence of the frame.
  int32_t sequence;
  /// The limit set in force after the cycle: 0 or 1; kNoLimitSet before the first frame.
  uint32_t limitSet;
  /// The host's target of each axis as the frame carried it [host position unit].
  double targets[kAxisCount];
};

static_assert(sizeof(AppliedFrame) == 408, "the applied frame is 408 bytes");
static_assert(offsetof(AppliedFrame, targets) == 8, "");

}  // namespace velmorant
