#include "module/VelmorantInterfaceModule.h"

// State machine, OP hold and image access. Until the transitions are built, the object stays in
// INIT and every request to change state or hold OP is refused.

namespace velmorant {

HRESULT CVelmorantInterfaceModule::TcChangeObjState(ObjectState, IObjectServer*,
                                                    const InitParameterList*) {
  return E_FAIL;
}

HRESULT CVelmorantInterfaceModule::TcReadObjState(ObjectState* out) {
  if (out == nullptr) return E_POINTER;
  *out = objState;
  return S_OK;
}

HRESULT CVelmorantInterfaceModule::RequestOpRelease() { return S_OK; }

HRESULT CVelmorantInterfaceModule::TryHoldOp() { return E_FAIL; }

HRESULT CVelmorantInterfaceModule::ReleaseOpHold() { return kAdsInvalidState; }

HRESULT CVelmorantInterfaceModule::HoldOp() { return E_FAIL; }

HRESULT CVelmorantInterfaceModule::MapImage(uint32_t, uint32_t, uint32_t, void**) { return E_FAIL; }

HRESULT CVelmorantInterfaceModule::UnmapImage() { return ReleaseOpHold(); }

HRESULT CVelmorantInterfaceModule::QueryImageSize(uint32_t, uint32_t*) { return E_FAIL; }

HRESULT CVelmorantInterfaceModule::SetObjStateIP(IObjectServer*, const InitParameterList*) {
  return E_FAIL;
}
HRESULT CVelmorantInterfaceModule::SetObjStatePS(const InitParameterList*) { return E_FAIL; }
HRESULT CVelmorantInterfaceModule::SetObjStateSO() { return E_FAIL; }
HRESULT CVelmorantInterfaceModule::SetObjStateOS() { return E_FAIL; }
HRESULT CVelmorantInterfaceModule::SetObjStateSP() { return E_FAIL; }
HRESULT CVelmorantInterfaceModule::SetObjStatePI() { return E_FAIL; }
HRESULT CVelmorantInterfaceModule::OpenUDPServer(uint16_t) { return E_FAIL; }
void CVelmorantInterfaceModule::CloseUDPServer() {}
HRESULT CVelmorantInterfaceModule::AddModuleToCaller() { return E_FAIL; }
void CVelmorantInterfaceModule::RemoveModuleFromCaller() {}

}  // namespace velmorant
