#include "module/VelmorantInterfaceModule.h"

// The once-per-cycle entry. Until the cycle is built, a cycle does nothing.

namespace velmorant {

HRESULT CVelmorantInterfaceModule::RunCycle(ICycleTask*) { return S_OK; }

}  // namespace velmorant
