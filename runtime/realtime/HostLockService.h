#pragma once

namespace velmorant::runtime {

/// Marks the calling thread as a task's real-time thread: a host lock taken on it from now on
/// aborts the process with a message, since a real-time thread must never wait on one.
void MarkRealTimeThread();

}  // namespace velmorant::runtime
