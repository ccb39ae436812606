#pragma once

#include <atomic>
#include <cstdint>

#include "host/HostServices.h"
#include "host/ModuleInterfaces.h"
#include "hosting/CycleHooks.h"

namespace velmorant::kernel {

/// The kernel host's task: its cyclic caller and the task interface passed to every cycle. The
/// shim's kernel thread wakes at absolute deadlines and calls RunCycle. Owned by the host;
/// references are counted but never destroy it. Constant-initialised.
class CKernelTask final : public ICyclicCaller, public ICycleTask {
 public:
  /// Modules the task calls at most.
  static constexpr int kMaxModules = 4;
  /// Added to the monotonic clock for the modules: a VM that booted seconds ago would otherwise
  /// hold back the first status of a long repeat interval, which counts from time 0.
  static constexpr int64_t kClockOffsetNs = int64_t{3600} * 1000000000;

  uint32_t AddRef() override;
  /// Answers kIidObjectBase and kIidCyclicCaller.
  HRESULT QueryInterface(const InterfaceId& iid, void** out) override;
  uint32_t Release() override;

  /// Adds `module` (with a reference) to the modules called each cycle; kOutOfMemory when full.
  /// Not real-time safe.
  HRESULT AttachCyclicModule(CallerInfo& info, ICyclicModule* module, uint32_t sortOrder,
                             uint32_t options) override;
  /// Removes the module attached with `info`, waits until no cycle call of it runs, releases it.
  /// kInvalidState for an unknown `info`. Not real-time safe.
  HRESULT DetachCyclicModule(CallerInfo& info) override;

  /// The period [ns]. Real-time safe.
  HRESULT QueryCycleTime(uint32_t* cycleTimeNs) override;
  /// The current cycle's deadline plus kClockOffsetNs [100 ns]. Real-time safe.
  HRESULT QueryCurrentTime(int64_t* time100ns) override;

  /// Period and hooks; before Start. `hooks` is not owned.
  void Configure(uint32_t cycleTimeNs, hosting::ICycleHooks* hooks);
  /// Starts the kernel thread. 0 or E_FAIL. Not real-time safe.
  HRESULT Start();
  /// Stops it after its current cycle. Not real-time safe.
  void Stop();
  /// One cycle of every attached module; `startNs` is its deadline. Task thread; real-time safe.
  void RunCycle(int64_t startNs);
  /// References held now.
  int64_t References() const;

 private:
  std::atomic<int64_t> references{0};
  uint32_t periodNs = 0;
  hosting::ICycleHooks* hooks = nullptr;
  bool running = false;
  // Read by the task thread every cycle without a lock; a detach clears the slot, then waits
  // until `calling` no longer names the module. Written by the loader alone.
  std::atomic<ICyclicModule*> slots[kMaxModules] = {};
  CallerInfo* infos[kMaxModules] = {};
  std::atomic<ICyclicModule*> calling{nullptr};
  std::atomic<int64_t> cycleStartNs{0};
};

}  // namespace velmorant::kernel
