#include "kernel/KernelObjectServer.h"

#include "kernel/KernelShim.h"

namespace velmorant::kernel {

uint32_t CKernelObjectServer::AddRef() {
  return static_cast<uint32_t>(references.fetch_add(1, std::memory_order_relaxed) + 1);
}

uint32_t CKernelObjectServer::Release() {
  return static_cast<uint32_t>(references.fetch_sub(1, std::memory_order_relaxed) - 1);
}

HRESULT CKernelObjectServer::QueryInterface(const InterfaceId& iid, void** out) {
  return QueryOwnInterface<IObjectServer>(this, kIidObjectBase, iid, out);
}

HRESULT CKernelObjectServer::RegisterObject(uint32_t objectId, IObjectBase* object) {
  if (objectId == 0) return kInvalidObjectId;
  if (object == nullptr) return E_POINTER;
  Entry* free = nullptr;
  for (Entry& entry : registry) {
    if (entry.objectId == objectId) return kInvalidObjectId;
    if (entry.objectId == 0 && free == nullptr) free = &entry;
  }
  if (free == nullptr) return kInvalidObjectId;
  object->AddRef();
  *free = {objectId, object};
  return S_OK;
}

HRESULT CKernelObjectServer::UnregisterObject(uint32_t objectId) {
  for (Entry& entry : registry) {
    if (objectId == 0 || entry.objectId != objectId) continue;
    IObjectBase* object = entry.object;
    entry = {};
    // Out of the registry first: the last release destroys the object, which may call back.
    object->Release();
    return S_OK;
  }
  return kInvalidObjectId;
}

HRESULT CKernelObjectServer::ResolveObjectInterface(uint32_t objectId, const InterfaceId& iid,
                                                    void** out) {
  if (out == nullptr) return E_POINTER;
  for (const Entry& entry : registry) {
    if (objectId != 0 && entry.objectId == objectId) return entry.object->QueryInterface(iid, out);
  }
  *out = nullptr;
  return kInvalidObjectId;
}

HRESULT CKernelObjectServer::LogFormatted(uint32_t flags, const char* format, ...) {
  va_list args;
  va_start(args, format);
  const HRESULT hr = LogFormattedList(flags, format, args);
  va_end(args);
  return hr;
}

HRESULT CKernelObjectServer::LogFormattedList(uint32_t flags, const char* format, va_list args) {
  if (format == nullptr) return E_POINTER;
  vk_host_log(flags, format, args);
  return S_OK;
}

int64_t CKernelObjectServer::References() const {
  return references.load(std::memory_order_relaxed);
}

}  // namespace velmorant::kernel
