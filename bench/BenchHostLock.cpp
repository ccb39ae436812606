#include <mutex>

#include "host/HostLock.h"

// The benchmarks' lock service: the transitions that set a module up take it, no cycle does.

namespace velmorant {

struct HostLock {
  std::mutex mutex;
};

HostLock* HostLockCreate() { return new HostLock; }
void HostLockDestroy(HostLock* lock) { delete lock; }
void HostLockAcquire(HostLock* lock) { lock->mutex.lock(); }
void HostLockRelease(HostLock* lock) { lock->mutex.unlock(); }

}  // namespace velmorant
