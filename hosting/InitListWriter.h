#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "host/ModuleInterfaces.h"

namespace velmorant::hosting {

/// An initial parameter list in a buffer of its own: a 12-byte header with the entry count at
/// offset 4, then each entry's group, PID, length and data, padded to 4 bytes. Room for
/// `kMaxEntries` entries of at most `kMaxEntryBytes` each; Add refuses what does not fit.
/// Kernel-ready: no allocation.
class InitListWriter {
 public:
  static constexpr size_t kMaxEntries = 8;
  static constexpr size_t kMaxEntryBytes = 16;

  /// Appends an entry of group 0; false, and nothing appended, when it does not fit.
  bool Add(uint32_t pid, const void* data, uint32_t length) {
    if (count == kMaxEntries || length > kMaxEntryBytes) return false;
    Append32(0);
    Append32(pid);
    Append32(length);
    std::memcpy(bytes + used, data, length);
    used = (used + length + 3) & ~size_t{3};
    ++count;
    return true;
  }
  /// The list as written so far; valid while the writer lives and is not added to.
  const InitParameterList* List() {
    bytes[4] = static_cast<uint8_t>(count);
    bytes[5] = static_cast<uint8_t>(count >> 8);
    return reinterpret_cast<const InitParameterList*>(bytes);
  }

 private:
  void Append32(uint32_t value) {
    for (int i = 0; i < 4; ++i) bytes[used++] = static_cast<uint8_t>(value >> (8 * i));
  }

  alignas(4) uint8_t bytes[12 + kMaxEntries * (12 + kMaxEntryBytes)] = {};
  size_t used = 12;
  uint16_t count = 0;
};

}  // namespace velmorant::hosting
