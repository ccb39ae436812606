#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "host/ModuleInterfaces.h"

namespace velmorant::runtime {

// An initial parameter list: a 12-byte header with the entry count at offset 4, then each entry's
// group, PID, length and data, padded to 4 bytes.
class InitListBuilder {
 public:
  void Add(uint32_t pid, const void* data, uint32_t length) {
    Append32(0);
    Append32(pid);
    Append32(length);
    const auto* bytes = static_cast<const uint8_t*>(data);
    entries.insert(entries.end(), bytes, bytes + length);
    entries.resize((entries.size() + 3) & ~size_t{3}, 0);
    ++count;
  }
  const InitParameterList* Build() {
    list.assign(12, 0);
    list[4] = static_cast<uint8_t>(count);
    list[5] = static_cast<uint8_t>(count >> 8);
    list.insert(list.end(), entries.begin(), entries.end());
    return reinterpret_cast<const InitParameterList*>(list.data());
  }

 private:
  void Append32(uint32_t value) {
    for (int i = 0; i < 4; ++i) entries.push_back(static_cast<uint8_t>(value >> (8 * i)));
  }
  std::vector<uint8_t> entries;
  std::vector<uint8_t> list;
  uint16_t count = 0;
};

}  // namespace velmorant::runtime
