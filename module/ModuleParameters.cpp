#include "module/VelmorantInterfaceModule.h"

// Parameter and data-area access by PID. Until it is built, every request is refused.

namespace velmorant {

HRESULT CVelmorantInterfaceModule::TcReadObjPara(uint32_t, uint32_t&, void*&, uint32_t) {
  return E_FAIL;
}

HRESULT CVelmorantInterfaceModule::TcSetObjPara(uint32_t, uint32_t, const void*, uint32_t) {
  return E_FAIL;
}

HRESULT CVelmorantInterfaceModule::ParameterPointer(uint32_t, uint32_t*, void**) { return E_FAIL; }

HRESULT CVelmorantInterfaceModule::AreaPointer(uint32_t, uint32_t, uint32_t*, void**, uint32_t) {
  return E_FAIL;
}

HRESULT CVelmorantInterfaceModule::CheckParameterRange(uint32_t, uint32_t) { return E_FAIL; }

HRESULT CVelmorantInterfaceModule::WatchRead(uint32_t, uint32_t*, void*) { return E_FAIL; }

HRESULT CVelmorantInterfaceModule::WatchWrite(uint32_t, uint32_t, const void*) { return E_FAIL; }

HRESULT CVelmorantInterfaceModule::ApplyInitParameterList(const InitParameterList*) {
  return E_FAIL;
}

}  // namespace velmorant
