#include "tests/support/FakeMemory.h"

#include <atomic>
#include <cstdlib>
#include <cstring>

#include "host/Memory.h"

namespace velmorant {

namespace {

std::atomic<uint64_t> requests{0};
std::atomic<uint64_t> allocations{0};
std::atomic<uint64_t> frees{0};
std::atomic<uint64_t> failAt{0};  // request number that fails; 0 = none
std::atomic<bool> failAll{false};

}  // namespace

void* HostAlloc(size_t size) {
  const uint64_t request = ++requests;
  if (failAll || request == failAt) return nullptr;
  void* block = std::malloc(size == 0 ? 1 : size);
  if (block == nullptr) return nullptr;
  // Garbage, not zeros: code that relies on fresh memory being zero shows up in the tests.
  std::memset(block, 0xA5, size);
  ++allocations;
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
  allocations = 0;
  frees = 0;
  failAt = 0;
  failAll = false;
}

void FakeMemory::FailAllocation(uint64_t n) { failAt = requests + n; }
void FakeMemory::FailAllAllocations() { failAll = true; }
uint64_t FakeMemory::Allocations() { return allocations; }
uint64_t FakeMemory::Frees() { return frees; }
uint64_t FakeMemory::Requests() { return requests; }

}  // namespace testing

}  // namespace velmorant
