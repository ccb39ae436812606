/*
 * Matches a datagram's leading bytes against the tag table, checking the length first so that
 * memcmp never reads past a short datagram.
 */
#include "hostlink/DatagramTag.h"

#include <cstring>

namespace velmorant {

DatagramKind ClassifyDatagram(const uint8_t* data, uint32_t length) {
  if (data == nullptr || length < kTagSize) return DatagramKind::kUnknown;
  for (const DatagramTagEntry& entry : kDatagramTags) {
    if (std::memcmp(data, entry.tag, kTagSize) == 0) return entry.kind;
  }
  return DatagramKind::kUnknown;
}

}  // namespace velmorant
