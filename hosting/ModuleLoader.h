#pragma once

#include <cstdint>

#include "driver/VelmorantInterfaceDriver.h"
#include "host/ClassFactory.h"
#include "host/HostServices.h"
#include "host/ModuleInterfaces.h"
#include "host/ObjectState.h"
#include "host/Result.h"
#include "hosting/InitListWriter.h"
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
  /// The state it is in; a host that walks the module itself keeps it so for UnloadModule.
  ObjectState reached = kStateInit;
};

/// The start-up every host shares: loads the driver and registers its class factory, creates
/// modules through it, configures each with one initial list, walks it INIT to OP and maps both
/// of its areas, which stay mapped (and so hold it in OP) until it is unloaded; and the way back.
/// The host registers its task and each module's UDP object first, under the IDs of
/// hosting/ObjectIds.h, and attaches nothing itself: the module attaches to the task in OP.
/// LoadModule takes all the steps; a host that drives the module's states itself (a test, a fuzz
/// run) stops after CreateModule or StartModule and unloads it the same way.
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

  /// Creates module `index`, starts it and maps its areas: CreateModule, StartModule, then both
  /// areas. On failure says where in `failure` and leaves in `module` what was reached, for
  /// UnloadModule.
  bool LoadModule(IObjectServer& server, int index, const ModuleSettings& settings,
                  LoadedModule& module, LoadFailure& failure);

  /// Creates module `index` through the class factory, identifies it (IdentifyModule) and takes
  /// its cyclic and image interfaces. It stays in INIT, unconfigured: for a host that walks the
  /// module itself. On failure says where in `failure` and leaves in `module` what was reached,
  /// for UnloadModule.
  bool CreateModule(int index, const ModuleSettings& settings, LoadedModule& module,
                    LoadFailure& failure);

  /// Walks a module that CreateModule left in INIT to OP, configured on the way into PREOP with
  /// its initial list (WriteInitList). Its areas stay unmapped, so nothing holds it in OP. On
  /// failure says where in `failure` and leaves the state reached in `module`, for UnloadModule.
  static bool StartModule(IObjectServer& server, int index, const ModuleSettings& settings,
                          LoadedModule& module, LoadFailure& failure);

  /// Gives `object` the identity of module `index`: object ID kFirstModuleObjectId + index, name
  /// "Module <index + 1>" and the parent of `settings`, if it names one.
  static void IdentifyModule(IModuleObject& object, int index, const ModuleSettings& settings);

  /// Writes the initial list of module `index` into an empty `list`: the link and trace level of
  /// `settings`, its UDP object kFirstUdpProtObjectId + index and the task kTaskObjectId.
  static void WriteInitList(int index, const ModuleSettings& settings, InitListWriter& list);

  /// Unmaps the areas, walks the module back to INIT from `module.reached` and releases it; for a
  /// module loaded in part, as far as it got. Leaves `module` empty. Returns the count the
  /// module's last Release answered: 0 when nothing else holds it, and for no module.
  static uint32_t UnloadModule(LoadedModule& module);

  /// Unregisters the class factory and stops the driver; for a driver loaded in part, as far as
  /// it got.
  void UnloadDriver(IObjectServer& server);

 private:
  static bool MapAreas(LoadedModule& module, LoadFailure& failure);

  alignas(
      CVelmorantInterfaceDriver) unsigned char driverStorage[sizeof(CVelmorantInterfaceDriver)] =
      {};
  CVelmorantInterfaceDriver* driver = nullptr;
  IClassFactory* factory = nullptr;
  ClassId classId = {};
  bool factoryRegistered = false;
};

}  // namespace velmorant::hosting
