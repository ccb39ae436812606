#pragma once

#include <cstdint>
#include <functional>
#include <vector>

#include "host/HostServices.h"
#include "host/ModuleInterfaces.h"
#include "tests/support/FakeRefCount.h"

namespace velmorant::testing {

/// A task's cyclic caller: records attaches and detaches and can run the attached module's cycle.
/// Owned by the test; Release only counts.
class FakeCyclicCaller final : public ICyclicCaller {
 public:
  /// The byte pattern AttachCyclicModule writes into the caller's record.
  static constexpr uint8_t kRecordByte = 0xC7;

  /// Which call a CallerCall records.
  enum class CallerOperation { kAttach, kDetach };

  /// One attach or detach, failed ones included.
  struct CallerCall {
    CallerOperation operation;
    /// Address of the record passed, to check that detach gets the record attach filled.
    const CallerInfo* info;
    ICyclicModule* module;
    uint32_t sortOrder;
    uint32_t options;
    HRESULT result;
  };

  FakeCyclicCaller() = default;
  FakeCyclicCaller(const FakeCyclicCaller&) = delete;
  FakeCyclicCaller& operator=(const FakeCyclicCaller&) = delete;

  uint32_t AddRef() override { return refs.AddRef(); }
  /// Answers kIidObjectBase and kIidCyclicCaller.
  HRESULT QueryInterface(const InterfaceId& iid, void** out) override;
  uint32_t Release() override { return refs.Release(); }

  /// Fills the record with kRecordByte and holds a reference on the module until it is detached.
  HRESULT AttachCyclicModule(CallerInfo& info, ICyclicModule* module, uint32_t sortOrder,
                             uint32_t options) override;
  /// Releases the module attached with `info`; a record never attached fails with
  /// kInvalidState.
  HRESULT DetachCyclicModule(CallerInfo& info) override;

  /// Runs one cycle of every attached module with `task`; the last result.
  HRESULT RunAttached(ICycleTask* task);

  /// Runs at the start of every AttachCyclicModule and DetachCyclicModule, on the module's
  /// thread: what a host may do while the module waits on it. Empty by default.
  std::function<void()> duringAttach;
  std::function<void()> duringDetach;

  /// What AttachCyclicModule answers.
  CallPlan& AttachPlan() { return attachPlan; }
  /// What DetachCyclicModule answers.
  CallPlan& DetachPlan() { return detachPlan; }
  /// Every call, in order.
  const std::vector<CallerCall>& Calls() const { return calls; }
  /// Modules attached now.
  size_t Attached() const { return attached.size(); }
  int64_t References() const { return refs.References(); }

 private:
  struct Attachment {
    const CallerInfo* info;
    ICyclicModule* module;
  };

  FakeRefCount refs;
  CallPlan attachPlan;
  CallPlan detachPlan;
  std::vector<CallerCall> calls;
  std::vector<Attachment> attached;
};

}  // namespace velmorant::testing
