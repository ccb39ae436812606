#pragma once

#include <atomic>
#include <cstdint>
#include <cstring>

#include "hostlink/LinkParameters.h"

namespace velmorant {

/// PID_LinkParameters as configuration threads write it and the real-time thread reads it, with
/// neither waiting: two 64-bit words, each holding one destination whole (bytes 0-7: the local
/// port and the message destination; 8-15: the status destination and its repeat interval). A
/// read during a write may take one destination from the new value and the other from the old,
/// but never an address with another value's port.
class SharedLinkParameters {
 public:
  /// Any thread. Real-time safe.
  void Store(const LinkParameters& value) {
    uint64_t words[2];
    std::memcpy(words, &value, sizeof(words));
    first.store(words[0], std::memory_order_relaxed);
    second.store(words[1], std::memory_order_relaxed);
  }

  /// Any thread. Real-time safe.
  LinkParameters Load() const {
    const uint64_t words[2] = {first.load(std::memory_order_relaxed),
                               second.load(std::memory_order_relaxed)};
    LinkParameters value;
    std::memcpy(&value, words, sizeof(value));
    return value;
  }

 private:
  static_assert(sizeof(LinkParameters) == 2 * sizeof(uint64_t), "two words hold the parameters");
  static_assert(offsetof(LinkParameters, statusAddress) == sizeof(uint64_t),
                "the status destination starts the second word");
  std::atomic<uint64_t> first{0};
  std::atomic<uint64_t> second{0};
};

}  // namespace velmorant
