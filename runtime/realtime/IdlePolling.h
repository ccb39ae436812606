#pragma once

#include <atomic>
#include <string>
#include <thread>

namespace velmorant::runtime {

/// Keeps one CPU busy while its task sleeps, as a kernel booted with idle=poll keeps all of them:
/// a thread of the lowest class (SCHED_IDLE) pinned to it spins, so the CPU never halts between
/// cycles. A halted virtual CPU gives its core to the host, which leaves the next cycle cold
/// caches; the task preempts the spinner at its wake-up as it would the idle loop. Costs that CPU
/// whole, which a CPU set aside for the task has to spare. Not real-time safe.
class CIdlePolling {
 public:
  CIdlePolling() = default;
  /// Stops the spinner.
  ~CIdlePolling();
  CIdlePolling(const CIdlePolling&) = delete;
  CIdlePolling& operator=(const CIdlePolling&) = delete;

  /// Starts spinning on `cpu`. A refusal (no such CPU, no SCHED_IDLE) is one line in `warning`
  /// and spins nowhere; true when it spins.
  bool Start(int cpu, std::string& warning);
  /// Stops and joins the spinner; nothing when none runs.
  void Stop();
  /// Whether a spinner runs now.
  bool Running() const { return thread.joinable(); }

 private:
  std::thread thread;
  std::atomic<bool> stopping{false};
};

}  // namespace velmorant::runtime
