#pragma once

#include <cstddef>

namespace velmorant {

// The host's memory service. The core allocates nothing else; whoever links the core defines these.

/// Allocates `size` bytes aligned for any scalar type (16 bytes on x86-64); null when no memory
/// is left. Not real-time safe.
void* HostAlloc(size_t size);

/// Allocates a block for one frame record of `size` bytes, aligned as HostAlloc's; null when none
/// is left. The host may keep frame blocks apart from all others (a pool sized for frame records)
/// and refuse a size its frame blocks cannot hold. Real-time safe.
void* HostAllocFrame(size_t size);

/// Gives back a block from HostAlloc or HostAllocFrame; null is ignored. Real-time safe for
/// frame blocks.
void HostFree(void* block);

}  // namespace velmorant
