#pragma once

#include <cstdint>

#include "driver/VelmorantInterfaceDriver.h"
#include "host/ClassFactory.h"
#include "host/HostServices.h"
#include "host/ModuleInterfaces.h"
#include "host/ObjectState.h"
#include "host/Result.h"
#include "hostlink/LinkParameters.h"
#include "motion/ProcessImage.h"

namespace velmorant::hosting {

/// What a module is configured with at its entry into PREOP, besides the object IDs every host
/// gives (hosting/ObjectIds.h).
struct ModuleSettings {
  /// Its port and the destinations of its text and status datagrams.
  LinkParameters link = {};
  int32_t traceLevel = 0;
  /// The module's parent object; 0 leaves it unset.
  uint32_t parentObjectId = 0;
};

/// The steps of a load, in their order, so that a host can word a failure its own way.
enum class LoadStep {
  kStartDriver,      ///< the driver made no class factory
  kReadClassMap,     ///< the class factory's class map is empty
  kRegisterFactory,  ///< the server refused the class factory
  kCreateModule,     ///< the class factory refused to create the module
  kQueryInterfaces,  ///< the module lacks its cyclic or image interface
  kEnterPreop,       ///< INIT to PREOP, with the initial list
  kEnterSafeop,      ///< PREOP to SAFEOP
  kEnterOp,          ///< SAFEOP to OP
  kMapInputs,        ///< the inputs area
  kMapOutputs,       ///< the outputs area
};

/// Where a load stopped: the step and the code it failed with.
struct LoadFailure {
  LoadStep step = LoadStep::kStartDriver;
  HRESULT code = S_OK;
};

/// The short name of a step, as a log line gives it ("INIT to PREOP").
const char* LoadStepName(LoadStep step);

/// A module created through the class factory, as far as its load got.
struct LoadedModule {
  IModuleObject* object = nullptr;
  ICyclicModule* cyclic = nullptr;
  IImageAccess* image = nullptr;
  ModuleInputs* inputs = nullptr;
  ModuleOutputs* outputs = nullptr;
  ObjectState reached = kStateInit;
};

/// The start-up every host shares: loads the driver and registers its class factory, creates
/// modules through it, configures each with one initial list, walks it INIT to OP and maps both
/// of its areas, which stay mapped (and so hold it in OP) until it is unloaded; and the way back.
/// The host registers its task and each module's UDP object first, under the IDs of
/// hosting/ObjectIds.h, and attaches nothing itself: the module attaches to the task in OP.
///
/// Kernel-ready: no allocation beyond what the driver and the modules take from the host's
/// memory service, no C++ runtime; its storage can be constant-initialised. Configuration
/// threads, while no cycle runs.
class CModuleLoader {
 public:
  CModuleLoader() = default;
  CModuleLoader(const CModuleLoader&) = delete;
  CModuleLoader& operator=(const CModuleLoader&) = delete;

  /// Starts the driver and registers its class factory with `server` as kFactoryObjectId. On
  /// failure says where in `failure`; UnloadDriver then undoes what was done.
  bool LoadDriver(IObjectServer& server, LoadFailure& failure);

  /// Creates module `index` (object ID kFirstModuleObjectId + index, name "Module <index + 1>"),
  /// hands it `settings` with its UDP object kFirstUdpProtObjectId + index and the task
  /// kTaskObjectId in one initial list, walks it to OP and maps its areas. On failure says where
  /// in `failure` and leaves in `module` what was reached, for UnloadModule.
  bool LoadModule(IObjectServer& server, int index, const ModuleSettings& settings,
                  LoadedModule& module, LoadFailure& failure);

  /// Unmaps the areas, walks the module back to INIT and releases it; for a module loaded in
  /// part, as far as it got. Leaves `module` empty.
  static void UnloadModule(LoadedModule& module);

  /// Unregisters the class factory and stops the driver; for a driver loaded in part, as far as
  /// it got.
  void UnloadDriver(IObjectServer& server);

 private:
  alignas(
      CVelmorantInterfaceDriver) unsigned char driverStorage[sizeof(CVelmorantInterfaceDriver)] =
      {};
  CVelmorantInterfaceDriver* driver = nullptr;
  IClassFactory* factory = nullptr;
  ClassId classId = {};
  bool factoryRegistered = false;
};

}  // namespace velmorant::hosting
