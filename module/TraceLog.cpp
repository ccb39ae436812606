/*
 * Forwards printf-style messages to the object server under a class derived from their level,
 * dropping filtered ones before their arguments are touched.
 */
#include "module/TraceLog.h"

namespace velmorant {

uint32_t TraceMessageClass(int32_t level) {
  switch (level) {
    case kTraceError:
      return kLogClassError;
    case kTraceWarning:
      return kLogClassWarning;
    case kTraceInformation:
      return kLogClassInformation;
    default:
      return kLogClassDetail;
  }
}

void TraceLog::Log(int32_t level, const char* format, ...) const {
  // Reads the owner's pointer once, so the null test and the call below use the same server.
  IObjectServer* const target = server;
  if (target == nullptr || traceLevel.load(std::memory_order_relaxed) < level) return;
  va_list args;
  va_start(args, format);
  target->LogFormattedList(TraceMessageClass(level), format, args);
  va_end(args);
}

}  // namespace velmorant
