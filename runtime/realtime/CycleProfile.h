#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>

namespace velmorant::runtime {

/// Where a task's cycles spend their time, summed over a run (`velmorant run --profile`). Each
/// span is read on CLOCK_MONOTONIC around one piece of work; spans nest (a poll runs inside a
/// module's cycle, a recorder push inside a hook), and what lies between them is the summary's
/// business. Written from the task thread and, for sends, from any thread; read from any thread.
class CCycleProfile {
 public:
  /// The spans measured.
  enum Span : size_t {
    kPoll,      ///< PollReceived, whole: readiness, receive calls and the handing over
    kDelivery,  ///< the receivers' OnDatagram calls inside it
    kSend,      ///< SendDatagram, whole
    kRunCycle,  ///< a module's RunCycle, between its hooks
    kHooks,     ///< BeforeCycle and AfterCycle, whole
    kRecorder,  ///< the recorder's Push inside AfterCycle
    kSpans
  };
  /// The system calls counted.
  enum Call : size_t {
    kReceiveCall,    ///< recvmmsg
    kReadinessCall,  ///< the task's shared readiness check
    kSendCall,       ///< sendto
    kCalls
  };

  /// Everything summed so far.
  struct Totals {
    int64_t ns[kSpans];
    uint64_t calls[kCalls];
  };

  /// Adds `ns` to `span`. Real-time safe.
  void Add(Span span, int64_t ns) { spans[span].fetch_add(ns, std::memory_order_relaxed); }
  /// Counts one call. Real-time safe.
  void Count(Call call) { calls[call].fetch_add(1, std::memory_order_relaxed); }
  /// The sums now; any thread.
  Totals Read() const;

 private:
  std::atomic<int64_t> spans[kSpans] = {};
  std::atomic<uint64_t> calls[kCalls] = {};
};

/// CLOCK_MONOTONIC now [ns] when `profile` is set, else 0 without reading the clock. Real-time
/// safe.
int64_t ProfileNow(const CCycleProfile* profile);

/// Adds the time since `startNs` to `span` of `profile`, if set. Real-time safe.
void ProfileSince(CCycleProfile* profile, CCycleProfile::Span span, int64_t startNs);

}  // namespace velmorant::runtime
