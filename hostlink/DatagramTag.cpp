#include "hostlink/DatagramTag.h"

#include <cstring>

namespace velmorant {

namespace {

struct TagEntry {
  char tag[kTagSize + 1];
  DatagramKind kind;
};

// Compared in this order; the first match wins.
constexpr TagEntry kTags[] = {
    {"!CP_PAR#", DatagramKind::kParameters},
    {"!CP_PA2#", DatagramKind::kParameters2},
    {"!CP_PA3#", DatagramKind::kParameters3},
    {"!CP_DAT#", DatagramKind::kData},
};

}  // namespace

DatagramKind ClassifyDatagram(const uint8_t* data, uint32_t length) {
  if (data == nullptr || length < kTagSize) return DatagramKind::kUnknown;
  for (const TagEntry& entry : kTags) {
    if (std::memcmp(data, entry.tag, kTagSize) == 0) return entry.kind;
  }
  return DatagramKind::kUnknown;
}

}  // namespace velmorant
