#pragma once

#include <cstdint>

#include "host/HostServices.h"
#include "host/InterfaceId.h"
#include "host/ObjectBase.h"
#include "host/Result.h"
#include "tests/support/FakeRefCount.h"

namespace velmorant::testing {

/// The task that calls a module: a cycle time and a clock that the test sets. Owned by the test;
/// Release only counts.
class FakeCycleTask final : public ICycleTask {
 public:
  /// Cycle time of a new fake [ns]: 1 ms.
  static constexpr uint32_t kDefaultCycleTimeNs = 1000000;

  /// A 1 ms task at time 0.
  FakeCycleTask() = default;
  FakeCycleTask(const FakeCycleTask&) = delete;
  FakeCycleTask& operator=(const FakeCycleTask&) = delete;

  /// Adds a reference and returns the new count.
  uint32_t AddRef() override { return refs.AddRef(); }
  /// Answers kIidObjectBase only.
  HRESULT QueryInterface(const InterfaceId& iid, void** out) override;
  /// Drops a reference and returns the new count; never destroys the fake.
  uint32_t Release() override { return refs.Release(); }

  /// Writes the cycle time; E_POINTER for null, which still counts as a query.
  HRESULT QueryCycleTime(uint32_t* cycleTimeNs) override;
  /// Writes the current time; E_POINTER for null, which still counts as a query.
  HRESULT QueryCurrentTime(int64_t* time100ns) override;

  /// Sets what QueryCycleTime reports [ns].
  void SetCycleTimeNs(uint32_t cycleTimeNs) { cycleTime = cycleTimeNs; }
  /// Sets what QueryCurrentTime reports [100 ns].
  void SetTime(int64_t time100ns) { now = time100ns; }
  /// Moves the clock on by `ticks100ns` [100 ns].
  void Advance(int64_t ticks100ns) { now += ticks100ns; }
  /// With true, a query answered by its plan still writes its value; by default it writes nothing.
  void SetWriteOnProgrammedResult(bool write) { writeOnProgrammedResult = write; }

  /// What QueryCycleTime answers; its call count is the number of queries.
  CallPlan& QueryCycleTimePlan() { return queryCycleTimePlan; }
  /// What QueryCurrentTime answers; its call count is the number of queries.
  CallPlan& QueryCurrentTimePlan() { return queryCurrentTimePlan; }

  /// References held on the fake itself now.
  int64_t References() const { return refs.References(); }

 private:
  FakeRefCount refs;
  CallPlan queryCycleTimePlan;
  CallPlan queryCurrentTimePlan;
  uint32_t cycleTime = kDefaultCycleTimeNs;
  int64_t now = 0;
  bool writeOnProgrammedResult = false;
};

}  // namespace velmorant::testing
