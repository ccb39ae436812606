#pragma once

#include <cstddef>
#include <cstdint>

namespace velmorant::testing {

/// The memory service that test binaries link: counts every allocation and free, and fails the
/// allocation it is told to. Frame records (HostAllocFrame) and other blocks (HostAlloc) share
/// the counts and the numbering of requests. Every test starts from Reset().
class FakeMemory {
 public:
  /// Forgets counts and failure plans.
  static void Reset();
  /// Makes the n-th allocation from now (1 = the next) return null.
  static void FailAllocation(uint64_t n);
  /// Makes every allocation from now on return null.
  static void FailAllAllocations();
  /// Allocations made since Reset, failed ones not counted.
  static uint64_t Allocations();
  /// Blocks freed since Reset.
  static uint64_t Frees();
  /// Blocks allocated and not yet freed.
  static int64_t Outstanding() { return static_cast<int64_t>(Allocations() - Frees()); }
  /// Allocation requests, failed ones included.
  static uint64_t Requests();
  /// Of those, the requests for frame records.
  static uint64_t FrameRequests();
  /// Most blocks outstanding at any one time since Reset or ResetPeak.
  static int64_t PeakOutstanding();
  /// Starts the peak afresh from the blocks outstanding now.
  static void ResetPeak();
};

}  // namespace velmorant::testing
