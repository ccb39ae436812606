#include "driver/VelmorantInterfaceDriver.h"

#include <new>

#include "host/Memory.h"

namespace velmorant {

CVelmorantInterfaceDriver::~CVelmorantInterfaceDriver() { DeleteClassFactory(); }

const char* CVelmorantInterfaceDriver::DriverName() const { return kDriverName; }

HRESULT CVelmorantInterfaceDriver::Start() {
  CreateClassFactory();
  return S_OK;
}

void CVelmorantInterfaceDriver::Stop() { DeleteClassFactory(); }

HRESULT CVelmorantInterfaceDriver::CreateClassFactory() {
  // A second factory would orphan the first, which the host may still hold.
  if (classFactory != nullptr) return S_OK;
  void* memory = HostAlloc(sizeof(CVelmorantInterfaceClassFactory));
  if (memory != nullptr) classFactory = new (memory) CVelmorantInterfaceClassFactory();
  return S_OK;
}

void CVelmorantInterfaceDriver::DeleteClassFactory() {
  CVelmorantInterfaceClassFactory* held = classFactory;
  classFactory = nullptr;
  if (held != nullptr) held->Destroy(true);
}

CVelmorantInterfaceClassFactory* CVelmorantInterfaceDriver::ClassFactory() const {
  return classFactory;
}

}  // namespace velmorant
