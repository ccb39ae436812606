#include <cstddef>

#include "host/HostLock.h"
#include "host/Memory.h"
#include "hostlink/FrameQueue.h"
#include "hostlink/FrameRecord.h"
#include "kernel/KernelMemory.h"
#include "kernel/KernelShim.h"

// The memory and lock services of the kernel host: kmalloc for every block but frames, which come
// from a pool made at load (the cycle never reaches the allocator); a kernel mutex per lock.

namespace velmorant {

namespace {

constexpr size_t kBlockAlignment = 16;

}  // namespace

/// Frame blocks follow each other at this stride, so each one starts aligned as HostAlloc's.
constexpr size_t kFrameBlockStride =
    (sizeof(FrameRecord) + kBlockAlignment - 1) / kBlockAlignment * kBlockAlignment;

void* HostAlloc(size_t size) { return vk_alloc(size); }

// A size beyond a block is refused: the pool is not empty, the request is wrong.
void* HostAllocFrame(size_t size) { return size > kFrameBlockStride ? nullptr : vk_pool_take(); }

void HostFree(void* block) { vk_free(block); }

// The lock is taken only by transitions, which run on the loader's thread alone, so it is never
// contended; when it is, the wait lets go of the loader's FPU bracket like every other sleep.
HostLock* HostLockCreate() { return static_cast<HostLock*>(vk_mutex_create()); }

void HostLockDestroy(HostLock* lock) { vk_mutex_destroy(lock); }

void HostLockAcquire(HostLock* lock) { vk_mutex_lock(lock); }

void HostLockRelease(HostLock* lock) { vk_mutex_unlock(lock); }

namespace kernel {

bool CreateFramePool() {
  const size_t blocks =
      static_cast<size_t>(kMaxQueuedFrames) + static_cast<size_t>(kMaxFramesPerMessage);
  return vk_pool_create(blocks, kFrameBlockStride) == 0;
}

}  // namespace kernel

}  // namespace velmorant
