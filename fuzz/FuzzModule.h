#pragma once

#include <cstdint>
#include <cstdio>

#include "fuzz/FuzzFormat.h"
#include "host/HostServices.h"
#include "hosting/ModuleLoader.h"
#include "module/VelmorantInterfaceModule.h"

namespace velmorant::fuzz {

/// Module 0 of one input's run, loaded as every host loads it.
struct FuzzModule {
  hosting::CModuleLoader loader;
  hosting::LoadedModule loaded;

  CVelmorantInterfaceModule* Module() const {
    return static_cast<CVelmorantInterfaceModule*>(loaded.object);
  }
};

/// Ends the run of `target` with the step the loader stopped at.
[[noreturn]] inline void FailLoad(const char* target, const hosting::LoadFailure& failure) {
  std::fprintf(stderr, "%s: harness: %s failed with 0x%08X\n", target,
               hosting::LoadStepName(failure.step), static_cast<uint32_t>(failure.code));
  Fail(target, "harness: the loader did not load the module");
}

/// Loads the driver on `server` and creates the module through its class factory; it stays in
/// INIT. Ends the run of `target` when a step fails.
inline void CreateModule(const char* target, IObjectServer& server,
                         const hosting::ModuleSettings& settings, FuzzModule& fuzz) {
  hosting::LoadFailure failure;
  if (!fuzz.loader.LoadDriver(server, failure) ||
      !fuzz.loader.CreateModule(0, settings, fuzz.loaded, failure)) {
    FailLoad(target, failure);
  }
}

/// CreateModule, then the walk to OP with the module's initial list; its areas stay unmapped.
inline void StartModule(const char* target, IObjectServer& server,
                        const hosting::ModuleSettings& settings, FuzzModule& fuzz) {
  CreateModule(target, server, settings, fuzz);
  hosting::LoadFailure failure;
  if (!hosting::CModuleLoader::StartModule(server, 0, settings, fuzz.loaded, failure)) {
    FailLoad(target, failure);
  }
}

/// Unloads the module from the state in `fuzz.loaded.reached`, then the driver. False when
/// anything but the loader still held the module.
inline bool Unload(IObjectServer& server, FuzzModule& fuzz) {
  const bool freed = hosting::CModuleLoader::UnloadModule(fuzz.loaded) == 0;
  fuzz.loader.UnloadDriver(server);
  return freed;
}

}  // namespace velmorant::fuzz
