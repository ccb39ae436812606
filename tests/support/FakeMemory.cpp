/*
 * Serves host allocations from malloc while atomic counters record requests, successes, frees and
 * the peak. Frame requests pass through HostAlloc, so both kinds share one numbering and one
 * failure plan.
 */
#include "tests/support/FakeMemory.h"

#include <atomic>
#include <cstdlib>
#include <cstring>

#include "host/Memory.h"

namespace velmorant {

namespace {

std::atomic<uint64_t> requests{0};
std::atomic<uint64_t> frameRequests{0};
std::atomic<uint64_t> allocations{0};
std::atomic<uint64_t> frees{0};
std::atomic<int64_t> peak{0};     // most blocks outstanding at once
std::atomic<uint64_t> failAt{0};  // request number that fails; 0 = none
std::atomic<bool> failAll{false};

}  // namespace

void* HostAllocFrame(size_t size) {
  ++frameRequests;
  return HostAlloc(size);
}

void* HostAlloc(size_t size) {
  const uint64_t request = ++requests;
  // A failed request keeps its number but does not count as an allocation.
  if (failAll || request == failAt) return nullptr;
  // malloc(0) may return null, which a caller would take for a failure, so an empty request gets
  // one byte.
  void* block = std::malloc(size == 0 ? 1 : size);
  if (block == nullptr) return nullptr;
  // Garbage, not zeros: code that relies on fresh memory being zero shows up in the tests.
  std::memset(block, 0xA5, size);
  const int64_t outstanding = static_cast<int64_t>(++allocations - frees);
  int64_t seen = peak;
  // A failed exchange reloads `seen`, so the loop ends once another thread has stored a peak at
  // least as high.
  while (outstanding > seen && !peak.compare_exchange_weak(seen, outstanding)) {
  }
  return block;
}

void HostFree(void* block) {
  if (block == nullptr) return;
  ++frees;
  std::free(block);
}

namespace testing {

void FakeMemory::Reset() {
  requests = 0;
  frameRequests = 0;
  allocations = 0;
  frees = 0;
  failAt = 0;
  failAll = false;
  peak = 0;
}

void FakeMemory::ResetPeak() { peak = Outstanding(); }

// After 5 requests, FailAllocation(2) sets 7: request 6 goes through, 7 fails, and 8 is served
// again.
void FakeMemory::FailAllocation(uint64_t n) { failAt = requests + n; }
void FakeMemory::FailAllAllocations() { failAll = true; }
uint64_t FakeMemory::Allocations() { return allocations; }
uint64_t FakeMemory::Frees() { return frees; }
uint64_t FakeMemory::Requests() { return requests; }
uint64_t FakeMemory::FrameRequests() { return frameRequests; }
int64_t FakeMemory::PeakOutstanding() { return peak; }

}  // namespace testing

}  // namespace velmorant
