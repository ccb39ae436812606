#include "runtime/realtime/DatagramRing.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <new>

namespace velmorant::runtime {

namespace {

constexpr uint32_t kAlignment = 64;
// A header whose length says the rest of the ring up to its end is padding.
constexpr uint32_t kWrapMarker = 0xFFFFFFFFu;

uint64_t AlignUp(uint64_t bytes) { return (bytes + kAlignment - 1) / kAlignment * kAlignment; }

}  // namespace

struct CDatagramRing::Header {
  DatagramInfo info;
  // Bytes the entry holds after the header; kWrapMarker for the padding at the ring's end.
  uint32_t stored;
};

CDatagramRing::CDatagramRing(uint32_t capacityBytes)
    : capacity(static_cast<uint32_t>(AlignUp(std::max<uint32_t>(capacityBytes, kAlignment)))),
      allocation(std::make_unique<uint8_t[]>(capacity + kAlignment)) {
  const auto base = reinterpret_cast<uintptr_t>(allocation.get());
  storage = allocation.get() + (AlignUp(base) - base);
}

void CDatagramRing::Reset() {
  written.store(0, std::memory_order_relaxed);
  read.store(0, std::memory_order_relaxed);
  reservedAt = 0;
  reservedBytes = 0;
}

uint32_t CDatagramRing::EntryBytes(uint32_t length) {
  static_assert(sizeof(Header) <= kAlignment, "a header takes one alignment unit");
  return static_cast<uint32_t>(kAlignment + AlignUp(length));
}

uint8_t* CDatagramRing::Reserve(uint32_t maxBytes) {
  const uint32_t need = EntryBytes(maxBytes);
  uint64_t at = written.load(std::memory_order_relaxed);
  const uint64_t free = capacity - (at - read.load(std::memory_order_acquire));
  const uint32_t offset = static_cast<uint32_t>(at % capacity);
  const uint32_t toEnd = capacity - offset;
  if (toEnd < need) {
    // The entry must be contiguous: pad to the end when the start has room enough.
    if (free < static_cast<uint64_t>(toEnd) + need) return nullptr;
    new (storage + offset) Header{DatagramInfo{}, kWrapMarker};
    at += toEnd;
    written.store(at, std::memory_order_release);
  } else if (free < need) {
    return nullptr;
  }
  reservedAt = at;
  reservedBytes = maxBytes;
  return storage + at % capacity + kAlignment;
}

void CDatagramRing::Commit(const DatagramInfo& info) {
  const uint32_t stored = std::min(info.length, reservedBytes);
  new (storage + reservedAt % capacity) Header{info, stored};
  written.store(reservedAt + EntryBytes(stored), std::memory_order_release);
}

bool CDatagramRing::Front(DatagramInfo& info, const uint8_t*& data) {
  for (;;) {
    const uint64_t at = read.load(std::memory_order_relaxed);
    if (at == written.load(std::memory_order_acquire)) return false;
    const uint32_t offset = static_cast<uint32_t>(at % capacity);
    const auto* header = reinterpret_cast<const Header*>(storage + offset);
    if (header->stored == kWrapMarker) {
      read.store(at + (capacity - offset), std::memory_order_release);
      continue;
    }
    info = header->info;
    info.length = header->stored;
    data = storage + offset + kAlignment;
    return true;
  }
}

void CDatagramRing::Pop() {
  uint64_t at = read.load(std::memory_order_relaxed);
  const auto* header = reinterpret_cast<const Header*>(storage + at % capacity);
  at += EntryBytes(header->stored);
  // Padding behind the entry is given back with it, so the producer can use the room at once.
  if (at != written.load(std::memory_order_acquire)) {
    const uint32_t offset = static_cast<uint32_t>(at % capacity);
    if (reinterpret_cast<const Header*>(storage + offset)->stored == kWrapMarker) {
      at += capacity - offset;
    }
  }
  read.store(at, std::memory_order_release);
}

uint32_t CDatagramRing::UsedBytes() const {
  return static_cast<uint32_t>(written.load(std::memory_order_acquire) -
                               read.load(std::memory_order_acquire));
}

}  // namespace velmorant::runtime
