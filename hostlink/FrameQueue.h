#pragma once

#include "hostlink/FrameRecord.h"

namespace velmorant {

/// The module's frames, a singly linked list ascending by sequence, and the frame the cycle
/// applies.
struct FrameQueue {
  /// First (oldest) frame held; null when empty.
  FrameRecord* head = nullptr;
  /// Frame the cycle applies: null, or a frame of the list.
  FrameRecord* current = nullptr;
};

}  // namespace velmorant
