/*
 * Implements the host's lock functions over std::mutex. Each lock stores its holder's thread id
 * for the misuse checks, and process-wide atomic counters feed FakeHostLock.
 */
#include "tests/support/FakeHostLock.h"

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <new>
#include <thread>

#include "host/HostLock.h"

namespace velmorant {

struct HostLock {
  std::mutex mutex;
  // A default-constructed id means that no thread holds the lock.
  std::atomic<std::thread::id> owner{};
};

namespace {

std::atomic<uint64_t> creations{0};
std::atomic<uint64_t> failAt{0};  // creation number that fails; 0 = none
std::atomic<int64_t> outstanding{0};
std::atomic<uint64_t> acquisitions{0};
std::atomic<int> waiting{0};

[[noreturn]] void Misuse(const char* what) {
  std::fprintf(stderr, "host lock misused: %s\n", what);
  std::abort();
}

}  // namespace

HostLock* HostLockCreate() {
  // Numbering starts at 1, so a failAt of 0 never matches after a reset.
  if (++creations == failAt) return nullptr;
  ++outstanding;
  return new HostLock;
}

void HostLockDestroy(HostLock* lock) {
  if (lock == nullptr) return;
  if (lock->owner.load() != std::thread::id{}) Misuse("destroyed while held");
  --outstanding;
  delete lock;
}

void HostLockAcquire(HostLock* lock) {
  // Must precede the lock call, because relocking a std::mutex on its own thread is undefined
  // behaviour.
  if (lock->owner.load() == std::this_thread::get_id()) Misuse("taken again by its holder");
  ++waiting;
  lock->mutex.lock();
  --waiting;
  lock->owner.store(std::this_thread::get_id());
  ++acquisitions;
}

void HostLockRelease(HostLock* lock) {
  if (lock->owner.load() != std::this_thread::get_id()) Misuse("released by a thread not holding it");
  // Cleared while the mutex is still held; after the unlock it could wipe the id stored by the
  // next holder.
  lock->owner.store(std::thread::id{});
  lock->mutex.unlock();
}

namespace testing {

// The outstanding count is kept, since locks that survive a reset still decrement it when
// destroyed.
void FakeHostLock::Reset() {
  creations = 0;
  failAt = 0;
  acquisitions = 0;
}

void FakeHostLock::FailCreation(uint64_t n) { failAt = creations + n; }
int64_t FakeHostLock::Outstanding() { return outstanding; }
uint64_t FakeHostLock::Acquisitions() { return acquisitions; }
int FakeHostLock::Waiting() { return waiting; }

}  // namespace testing

}  // namespace velmorant
