#include "kernel/KernelTask.h"

#include <cstring>

#include "kernel/KernelShim.h"

namespace velmorant::kernel {

uint32_t CKernelTask::AddRef() { return static_cast<uint32_t>(++references); }

HRESULT CKernelTask::QueryInterface(const InterfaceId& iid, void** out) {
  return QueryOwnInterface<ICyclicCaller>(this, kIidCyclicCaller, iid, out);
}

uint32_t CKernelTask::Release() { return static_cast<uint32_t>(--references); }

HRESULT CKernelTask::AttachCyclicModule(CallerInfo& info, ICyclicModule* module,
                                        uint32_t /*sortOrder*/, uint32_t /*options*/) {
  if (module == nullptr) return E_POINTER;
  int freeSlot = kMaxModules;
  for (int i = 0; i < kMaxModules; ++i) {
    if (infos[i] == &info) return kInvalidState;
    if (infos[i] == nullptr && freeSlot == kMaxModules) freeSlot = i;
  }
  if (freeSlot == kMaxModules) return kOutOfMemory;
  // Recognisable in a memory dump: a tag and the slot. Detach goes by the record's address.
  std::memset(info.bytes, 0, sizeof(info.bytes));
  std::memcpy(info.bytes, "KTSK", 4);
  info.bytes[4] = static_cast<uint8_t>(freeSlot);
  module->AddRef();
  infos[freeSlot] = &info;
  slots[freeSlot].store(module);
  return S_OK;
}

HRESULT CKernelTask::DetachCyclicModule(CallerInfo& info) {
  int slot = 0;
  while (slot < kMaxModules && infos[slot] != &info) ++slot;
  if (slot == kMaxModules) return kInvalidState;
  ICyclicModule* module = slots[slot].load();
  slots[slot].store(nullptr);
  infos[slot] = nullptr;
  while (calling.load() == module) vk_sleep_us(20);
  module->Release();
  return S_OK;
}

HRESULT CKernelTask::QueryCycleTime(uint32_t* cycleTimeNs) {
  if (cycleTimeNs == nullptr) return E_POINTER;
  *cycleTimeNs = periodNs;
  return S_OK;
}

HRESULT CKernelTask::QueryCurrentTime(int64_t* time100ns) {
  if (time100ns == nullptr) return E_POINTER;
  *time100ns = (cycleStartNs.load(std::memory_order_relaxed) + kClockOffsetNs) / 100;
  return S_OK;
}

void CKernelTask::Configure(uint32_t cycleTimeNs, hosting::ICycleHooks* cycleHooks) {
  periodNs = cycleTimeNs;
  hooks = cycleHooks;
}

HRESULT CKernelTask::Start() {
  if (running) return kInvalidState;
  if (vk_task_start(periodNs) != 0) return E_FAIL;
  running = true;
  return S_OK;
}

void CKernelTask::Stop() {
  if (!running) return;
  vk_task_stop();
  running = false;
}

void CKernelTask::RunCycle(int64_t startNs) {
  cycleStartNs.store(startNs, std::memory_order_relaxed);
  for (auto& slot : slots) {
    ICyclicModule* module = slot.load();
    if (module == nullptr) continue;
    calling.store(module);
    // Checked again after publishing `calling`: a detach that cleared the slot before would not
    // have seen us and must not be called past.
    if (slot.load() == module) {
      if (hooks != nullptr) hooks->BeforeCycle(module);
      const HRESULT result = module->RunCycle(this);
      if (hooks != nullptr) hooks->AfterCycle(module, result);
    }
    calling.store(nullptr);
  }
}

int64_t CKernelTask::References() const { return references.load(); }

}  // namespace velmorant::kernel
