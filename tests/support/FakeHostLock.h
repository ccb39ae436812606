#pragma once

#include <cstdint>

namespace velmorant::testing {

/// The lock service that test binaries link: a mutex per lock that counts what is made and
/// taken, fails the creation it is told to, and aborts at once on a misuse that would otherwise
/// hang or pass unseen (taking a lock twice on one thread, releasing one the thread does not
/// hold, destroying one that is held).
class FakeHostLock {
 public:
  /// Forgets counts and failure plans; locks that exist stay usable.
  static void Reset();
  /// Makes the n-th creation from now (1 = the next) return null.
  static void FailCreation(uint64_t n);
  /// Locks made and not yet destroyed.
  static int64_t Outstanding();
  /// Acquisitions since Reset.
  static uint64_t Acquisitions();
  /// Threads waiting in HostLockAcquire now.
  static int Waiting();
};

}  // namespace velmorant::testing
