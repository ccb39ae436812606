// The memory service for the benchmarks. Frame records come from a preallocated pool, as in the
// runtime, so that allocating one costs a pointer pop rather than a trip through malloc and the
// figures do not drift with the heap's state. Everything else, and any frame beyond the pool, goes
// to malloc. The benchmarks run on one thread, so nothing here is atomic.

#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "host/Memory.h"
#include "hostlink/FrameQueue.h"
#include "hostlink/FrameRecord.h"

namespace velmorant {

namespace {

union FrameBlock {
  FrameBlock* nextFree;
  alignas(std::max_align_t) unsigned char bytes[sizeof(FrameRecord)];
};

// A full queue plus one message being decoded, the most the core holds at once.
constexpr size_t kPoolBlocks = kMaxQueuedFrames + kMaxFramesPerMessage;

FrameBlock pool[kPoolBlocks];
FrameBlock* freeList = nullptr;
bool poolReady = false;

bool InPool(const void* block) {
  // Compared as integers: relational operators on pointers into different objects are unspecified.
  const auto address = reinterpret_cast<std::uintptr_t>(block);
  const auto first = reinterpret_cast<std::uintptr_t>(&pool[0]);
  const auto end = reinterpret_cast<std::uintptr_t>(&pool[kPoolBlocks]);
  return address >= first && address < end;
}

void FillPool() {
  for (size_t i = kPoolBlocks; i > 0; --i) {
    pool[i - 1].nextFree = freeList;
    freeList = &pool[i - 1];
  }
  poolReady = true;
}

}  // namespace

void* HostAlloc(size_t size) { return std::malloc(size == 0 ? 1 : size); }

void* HostAllocFrame(size_t size) {
  if (size <= sizeof(FrameBlock)) {
    if (!poolReady) FillPool();
    if (freeList != nullptr) {
      FrameBlock* block = freeList;
      freeList = block->nextFree;
      return block;
    }
  }
  return HostAlloc(size);
}

void HostFree(void* block) {
  if (block == nullptr) return;
  if (InPool(block)) {
    auto* freed = static_cast<FrameBlock*>(block);
    freed->nextFree = freeList;
    freeList = freed;
    return;
  }
  std::free(block);
}

}  // namespace velmorant
