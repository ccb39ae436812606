#pragma once

#include <cstddef>
#include <cstdint>

// The runtime's memory service: HostAlloc, HostAllocFrame and HostFree of host/Memory.h are
// defined here. Frame records (HostAllocFrame) come from a pool preallocated at start, so the
// real-time thread never reaches malloc; everything else (module objects, names), whatever its
// size, comes from the general heap.

namespace velmorant::runtime {

/// Preallocates `blocks` frame-sized blocks (and locks nothing). Call once, before any module
/// exists; a second call fails. False without memory. Not real-time safe.
bool ConfigureFramePool(size_t blocks);

/// Blocks a running module may need: a full queue plus one message being decoded.
size_t FrameBlocksPerModule();

/// Counters of the frame pool.
struct FramePoolStats {
  size_t capacity;     ///< blocks preallocated
  size_t inUse;        ///< blocks handed out now
  size_t peak;         ///< most blocks handed out at once
  uint64_t exhausted;  ///< frame allocations refused because the pool was empty or unconfigured
};

/// Reads the counters; any thread. Real-time safe.
FramePoolStats ReadFramePoolStats();

/// Tests only: frees the pool and forgets its configuration and counters, so that the next
/// ConfigureFramePool succeeds. Refused (false) while a block is handed out; nothing else may use
/// the pool meanwhile. Not real-time safe.
bool ResetFramePoolForTests();

}  // namespace velmorant::runtime
