#include "runtime/run/ModuleIndex.h"

namespace velmorant::runtime {

void CModuleIndex::Build(const std::vector<const ICyclicModule*>& modules) {
  size_t size = 2;
  unsigned bits = 1;
  while (size < 2 * modules.size()) {
    size *= 2;
    ++bits;
  }
  table.assign(size, Entry{nullptr, kNotFound});
  shift = 64 - bits;
  for (size_t i = 0; i < modules.size(); ++i) {
    if (modules[i] == nullptr) continue;
    size_t slot = Home(modules[i]);
    while (table[slot].module != nullptr && table[slot].module != modules[i]) {
      slot = (slot + 1) & (size - 1);
    }
    table[slot] = {modules[i], i};
  }
}

size_t CModuleIndex::Find(const ICyclicModule* module) const {
  if (table.empty() || module == nullptr) return kNotFound;
  for (size_t slot = Home(module);; slot = (slot + 1) & (table.size() - 1)) {
    if (table[slot].module == module) return table[slot].index;
    if (table[slot].module == nullptr) return kNotFound;
  }
}

size_t CModuleIndex::Home(const ICyclicModule* module) const {
  // Fibonacci hashing: the high bits of the product spread objects that lie a fixed stride apart.
  const uint64_t key = reinterpret_cast<uintptr_t>(module);
  return static_cast<size_t>((key * 0x9E3779B97F4A7C15ULL) >> shift);
}

}  // namespace velmorant::runtime
