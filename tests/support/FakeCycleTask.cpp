/*
 * Answers the task's two queries through one helper, where the query's plan can override the
 * result code and the test's settings supply the value.
 */
#include "tests/support/FakeCycleTask.h"

namespace velmorant::testing {

namespace {

// One query against its plan: a programmed result writes only when told to.
template <typename Value>
HRESULT Answer(CallPlan& plan, bool writeOnProgrammedResult, Value value, Value* out) {
  // Taken before the null check so that a null query also counts; E_POINTER then wins over a
  // programmed result.
  const auto planned = plan.Next();
  if (out == nullptr) return E_POINTER;
  if (!planned || writeOnProgrammedResult) *out = value;
  return planned ? *planned : S_OK;
}

}  // namespace

HRESULT FakeCycleTask::QueryInterface(const InterfaceId& iid, void** out) {
  return QueryOwnInterface<ICycleTask>(this, kIidObjectBase, iid, out);
}

HRESULT FakeCycleTask::QueryCycleTime(uint32_t* cycleTimeNs) {
  return Answer(queryCycleTimePlan, writeOnProgrammedResult, cycleTime, cycleTimeNs);
}

HRESULT FakeCycleTask::QueryCurrentTime(int64_t* time100ns) {
  return Answer(queryCurrentTimePlan, writeOnProgrammedResult, now, time100ns);
}

}  // namespace velmorant::testing
