#include "runtime/realtime/HostLockService.h"

#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <new>

#include "host/HostLock.h"

// The host's lock service on Linux: one mutex per lock. Configuration threads wait on it while
// a module's transition runs; the task threads must never get here.

namespace velmorant {

struct HostLock {
  std::mutex mutex;
};

namespace {

thread_local bool onRealTimeThread = false;

}  // namespace

HostLock* HostLockCreate() { return new (std::nothrow) HostLock; }

void HostLockDestroy(HostLock* lock) { delete lock; }

void HostLockAcquire(HostLock* lock) {
  if (onRealTimeThread) {
    std::fprintf(stderr, "velmorant: a host lock was taken on a real-time thread\n");
    std::abort();
  }
  lock->mutex.lock();
}

void HostLockRelease(HostLock* lock) { lock->mutex.unlock(); }

namespace runtime {

void MarkRealTimeThread() { onRealTimeThread = true; }

}  // namespace runtime

}  // namespace velmorant
