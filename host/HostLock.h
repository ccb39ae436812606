#pragma once

namespace velmorant {

// The host's lock service: a lock that configuration threads wait on. The core uses one per
// module to let only one state transition run at a time. Whoever links the core defines these.

/// An opaque lock of the host's own kind.
struct HostLock;

/// Makes an unlocked lock; null when the host has none to give. Not real-time safe.
HostLock* HostLockCreate();

/// Gives back a lock from HostLockCreate that no thread holds or waits on; null is ignored. Not
/// real-time safe.
void HostLockDestroy(HostLock* lock);

/// Waits until the calling thread holds `lock`. Not recursive: a thread that holds it must not
/// ask again. Configuration threads only: it may block, so the real-time thread never calls it.
void HostLockAcquire(HostLock* lock);

/// Lets go of `lock`, held by the calling thread. Configuration threads only.
void HostLockRelease(HostLock* lock);

}  // namespace velmorant
