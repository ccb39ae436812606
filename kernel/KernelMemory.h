#pragma once

namespace velmorant::kernel {

/// Makes the pool of frame blocks: a full queue and one message in decoding. False without
/// memory. Loader thread, before the module exists.
bool CreateFramePool();

}  // namespace velmorant::kernel
