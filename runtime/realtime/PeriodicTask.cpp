#include "runtime/realtime/PeriodicTask.h"

#include <pthread.h>
#include <sched.h>
#include <sys/mman.h>
#include <sys/prctl.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <future>
#include <memory>
#include <mutex>
#include <system_error>

#include "net/Clock.h"
#include "runtime/realtime/HostLockService.h"
#include "runtime/realtime/ThreadPlacement.h"

namespace velmorant::runtime {
namespace {

// The status step counts its interval in 100 ns ticks from time 0 and sends once more than the
// interval has passed.
static_assert(kSimulatedStartNs / 100 > int64_t{INT16_MAX} * 10000,
              "the longest status repeat interval must have passed by the first simulated cycle");

// Histograms: 1 µs buckets up to 100 ms, then one bucket for everything later.
constexpr int64_t kBucketNs = 1000;
constexpr size_t kBuckets = 100000;

// Single writer: a plain load and store is enough and costs less than a locked add.
template <typename T>
void Bump(std::atomic<T>& counter, T by) {
  counter.store(counter.load(std::memory_order_relaxed) + by, std::memory_order_relaxed);
}

// Filled by the task thread alone, read from any thread. Preallocated, so that recording costs
// the cycle neither an allocation nor a lock.
struct Histogram {
  Histogram() : buckets(new std::atomic<uint64_t>[kBuckets + 1]()) {}

  void Record(int64_t ns) {
    ns = std::max<int64_t>(ns, 0);
    const size_t bucket = std::min(static_cast<size_t>(ns / kBucketNs), kBuckets);
    Bump(buckets[bucket], uint64_t{1});
    const uint64_t count = samples.load(std::memory_order_relaxed);
    if (count == 0 || ns < minNs.load(std::memory_order_relaxed)) {
      minNs.store(ns, std::memory_order_relaxed);
    }
    if (count == 0 || ns > maxNs.load(std::memory_order_relaxed)) {
      maxNs.store(ns, std::memory_order_relaxed);
    }
    Bump(sumNs, ns);
    // A compare-exchange only for a new peak: the watcher's exchange may reset it meanwhile.
    int64_t peak = peakNs.load(std::memory_order_relaxed);
    while (ns > peak && !peakNs.compare_exchange_weak(peak, ns, std::memory_order_relaxed)) {
    }
    // Last and with release: a reader that sees `count + 1` samples sees their buckets.
    samples.store(count + 1, std::memory_order_release);
  }

  // The values at ascending 1-based `ranks`, in one pass over the buckets, so that samples added
  // meanwhile cannot put a higher rank below a lower one. A value is its bucket's upper edge, but
  // never outside [minValue, maxValue]; the last bucket has no edge.
  void ValuesAt(const uint64_t* ranks, int64_t* values, size_t n, int64_t minValue,
                int64_t maxValue) const {
    for (size_t k = 0; k < n; ++k) values[k] = maxValue;
    uint64_t seen = 0;
    size_t next = 0;
    for (size_t i = 0; i <= kBuckets && next < n; ++i) {
      seen += buckets[i].load(std::memory_order_relaxed);
      while (next < n && seen >= ranks[next]) {
        values[next++] =
            i == kBuckets ? maxValue
                          : std::clamp(static_cast<int64_t>(i + 1) * kBucketNs, minValue, maxValue);
      }
    }
  }

  std::unique_ptr<std::atomic<uint64_t>[]> buckets;
  std::atomic<uint64_t> samples{0};
  std::atomic<int64_t> sumNs{0};
  std::atomic<int64_t> minNs{0};
  std::atomic<int64_t> maxNs{0};
  // The largest since the watcher last took it.
  std::atomic<int64_t> peakNs{0};
};

// Set while a thread calls a task's modules, so that a module detaching itself from its own cycle
// does not wait for that cycle to end.
thread_local const void* tCallingTask = nullptr;

}  // namespace

struct CPeriodicTask::State {
  State(CPeriodicTask& owner, const TaskOptions& options)
      : owner(owner), options(options), periodNs(options.cycleTimeNs) {
    for (auto& slot : slots) slot.store(nullptr);
  }

  void RunThread(std::promise<PlacementRefusals> placed);
  void RunModules();
  // One module's call with the hooks around it; the caller has set tCallingTask.
  void RunSlot(std::atomic<ICyclicModule*>& slot, hosting::ICycleHooks* cycleHooks);
  // One cycle on the calling thread at `startNs`, outside the task thread.
  void RunCycleAt(int64_t startNs);

  CPeriodicTask& owner;
  const TaskOptions options;
  const int64_t periodNs;
  std::atomic<int64_t> references{0};
  std::atomic<hosting::ICycleHooks*> hooks{nullptr};

  // Read by the calling thread every cycle without a lock; a detach clears the slot, then waits
  // until `running` no longer names the module.
  std::atomic<ICyclicModule*> slots[kMaxModules];
  std::atomic<ICyclicModule*> running{nullptr};

  // Guards `infos` and the writes to `slots`.
  std::mutex configMutex;
  CallerInfo* infos[kMaxModules] = {};

  // Guards `thread`; apart from configMutex so that a module may attach from its cycle while
  // Stop waits for that cycle.
  std::mutex runMutex;
  std::thread thread;
  std::atomic<bool> stopRequested{false};

  // Nominal start of the current cycle [ns]: its deadline, or the virtual clock, which reads its
  // start already before the first cycle.
  std::atomic<int64_t> cycleStartNs{options.simulatedTime ? kSimulatedStartNs : 0};
  // When the thread actually woke up for it [ns]; the virtual clock in simulated time.
  std::atomic<int64_t> cycleWakeNs{options.simulatedTime ? kSimulatedStartNs : 0};
  std::atomic<uint64_t> cycles{0};
  std::atomic<uint64_t> overruns{0};
  std::atomic<uint64_t> overrunCycles{0};
  // Held from Start to Stop, apart from the thread: the request is the process's, not a cycle's.
  CCpuDmaLatencyHold cpuDmaLatency;
  // Spins on the task's CPU from Start to Stop when asked.
  CIdlePolling idlePolling;
  // errno of the timer slack the thread asked for, 0 when granted; read once the placement is in.
  int timerSlackError = 0;

  Histogram latency;
  Histogram execution;
};

void CPeriodicTask::State::RunThread(std::promise<PlacementRefusals> placed) {
  // The normal scheduler lets a sleep end up to the thread's timer slack (50 µs by default) late,
  // to batch wake-ups; a task wants its deadline. 1 is the least (0 would restore the default).
  if (prctl(PR_SET_TIMERSLACK, 1UL, 0UL, 0UL, 0UL) != 0) timerSlackError = errno;
  placed.set_value(PlaceCallingThread({options.rtPriority, options.cpu}));
  MarkRealTimeThread();

  int64_t deadline = net::MonotonicNs() + periodNs;
  while (!stopRequested.load(std::memory_order_acquire)) {
    net::SleepThroughSignalsUntil(deadline);
    const int64_t wake = net::MonotonicNs();
    latency.Record(wake - deadline);
    // The deadline rather than the wake-up, so that the modules see a clock without jitter.
    cycleStartNs.store(deadline, std::memory_order_relaxed);
    cycleWakeNs.store(wake, std::memory_order_relaxed);
    RunModules();
    Bump(cycles, uint64_t{1});

    deadline += periodNs;
    // The one clock read serves both the execution time and the overrun check.
    const int64_t end = net::MonotonicNs();
    execution.Record(end - wake);
    if (end > deadline) {
      // Late by one or more periods: catching up would run cycles back to back.
      const int64_t missed = (end - deadline) / periodNs + 1;
      deadline += missed * periodNs;
      Bump(overruns, static_cast<uint64_t>(missed));
      Bump(overrunCycles, uint64_t{1});
    }
  }
}

void CPeriodicTask::State::RunModules() {
  hosting::ICycleHooks* cycleHooks = hooks.load(std::memory_order_acquire);
  tCallingTask = this;
  for (auto& slot : slots) RunSlot(slot, cycleHooks);
  tCallingTask = nullptr;
}

void CPeriodicTask::State::RunSlot(std::atomic<ICyclicModule*>& slot,
                                   hosting::ICycleHooks* cycleHooks) {
  ICyclicModule* module = slot.load();
  if (module == nullptr) return;
  running.store(module);
  // Checked again after publishing `running`: a detach that cleared the slot before would not
  // have seen us and must not be called past.
  if (slot.load() == module) {
    if (cycleHooks != nullptr) cycleHooks->BeforeCycle(module);
    const HRESULT result = module->RunCycle(&owner);
    if (cycleHooks != nullptr) cycleHooks->AfterCycle(module, result);
  }
  running.store(nullptr);
}

CPeriodicTask::CPeriodicTask(const TaskOptions& options) : state(new State(*this, options)) {}

CPeriodicTask::~CPeriodicTask() {
  Stop();
  for (size_t i = 0; i < kMaxModules; ++i) {
    if (ICyclicModule* module = state->slots[i].load()) module->Release();
  }
  delete state;
}

uint32_t CPeriodicTask::AddRef() {
  return static_cast<uint32_t>(state->references.fetch_add(1) + 1);
}

HRESULT CPeriodicTask::QueryInterface(const InterfaceId& iid, void** out) {
  return QueryOwnInterface<ICyclicCaller>(this, kIidCyclicCaller, iid, out);
}

uint32_t CPeriodicTask::Release() {
  return static_cast<uint32_t>(state->references.fetch_sub(1) - 1);
}

// Modules run in slot order: a module takes the first free slot, so attach order holds until a
// detach frees a slot ahead of others. `sortOrder` and `options` are not used.
HRESULT CPeriodicTask::AttachCyclicModule(CallerInfo& info, ICyclicModule* module,
                                          uint32_t /*sortOrder*/, uint32_t /*options*/) {
  if (module == nullptr) return E_POINTER;
  std::lock_guard<std::mutex> lock(state->configMutex);
  size_t freeSlot = kMaxModules;
  for (size_t i = 0; i < kMaxModules; ++i) {
    if (state->infos[i] == &info) return kInvalidState;
    if (state->infos[i] == nullptr && freeSlot == kMaxModules) freeSlot = i;
  }
  if (freeSlot == kMaxModules) return kOutOfMemory;

  // Recognisable in a memory dump: a tag and the slot. Detach goes by the record's address.
  std::memset(info.bytes, 0, sizeof(info.bytes));
  std::memcpy(info.bytes, "PTSK", 4);
  info.bytes[4] = static_cast<uint8_t>(freeSlot);

  module->AddRef();
  state->infos[freeSlot] = &info;
  state->slots[freeSlot].store(module);
  return S_OK;
}

HRESULT CPeriodicTask::DetachCyclicModule(CallerInfo& info) {
  ICyclicModule* module = nullptr;
  {
    std::lock_guard<std::mutex> lock(state->configMutex);
    size_t slot = 0;
    while (slot < kMaxModules && state->infos[slot] != &info) ++slot;
    if (slot == kMaxModules) return kInvalidState;
    module = state->slots[slot].load();
    state->slots[slot].store(nullptr);
    state->infos[slot] = nullptr;
  }
  // Outside the lock, so that the cycle being waited for may attach or detach others.
  if (tCallingTask != state) {
    while (state->running.load() == module) {
      std::this_thread::sleep_for(std::chrono::microseconds(20));
    }
  }
  module->Release();
  return S_OK;
}

HRESULT CPeriodicTask::QueryCycleTime(uint32_t* cycleTimeNs) {
  if (cycleTimeNs == nullptr) return E_POINTER;
  *cycleTimeNs = state->options.cycleTimeNs;
  return S_OK;
}

HRESULT CPeriodicTask::QueryCurrentTime(int64_t* time100ns) {
  if (time100ns == nullptr) return E_POINTER;
  *time100ns = state->cycleStartNs.load(std::memory_order_relaxed) / 100;
  return S_OK;
}

void CPeriodicTask::SetHooks(hosting::ICycleHooks* hooks) { state->hooks.store(hooks); }

HRESULT CPeriodicTask::Start(std::vector<std::string>* warnings) {
  std::lock_guard<std::mutex> lock(state->runMutex);
  const TaskOptions& options = state->options;
  if (options.simulatedTime || options.drivenByCaller) return S_OK;
  if (state->thread.joinable()) return kInvalidState;
  if (state->periodNs <= 0) return kInvalidParameter;

  std::vector<std::string> refused;
  // Process-wide, so from here; MCL_FUTURE covers the thread's stack created next.
  if (options.lockMemory && mlockall(MCL_CURRENT | MCL_FUTURE) != 0) {
    refused.push_back(DescribeRefusal("memory lock", errno, "pages may be swapped out"));
  }
  std::string dmaLatencyRefusal;
  if (options.holdCpuDmaLatency &&
      !state->cpuDmaLatency.Hold(options.cpuDmaLatencyPath, dmaLatencyRefusal)) {
    refused.push_back(dmaLatencyRefusal);
  }

  std::string pollRefusal;
  if (options.pollIdle && !state->idlePolling.Start(options.cpu, pollRefusal)) {
    refused.push_back(pollRefusal);
  }

  std::promise<PlacementRefusals> placed;
  std::future<PlacementRefusals> placement = placed.get_future();
  state->stopRequested.store(false);
  try {
    state->thread = std::thread(&State::RunThread, state, std::move(placed));
  } catch (const std::system_error&) {
    state->idlePolling.Stop();
    state->cpuDmaLatency.Release();
    return E_FAIL;
  }
  DescribeRefusals({options.rtPriority, options.cpu}, placement.get(), refused);
  if (state->timerSlackError != 0) {
    refused.push_back(DescribeRefusal("timer slack of 1 ns", state->timerSlackError,
                                      "wake-ups may come up to 50 us late"));
  }
  if (warnings != nullptr) warnings->insert(warnings->end(), refused.begin(), refused.end());
  return S_OK;
}

void CPeriodicTask::Stop() {
  std::lock_guard<std::mutex> lock(state->runMutex);
  if (!state->thread.joinable()) return;
  state->stopRequested.store(true, std::memory_order_release);
  state->thread.join();
  state->idlePolling.Stop();
  state->cpuDmaLatency.Release();
}

// Only in simulated time: next to a task thread it would call the modules from two threads.
void CPeriodicTask::RunSimulated(uint64_t cycles) {
  if (!state->options.simulatedTime) return;
  for (uint64_t i = 0; i < cycles; ++i) {
    const uint64_t index = state->cycles.load(std::memory_order_relaxed);
    state->RunCycleAt(kSimulatedStartNs + static_cast<int64_t>(index) * state->periodNs);
  }
}

// The caller's own clock stands for both the deadline and the wake-up.
void CPeriodicTask::RunCycleAt(int64_t startNs) {
  if (!state->options.drivenByCaller) return;
  state->RunCycleAt(startNs);
}

// Found by a scan rather than kept by index: a detach may have moved the modules' slots.
void CPeriodicTask::RunModuleCycleAt(const ICyclicModule* module, int64_t startNs) {
  if (!state->options.drivenByCaller || module == nullptr) return;
  state->cycleStartNs.store(startNs, std::memory_order_relaxed);
  state->cycleWakeNs.store(startNs, std::memory_order_relaxed);
  hosting::ICycleHooks* cycleHooks = state->hooks.load(std::memory_order_acquire);
  tCallingTask = state;
  for (auto& slot : state->slots) {
    if (slot.load() != module) continue;
    state->RunSlot(slot, cycleHooks);
    break;
  }
  tCallingTask = nullptr;
}

void CPeriodicTask::State::RunCycleAt(int64_t startNs) {
  cycleStartNs.store(startNs, std::memory_order_relaxed);
  cycleWakeNs.store(startNs, std::memory_order_relaxed);
  RunModules();
  Bump(cycles, uint64_t{1});
}

LatencyStats CPeriodicTask::ReadLatency() const {
  LatencyStats stats{};
  stats.cycles = state->cycles.load(std::memory_order_relaxed);
  stats.overruns = state->overruns.load(std::memory_order_relaxed);
  stats.overrunCycles = state->overrunCycles.load(std::memory_order_relaxed);
  stats.execution = ReadExecution();
  const Histogram& h = state->latency;
  const uint64_t count = h.samples.load(std::memory_order_acquire);
  if (count == 0) return stats;
  // Minimum before maximum: both only move outwards, so the pair read stays ordered while the
  // thread adds samples.
  stats.minNs = h.minNs.load(std::memory_order_relaxed);
  stats.maxNs = h.maxNs.load(std::memory_order_relaxed);
  stats.meanNs =
      static_cast<double>(h.sumNs.load(std::memory_order_relaxed)) / static_cast<double>(count);
  const uint64_t ranks[] = {(count * 990 + 999) / 1000, (count * 999 + 999) / 1000};
  int64_t values[2];
  h.ValuesAt(ranks, values, 2, stats.minNs, stats.maxNs);
  stats.p99Ns = values[0];
  stats.p999Ns = values[1];
  return stats;
}

ExecutionStats CPeriodicTask::ReadExecution() const {
  ExecutionStats stats{};
  const Histogram& h = state->execution;
  const uint64_t count = h.samples.load(std::memory_order_acquire);
  if (count == 0) return stats;
  stats.samples = count;
  // Same order as for the latency, for the same reason.
  stats.minNs = h.minNs.load(std::memory_order_relaxed);
  stats.maxNs = h.maxNs.load(std::memory_order_relaxed);
  stats.meanNs =
      static_cast<double>(h.sumNs.load(std::memory_order_relaxed)) / static_cast<double>(count);
  const uint64_t ranks[] = {(count + 1) / 2, (count * 990 + 999) / 1000};
  int64_t values[2];
  h.ValuesAt(ranks, values, 2, stats.minNs, stats.maxNs);
  stats.medianNs = values[0];
  stats.p99Ns = values[1];
  return stats;
}

CyclePeaks CPeriodicTask::TakePeaks() {
  return {state->latency.peakNs.exchange(0, std::memory_order_relaxed),
          state->execution.peakNs.exchange(0, std::memory_order_relaxed)};
}

uint64_t CPeriodicTask::OverrunCycles() const {
  return state->overrunCycles.load(std::memory_order_relaxed);
}

int64_t CPeriodicTask::CurrentStartNs() const {
  return state->cycleStartNs.load(std::memory_order_relaxed);
}

int64_t CPeriodicTask::CurrentWakeNs() const {
  return state->cycleWakeNs.load(std::memory_order_relaxed);
}

uint64_t CPeriodicTask::Cycles() const { return state->cycles.load(std::memory_order_relaxed); }

int64_t CPeriodicTask::References() const { return state->references.load(); }

}  // namespace velmorant::runtime
