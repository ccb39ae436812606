#include "driver/VelmorantInterfaceClassFactory.h"

#include "host/Memory.h"
#include "module/VelmorantInterfaceModule.h"

namespace velmorant {

uint32_t CVelmorantInterfaceClassFactory::AddRef() {
  return refCount.fetch_add(1, std::memory_order_relaxed) + 1;
}

uint32_t CVelmorantInterfaceClassFactory::Release() {
  return refCount.fetch_sub(1, std::memory_order_acq_rel) - 1;
}

HRESULT CVelmorantInterfaceClassFactory::QueryInterface(const InterfaceId& iid, void** out) {
  return QueryOwnInterface<IClassFactory>(this, kIidClassFactory, iid, out);
}

HRESULT CVelmorantInterfaceClassFactory::ClassMapQuery(int32_t code, int32_t index,
                                                       ClassId* classId, const InterfaceId* iid,
                                                       void** outInterface,
                                                       const char** outClassName) {
  if (classId == nullptr) {
    // A failed creation always leaves the caller's out pointer null.
    if (code == kClassMapCreate && outInterface != nullptr) *outInterface = nullptr;
    return E_POINTER;
  }
  switch (code) {
    case kClassMapEnumerate:
      // Intended: past the one class the map ends with S_FALSE and writes nothing.
      if (index != 0) return S_FALSE;
      *classId = kVelmorantInterfaceClassId;
      return S_OK;
    case kClassMapCreate: {
      // Checked before anything is created: an object made for a null out pointer would be lost.
      if (outInterface == nullptr) return E_POINTER;
      if (iid == nullptr) {
        *outInterface = nullptr;
        return E_POINTER;
      }
      // The caller's ID may share memory with the out pointer, which is cleared next.
      const InterfaceId requested = *iid;
      *outInterface = nullptr;
      if (*classId != kVelmorantInterfaceClassId) return kInvalidClassId;
      return CreateModule(requested, outInterface);
    }
    case kClassMapClassName:
      // Intended: the pointer is checked before the class ID, so a foreign ID with no out pointer
      // is E_POINTER.
      if (outClassName == nullptr) return E_POINTER;
      if (*classId != kVelmorantInterfaceClassId) return kInvalidClassId;
      *outClassName = kModuleClassName;
      return S_OK;
    case kClassMapContext:
      // The module has no creation context; the host must use kClassMapCreate.
      return *classId == kVelmorantInterfaceClassId ? kInvalidContext : kInvalidClassId;
    default:
      // Intended: any other code answers "class ID is invalid", for the module's own class ID too.
      return kInvalidClassId;
  }
}

HRESULT CVelmorantInterfaceClassFactory::CreateModule(const InterfaceId& iid, void** outInterface) {
  CVelmorantInterfaceModule* module = CVelmorantInterfaceModule::Create();
  if (module == nullptr) return kOutOfMemory;
  const HRESULT hr = module->QueryInterface(iid, outInterface);
  // A failed query took no reference: Release would wrap the count and leave the object behind.
  if (Failed(hr)) module->Destroy(true);
  return hr;
}

const char* CVelmorantInterfaceClassFactory::FileName() { return kModuleFileName; }

ModuleVersion CVelmorantInterfaceClassFactory::Version() { return kModuleVersion; }

void CVelmorantInterfaceClassFactory::Destroy(bool freeMemory) {
  this->~CVelmorantInterfaceClassFactory();
  if (freeMemory) HostFree(this);
}

}  // namespace velmorant
