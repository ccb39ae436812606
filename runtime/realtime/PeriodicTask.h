#pragma once

#include <atomic>
#include <cstdint>
#include <string>
#include <thread>
#include <vector>

#include "host/HostServices.h"
#include "host/ModuleInterfaces.h"
#include "hosting/CycleHooks.h"
#include "runtime/realtime/CpuDmaLatency.h"
#include "runtime/realtime/IdlePolling.h"

namespace velmorant::runtime {

/// Where the virtual clock of simulated time puts the first cycle [ns]: an hour, as on a machine
/// up for a while. A real run's first cycle lies that far from 0 on the monotonic clock too, so
/// that every status repeat interval (at most 32767 ms) has passed by it and the first status goes
/// out at once in both.
constexpr int64_t kSimulatedStartNs = int64_t{3600} * 1000000000;

/// How a task runs.
struct TaskOptions {
  /// Period [ns].
  uint32_t cycleTimeNs = 1000000;
  /// Cycles back to back on a virtual clock that starts at kSimulatedStartNs and advances by
  /// exactly one period per cycle.
  bool simulatedTime = false;
  /// No thread of its own: the caller's loop owns the period and runs each cycle with RunCycleAt
  /// on its own clock, and places its own thread; nothing of the placement below applies.
  bool drivenByCaller = false;
  /// SCHED_FIFO priority of the task thread; 0 = the normal scheduler.
  int rtPriority = 0;
  /// CPU the task thread is pinned to; -1 = any.
  int cpu = -1;
  /// mlockall(MCL_CURRENT | MCL_FUTURE) before the first cycle.
  bool lockMemory = false;
  /// Hold the CPUs' wake-up latency limit at 0 µs from Start to Stop (CCpuDmaLatencyHold).
  bool holdCpuDmaLatency = false;
  /// Keep `cpu` from halting while the task sleeps, by a spinning thread of the lowest class on
  /// it (CIdlePolling); nothing without a `cpu`.
  bool pollIdle = false;
  /// Where that limit is written; tests point it elsewhere.
  std::string cpuDmaLatencyPath = kCpuDmaLatencyPath;
};

/// Execution time of the task thread's cycles: from the wake-up to the end of the last module's
/// cycle and its hooks.
struct ExecutionStats {
  uint64_t samples;  ///< cycles measured
  int64_t minNs;     ///< exact
  double meanNs;     ///< exact
  int64_t medianNs;  ///< to 1 µs, within [minNs, maxNs]
  int64_t p99Ns;     ///< to 1 µs, within [minNs, maxNs]
  int64_t maxNs;     ///< exact
};

/// Wake-up latency of the task thread (how late each cycle started after its deadline) and the
/// periods it missed.
struct LatencyStats {
  uint64_t cycles;    ///< cycles run
  uint64_t overruns;  ///< periods skipped because a cycle ended after the next deadline
  int64_t minNs;      ///< earliest wake-up after a deadline, exact
  double meanNs;      ///< exact
  int64_t p99Ns;      ///< to 1 µs, within [minNs, maxNs]
  int64_t p999Ns;     ///< to 1 µs, within [minNs, maxNs]
  int64_t maxNs;      ///< latest, exact
  /// Here too, so that whatever carries the latency carries the execution time with it.
  ExecutionStats execution;
  /// Cycles that ended after the next deadline, each skipping one or more periods; at most
  /// `cycles`.
  uint64_t overrunCycles;
};

/// The largest figures of the cycles since a watcher last asked [ns].
struct CyclePeaks {
  int64_t wakeLatencyNs;
  int64_t executionNs;
};

/// One periodic task: its cyclic caller and the task interface it passes to every cycle. A thread
/// of its own wakes at absolute deadlines (clock_nanosleep, TIMER_ABSTIME, CLOCK_MONOTONIC) with
/// the least timer slack, or, in simulated time, the caller runs cycles back to back. Owned by the
/// runtime; references are counted but never destroy it.
class CPeriodicTask final : public ICyclicCaller, public ICycleTask {
 public:
  /// Modules one task calls at most.
  static constexpr size_t kMaxModules = 128;

  explicit CPeriodicTask(const TaskOptions& options);
  /// Stops the thread and releases the modules still attached.
  ~CPeriodicTask();
  CPeriodicTask(const CPeriodicTask&) = delete;
  CPeriodicTask& operator=(const CPeriodicTask&) = delete;

  /// Counts a reference. Real-time safe.
  uint32_t AddRef() override;
  /// Answers kIidObjectBase and kIidCyclicCaller. Real-time safe.
  HRESULT QueryInterface(const InterfaceId& iid, void** out) override;
  /// Drops a reference; never destroys the task. Real-time safe.
  uint32_t Release() override;

  /// Adds `module` (with a reference) to the modules called each cycle, in attach order except
  /// that a slot freed by a detach is taken first; more than kMaxModules fail with
  /// kOutOfMemory. Not real-time safe.
  HRESULT AttachCyclicModule(CallerInfo& info, ICyclicModule* module, uint32_t sortOrder,
                             uint32_t options) override;
  /// Removes the module attached with `info` and returns only once no cycle call of it is
  /// running; then releases it. Unknown `info`: kInvalidState. Not real-time safe.
  HRESULT DetachCyclicModule(CallerInfo& info) override;

  /// The period [ns]. Real-time safe.
  HRESULT QueryCycleTime(uint32_t* cycleTimeNs) override;
  /// The current cycle's start [100 ns]: monotonic clock, or the virtual clock in simulated time.
  /// Real-time safe.
  HRESULT QueryCurrentTime(int64_t* time100ns) override;

  /// Hooks run around each module's cycle; set before Start. Not owned.
  void SetHooks(hosting::ICycleHooks* hooks);
  /// Starts the task thread (nothing in simulated time). Settings the system refuses (priority,
  /// affinity, memory lock, CPU wake-up latency) are not failures: each adds one line to
  /// `warnings`. Not real-time safe.
  HRESULT Start(std::vector<std::string>* warnings);
  /// Stops the task thread after its current cycle, then lets go of the CPU wake-up latency
  /// limit. Not real-time safe.
  void Stop();
  /// Simulated time: runs `cycles` cycles on the calling thread. Not real-time safe.
  void RunSimulated(uint64_t cycles);
  /// Driven by the caller: runs one cycle on the calling thread, with `startNs` as its nominal
  /// start on CLOCK_MONOTONIC (what the modules read as the current time); nothing otherwise. One
  /// thread at a time, never beside an attach or detach of the same module; real-time safe.
  void RunCycleAt(int64_t startNs);
  /// Driven by the caller: runs the cycle of `module` alone, as RunCycleAt runs every module's,
  /// for a loop that calls each module from a function of its own; an unattached module is not
  /// called. Not counted in Cycles(). The same thread rules as RunCycleAt; real-time safe.
  void RunModuleCycleAt(const ICyclicModule* module, int64_t startNs);

  /// Latency so far, from any thread; zero in simulated time. Not real-time safe.
  LatencyStats ReadLatency() const;
  /// Execution time so far, from any thread; zero in simulated time. Not real-time safe.
  ExecutionStats ReadExecution() const;
  /// The largest wake-up latency and execution time of the cycles since the previous call, which
  /// start again from 0; every cycle counts in the figures of exactly one call. Zero in simulated
  /// time. One caller, any thread. Real-time safe.
  CyclePeaks TakePeaks();
  /// Cycles whose execution overran their period so far, from any thread. Real-time safe.
  uint64_t OverrunCycles() const;
  /// The current cycle's nominal start [ns]: its deadline on CLOCK_MONOTONIC, or the virtual
  /// clock. Real-time safe.
  int64_t CurrentStartNs() const;
  /// When the task thread actually woke up for the current cycle [ns], on CLOCK_MONOTONIC; the
  /// virtual clock in simulated time. Real-time safe.
  int64_t CurrentWakeNs() const;
  /// Cycles run so far, from any thread. Real-time safe.
  uint64_t Cycles() const;
  /// References held now. Real-time safe.
  int64_t References() const;

 private:
  struct State;
  State* state;
};

}  // namespace velmorant::runtime
