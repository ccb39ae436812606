#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "host/ModuleInterfaces.h"

namespace velmorant::runtime {

/// Finds the host's record of a module by its cyclic interface in constant time, so that the
/// hooks around each module's cycle cost the same for 1 module as for 128: an open-addressing
/// table filled while no cycle runs and only read by the cycles.
class CModuleIndex {
 public:
  /// What Find answers for a module not in the table.
  static constexpr size_t kNotFound = SIZE_MAX;

  /// Maps `modules[i]` to i for every i, replacing what was there; null entries are left out.
  /// Not real-time safe.
  void Build(const std::vector<const ICyclicModule*>& modules);
  /// The index of `module`, or kNotFound. Real-time safe.
  size_t Find(const ICyclicModule* module) const;

 private:
  size_t Home(const ICyclicModule* module) const;

  struct Entry {
    const ICyclicModule* module;
    size_t index;
  };
  // A power of two at least twice the entries, so that every probe ends at an empty one soon.
  std::vector<Entry> table;
  unsigned shift = 64;
};

}  // namespace velmorant::runtime
