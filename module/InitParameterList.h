#pragma once

#include "host/HostServices.h"
#include "host/ModuleInterfaces.h"
#include "host/Result.h"

namespace velmorant {

/// Writes each entry of `list` through `target.SetObjPara` in order and stops at the first
/// failure, which is logged through `server` (when not null) and returned, with the entry's
/// 1-based position in bits 12-15 when it is a device-messaging code that leaves them free. A null
/// list is S_OK. The list is trusted to hold as many entries as its header counts. Not real-time
/// safe.
HRESULT ApplyInitParameterList(IModuleObject& target, IObjectServer* server,
                               const InitParameterList* list);

}  // namespace velmorant
