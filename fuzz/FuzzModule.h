#pragma once

#include "driver/VelmorantInterfaceClassFactory.h"
#include "fuzz/FuzzFormat.h"
#include "host/ClassFactory.h"
#include "host/ModuleInterfaces.h"
#include "module/VelmorantInterfaceModule.h"

namespace velmorant::fuzz {

/// A module created through the class factory as the runtime creates it, holding one reference.
/// Ends the run of `target` when the factory creates none.
inline IModuleObject* CreateModule(const char* target) {
  CVelmorantInterfaceClassFactory factory;
  ClassId classId = kVelmorantInterfaceClassId;
  void* created = nullptr;
  if (factory.ClassMapQuery(kClassMapCreate, 0, &classId, &kIidModuleObject, &created, nullptr) !=
      S_OK) {
    Fail(target, "harness: the class factory created no module");
  }
  return static_cast<IModuleObject*>(created);
}

}  // namespace velmorant::fuzz
