#pragma once

#include "host/InterfaceId.h"
#include "host/ModuleInterfaces.h"
#include "module/VelmorantInterfaceModule.h"

namespace velmorant::testing {

/// One interface the module answers, and how to tell the pointer a query stores for it.
struct ModuleInterfaceCase {
  const char* name;
  InterfaceId iid;
  /// The pointer the object itself gives for the interface, as a query stores it.
  void* (*expected)(CVelmorantInterfaceModule*);
  /// The IObjectBase of a pointer that a query stored as void*.
  IObjectBase* (*asBase)(void*);
};

template <typename Interface>
void* AsInterface(CVelmorantInterfaceModule* module) {
  return static_cast<Interface*>(module);
}

template <typename Interface>
IObjectBase* BaseOf(void* stored) {
  return static_cast<Interface*>(stored);
}

inline void* AsObjectBase(CVelmorantInterfaceModule* module) {
  return static_cast<IObjectBase*>(static_cast<IModuleObject*>(module));
}

/// Every interface ID the module answers, in the order its query compares them.
inline const ModuleInterfaceCase kModuleInterfaces[] = {
    {"IObjectBase", kIidObjectBase, AsObjectBase, BaseOf<IObjectBase>},
    {"IModuleObject", kIidModuleObject, AsInterface<IModuleObject>, BaseOf<IModuleObject>},
    {"IModuleObject alias", kIidModuleObjectAlias, AsInterface<IModuleObject>,
     BaseOf<IModuleObject>},
    {"IImageAccess", kIidImageAccess, AsInterface<IImageAccess>, BaseOf<IImageAccess>},
    {"IParameterWatch", kIidParameterWatch, AsInterface<IParameterWatch>, BaseOf<IParameterWatch>},
    {"ICyclicModule", kIidCyclicModule, AsInterface<ICyclicModule>, BaseOf<ICyclicModule>},
    {"IUdpReceiver", kIidUdpReceiver, AsInterface<IUdpReceiver>, BaseOf<IUdpReceiver>},
};

}  // namespace velmorant::testing
