/*
 * Keeps a list of attached modules beside a log of calls. Attach and detach take the same path:
 * the hook, then the plan, then the default behaviour, then the log entry. A programmed result
 * replaces the default behaviour, so even a programmed success changes no attachment.
 */
#include "tests/support/FakeCyclicCaller.h"

#include <algorithm>
#include <cstring>

namespace velmorant::testing {

HRESULT FakeCyclicCaller::QueryInterface(const InterfaceId& iid, void** out) {
  return QueryOwnInterface<ICyclicCaller>(this, kIidCyclicCaller, iid, out);
}

HRESULT FakeCyclicCaller::AttachCyclicModule(CallerInfo& info, ICyclicModule* module,
                                             uint32_t sortOrder, uint32_t options) {
  if (duringAttach) duringAttach();
  HRESULT result = S_OK;
  if (const auto planned = attachPlan.Next()) {
    result = *planned;
  } else if (module == nullptr) {
    result = E_POINTER;
  } else {
    std::memset(info.bytes, kRecordByte, sizeof(info.bytes));
    // Balanced by the Release in DetachCyclicModule.
    module->AddRef();
    attached.push_back({&info, module});
  }
  // Logged last, so calls made from inside the hook come earlier in the log.
  calls.push_back({CallerOperation::kAttach, &info, module, sortOrder, options, result});
  return result;
}

HRESULT FakeCyclicCaller::DetachCyclicModule(CallerInfo& info) {
  if (duringDetach) duringDetach();
  HRESULT result = S_OK;
  if (const auto planned = detachPlan.Next()) {
    result = *planned;
  } else {
    // Matches the record's address, not its contents; if one record was attached twice, the
    // earliest entry goes first.
    const auto found = std::find_if(attached.begin(), attached.end(),
                                    [&](const Attachment& a) { return a.info == &info; });
    if (found == attached.end()) {
      result = kInvalidState;
    } else {
      found->module->Release();
      attached.erase(found);
    }
  }
  calls.push_back({CallerOperation::kDetach, &info, nullptr, 0, 0, result});
  return result;
}

HRESULT FakeCyclicCaller::RunAttached(ICycleTask* task) {
  HRESULT result = S_OK;
  // A copy: a cycle may detach its own module.
  const std::vector<Attachment> now = attached;
  // Later results overwrite earlier ones, so a failure followed by a success is not reported; with
  // nothing attached the result is S_OK.
  for (const Attachment& a : now) result = a.module->RunCycle(task);
  return result;
}

}  // namespace velmorant::testing
