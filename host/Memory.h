#pragma once

#include <cstddef>

namespace velmorant {

// The host's memory service. The core allocates nothing else; whoever links the core defines these.

/// Allocates `size` bytes aligned for any scalar type (16 bytes on x86-64); null when no memory
/// is left.
/// Real-time safe for blocks the size of a frame record.
void* HostAlloc(size_t size);

/// Gives back a block from HostAlloc; null is ignored. Real-time safe.
void HostFree(void* block);

}  // namespace velmorant
