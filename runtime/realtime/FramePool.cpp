#include "runtime/realtime/FramePool.h"

#include <sys/mman.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <new>

#include "host/Memory.h"
#include "hostlink/FrameQueue.h"
#include "hostlink/FrameRecord.h"

namespace velmorant {

namespace {

// The pool's alignment and the unit of its size [bytes]: a huge page on x86-64 and arm64.
constexpr size_t kHugePageBytes = size_t{2} << 20;
// Frame blocks follow each other at this stride, so each one starts aligned for any scalar type.
constexpr size_t kBlockAlignment = alignof(std::max_align_t);
constexpr size_t kBlockStride =
    (sizeof(FrameRecord) + kBlockAlignment - 1) / kBlockAlignment * kBlockAlignment;

// The free list is a stack of block indices. Its head packs the index of the top block (low 32
// bits) with a tag (high 32 bits) that every successful exchange advances: a pop that read the
// head, slept while others popped and pushed the same top block back, then fails its exchange
// instead of installing a stale successor. The tag only repeats after 2^32 changes during one
// such sleep.
constexpr uint32_t kNoBlock = 0xFFFFFFFFu;
constexpr size_t kMaxBlocks = kNoBlock;  // indices 0 .. kNoBlock - 1

static_assert(std::atomic<uint64_t>::is_always_lock_free, "the free list needs a lock-free head");
static_assert(std::atomic<uint32_t>::is_always_lock_free, "the links need lock-free words");

constexpr uint64_t PackHead(uint32_t index, uint32_t tag) {
  return static_cast<uint64_t>(tag) << 32 | index;
}
constexpr uint32_t HeadIndex(uint64_t head) { return static_cast<uint32_t>(head); }
constexpr uint32_t HeadTag(uint64_t head) { return static_cast<uint32_t>(head >> 32); }

struct Pool {
  // Serialises configuration and the test reset; never taken by HostAllocFrame or HostFree.
  std::atomic<bool> configuring{false};
  // Null until configured; published last, so a thread that sees it sees everything before it.
  std::atomic<unsigned char*> blocks{nullptr};
  std::atomic<size_t> capacity{0};
  // The successor of each free block, kept apart from the blocks: a pop that loses its race reads
  // the link of a block someone else now owns, which must not be that owner's data.
  std::atomic<uint32_t>* links = nullptr;
  void* memory = nullptr;
  std::atomic<uint64_t> head{PackHead(kNoBlock, 0)};
  std::atomic<size_t> inUse{0};
  std::atomic<size_t> peak{0};
  std::atomic<uint64_t> exhausted{0};
};

Pool pool;

size_t RoundUp(size_t value, size_t multiple) {
  return (value + multiple - 1) / multiple * multiple;
}

void* PopBlock() {
  unsigned char* const blocks = pool.blocks.load(std::memory_order_acquire);
  if (blocks == nullptr) {
    pool.exhausted.fetch_add(1, std::memory_order_relaxed);
    return nullptr;
  }
  // Acquire: the block's previous owner wrote it before pushing it back.
  uint64_t head = pool.head.load(std::memory_order_acquire);
  for (;;) {
    const uint32_t index = HeadIndex(head);
    if (index == kNoBlock) {
      pool.exhausted.fetch_add(1, std::memory_order_relaxed);
      return nullptr;
    }
    const uint32_t next = pool.links[index].load(std::memory_order_relaxed);
    if (pool.head.compare_exchange_weak(head, PackHead(next, HeadTag(head) + 1),
                                        std::memory_order_acquire, std::memory_order_acquire)) {
      const size_t now = pool.inUse.fetch_add(1, std::memory_order_relaxed) + 1;
      size_t peak = pool.peak.load(std::memory_order_relaxed);
      while (now > peak && !pool.peak.compare_exchange_weak(peak, now, std::memory_order_relaxed)) {
      }
      return blocks + static_cast<size_t>(index) * kBlockStride;
    }
  }
}

void PushBlock(uint32_t index) {
  // Counted out before the block is free again, so that the count never exceeds the blocks
  // really handed out and the peak never exceeds the capacity.
  pool.inUse.fetch_sub(1, std::memory_order_relaxed);
  uint64_t head = pool.head.load(std::memory_order_relaxed);
  do {
    pool.links[index].store(HeadIndex(head), std::memory_order_relaxed);
    // Release: the next owner of the block must see this owner's writes to it finished.
  } while (!pool.head.compare_exchange_weak(head, PackHead(index, HeadTag(head) + 1),
                                            std::memory_order_release, std::memory_order_relaxed));
}

// Index of the pool block at `block`, or kNoBlock for memory from the heap.
uint32_t BlockIndex(const void* block) {
  const unsigned char* const blocks = pool.blocks.load(std::memory_order_acquire);
  if (blocks == nullptr) return kNoBlock;
  // Compared as integers: "<" between pointers into different objects promises no order.
  const auto address = reinterpret_cast<std::uintptr_t>(block);
  const auto first = reinterpret_cast<std::uintptr_t>(blocks);
  const size_t capacity = pool.capacity.load(std::memory_order_relaxed);
  if (address < first || address - first >= capacity * kBlockStride) return kNoBlock;
  return static_cast<uint32_t>((address - first) / kBlockStride);
}

}  // namespace

void* HostAlloc(size_t size) { return std::malloc(size == 0 ? 1 : size); }

// A size beyond a block is refused without counting: the pool is not empty, the request is wrong.
void* HostAllocFrame(size_t size) {
  if (size > kBlockStride) return nullptr;
  return PopBlock();
}

void HostFree(void* block) {
  if (block == nullptr) return;
  const uint32_t index = BlockIndex(block);
  if (index != kNoBlock) {
    PushBlock(index);
    return;
  }
  std::free(block);
}

namespace runtime {

bool ConfigureFramePool(size_t blocks) {
  if (blocks == 0 || blocks > kMaxBlocks) return false;
  bool expected = false;
  if (!pool.configuring.compare_exchange_strong(expected, true, std::memory_order_acquire)) {
    return false;
  }
  if (pool.blocks.load(std::memory_order_relaxed) != nullptr) {
    pool.configuring.store(false, std::memory_order_release);
    return false;
  }

  // Huge pages where the system grants them: a task of many modules touches frames all over the
  // pool each cycle, and with small pages nearly every frame costs a TLB miss.
  const size_t page = kHugePageBytes;
  const size_t blockBytes = RoundUp(blocks * kBlockStride, alignof(std::atomic<uint32_t>));
  const size_t total = RoundUp(blockBytes + blocks * sizeof(std::atomic<uint32_t>), page);
  void* const memory = std::aligned_alloc(page, total);
  if (memory == nullptr) {
    pool.configuring.store(false, std::memory_order_release);
    return false;
  }
  // Advice only: refused, the pool works on small pages.
  ::madvise(memory, total, MADV_HUGEPAGE);
  // Written through now, not zeroed (which the compiler may turn into a lazy calloc): every page
  // is mapped before the task thread runs. The pattern also shows code that relies on fresh
  // frames being zero.
  std::memset(memory, 0xA5, total);

  auto* const bytes = static_cast<unsigned char*>(memory);
  auto* const links = reinterpret_cast<std::atomic<uint32_t>*>(bytes + blockBytes);
  for (size_t i = 0; i < blocks; ++i) {
    new (&links[i]) std::atomic<uint32_t>(i + 1 < blocks ? static_cast<uint32_t>(i + 1) : kNoBlock);
  }
  pool.memory = memory;
  pool.links = links;
  pool.capacity.store(blocks, std::memory_order_relaxed);
  pool.head.store(PackHead(0, 0), std::memory_order_relaxed);
  pool.blocks.store(bytes, std::memory_order_release);
  pool.configuring.store(false, std::memory_order_release);
  return true;
}

size_t FrameBlocksPerModule() {
  return static_cast<size_t>(kMaxQueuedFrames) + static_cast<size_t>(kMaxFramesPerMessage);
}

FramePoolStats ReadFramePoolStats() {
  FramePoolStats stats;
  stats.capacity = pool.capacity.load(std::memory_order_relaxed);
  stats.inUse = pool.inUse.load(std::memory_order_relaxed);
  stats.peak = pool.peak.load(std::memory_order_relaxed);
  stats.exhausted = pool.exhausted.load(std::memory_order_relaxed);
  return stats;
}

bool ResetFramePoolForTests() {
  bool expected = false;
  if (!pool.configuring.compare_exchange_strong(expected, true, std::memory_order_acquire)) {
    return false;
  }
  if (pool.inUse.load(std::memory_order_relaxed) != 0) {
    pool.configuring.store(false, std::memory_order_release);
    return false;
  }
  pool.blocks.store(nullptr, std::memory_order_release);
  pool.capacity.store(0, std::memory_order_relaxed);
  pool.head.store(PackHead(kNoBlock, 0), std::memory_order_relaxed);
  pool.peak.store(0, std::memory_order_relaxed);
  pool.exhausted.store(0, std::memory_order_relaxed);
  pool.links = nullptr;
  std::free(pool.memory);
  pool.memory = nullptr;
  pool.configuring.store(false, std::memory_order_release);
  return true;
}

}  // namespace runtime

}  // namespace velmorant
