#pragma once

#include <atomic>
#include <cstdint>
#include <cstring>
#include <thread>
#include <type_traits>

namespace velmorant::runtime {

/// One value that a single writer replaces now and then and any thread reads whole, never half
/// of one publish and half of the next: a sequence lock over relaxed atomic words, so that the
/// writer neither waits nor locks.
template <typename T>
class CSnapshotCell {
  static_assert(std::is_trivially_copyable<T>::value, "copied as bytes");

 public:
  explicit CSnapshotCell(const T& initial) { Publish(initial); }
  CSnapshotCell(const CSnapshotCell&) = delete;
  CSnapshotCell& operator=(const CSnapshotCell&) = delete;

  /// Replaces the value. One writer thread. Real-time safe: no lock, no wait, no system call.
  void Publish(const T& value) {
    uint64_t words[kWords] = {};
    std::memcpy(words, &value, sizeof(T));
    const uint64_t version = sequence.load(std::memory_order_relaxed);
    // Odd while the words change: a reader that saw it, or sees it change, tries again.
    sequence.store(version + 1, std::memory_order_relaxed);
    std::atomic_thread_fence(std::memory_order_release);
    for (size_t i = 0; i < kWords; ++i) cells[i].store(words[i], std::memory_order_relaxed);
    sequence.store(version + 2, std::memory_order_release);
  }

  /// The value of the latest whole publish; tries again while one is under way. Any thread. Not
  /// real-time safe.
  T Read() const {
    uint64_t words[kWords];
    for (;;) {
      const uint64_t before = sequence.load(std::memory_order_acquire);
      if ((before & 1) == 0) {
        for (size_t i = 0; i < kWords; ++i) words[i] = cells[i].load(std::memory_order_relaxed);
        std::atomic_thread_fence(std::memory_order_acquire);
        if (sequence.load(std::memory_order_relaxed) == before) break;
      }
      std::this_thread::yield();
    }
    T value;
    std::memcpy(&value, words, sizeof(T));
    return value;
  }

 private:
  static constexpr size_t kWords = (sizeof(T) + sizeof(uint64_t) - 1) / sizeof(uint64_t);

  std::atomic<uint64_t> sequence{0};
  std::atomic<uint64_t> cells[kWords] = {};
};

}  // namespace velmorant::runtime
