#pragma once

#include <atomic>
#include <cstdarg>
#include <cstdint>

#include "host/HostServices.h"

namespace velmorant {

/// Trace levels: a message is written only while the trace level is at least its level.
constexpr int32_t kTraceError = 1;
constexpr int32_t kTraceWarning = 2;
constexpr int32_t kTraceInformation = 3;
constexpr int32_t kTraceDetail = 4;

/// The log's message class for a trace level.
uint32_t TraceMessageClass(int32_t level);

/// Writes trace messages through the object server's log, filtered by the trace level. It refers
/// to the owner's level and server, so it follows their changes; the level may change on a
/// configuration thread while the real-time thread traces.
class TraceLog {
 public:
  TraceLog(const std::atomic<int32_t>& traceLevel, IObjectServer* const& server)
      : traceLevel(traceLevel), server(server) {}

  /// Writes one message of `level` if a server is held and the trace level allows it. Real-time
  /// safe as far as the server's log is.
  void Log(int32_t level, const char* format, ...) const VELMORANT_PRINTF_FORMAT(3, 4);

 private:
  const std::atomic<int32_t>& traceLevel;
  IObjectServer* const& server;
};

}  // namespace velmorant
