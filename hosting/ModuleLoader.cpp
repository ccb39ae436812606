/*
 * Brings a driver and the modules its class factory makes into operation, and takes them down
 * again. LoadDriver comes first, since it fills the factory and class ID that CreateModule works
 * with. A module then passes through creation, the state walk and the mapping of its areas. A step
 * that fails records itself through Stop and returns false, while LoadedModule and the loader's
 * own members keep what was reached. UnloadModule and UnloadDriver read exactly that, so they also
 * undo a partial load; modules go before the driver.
 */
#include "hosting/ModuleLoader.h"

#include <new>

#include "host/InterfaceId.h"
#include "host/ObjectBase.h"
#include "hosting/InitListWriter.h"
#include "hosting/ObjectIds.h"
#include "module/ParameterIds.h"

namespace velmorant::hosting {

namespace {

// Always returns false, so a failing step can record its place and leave in one return statement.
bool Stop(LoadFailure& failure, LoadStep step, HRESULT code) {
  failure = {step, code};
  return false;
}

// "Module <number>", written without the C++ runtime's formatting.
void ModuleName(int index, char (&name)[24]) {
  // The prefix, at most ten digits and the terminator take 18 bytes, which fits the 24.
  static const char kPrefix[] = "Module ";
  size_t at = 0;
  for (; kPrefix[at] != '\0'; ++at) name[at] = kPrefix[at];
  char digits[12];
  size_t count = 0;
  // Digits come out lowest first and are copied back in reverse: index 9 gives n = 10, stored as
  // '0', '1' and written as "Module 10". The count test makes a zero still yield one digit.
  for (uint32_t n = static_cast<uint32_t>(index) + 1; n != 0 || count == 0; n /= 10) {
    digits[count++] = static_cast<char>('0' + n % 10);
  }
  while (count > 0) name[at++] = digits[--count];
  name[at] = '\0';
}

}  // namespace

// Two steps share the text "attach", so code that must tell them apart compares the step, not the
// name.
const char* LoadStepName(LoadStep step) {
  switch (step) {
    case LoadStep::kStartDriver:
      return "attach";
    case LoadStep::kReadClassMap:
      return "attach: empty class map";
    case LoadStep::kRegisterFactory:
      return "attach";
    case LoadStep::kCreateModule:
      return "creating the module";
    case LoadStep::kQueryInterfaces:
      return "the module's interfaces";
    case LoadStep::kEnterPreop:
      return "INIT to PREOP";
    case LoadStep::kEnterSafeop:
      return "PREOP to SAFEOP";
    case LoadStep::kEnterOp:
      return "SAFEOP to OP";
    case LoadStep::kMapInputs:
      return "mapping the inputs";
    case LoadStep::kMapOutputs:
      return "mapping the outputs";
  }
  return "?";
}

bool CModuleLoader::LoadDriver(IObjectServer& server, LoadFailure& failure) {
  // Constructed here and destroyed in UnloadDriver: a global with a destructor would need the
  // C++ runtime's exit registration.
  driver = new (driverStorage) CVelmorantInterfaceDriver();
  driver->Start();
  factory = driver->ClassFactory();
  if (factory == nullptr) return Stop(failure, LoadStep::kStartDriver, kOutOfMemory);
  const HRESULT listed =
      factory->ClassMapQuery(kClassMapEnumerate, 0, &classId, nullptr, nullptr, nullptr);
  // Stricter than Failed: a success code other than S_OK, such as S_FALSE, ends the load too. The
  // recorded code can therefore be a success code, and a caller judges by the returned false.
  if (listed != S_OK) return Stop(failure, LoadStep::kReadClassMap, listed);
  const HRESULT registered = server.RegisterObject(kFactoryObjectId, factory);
  if (Failed(registered)) return Stop(failure, LoadStep::kRegisterFactory, registered);
  // Set only after the server accepted the factory, so that UnloadDriver never unregisters what
  // was not registered.
  factoryRegistered = true;
  return true;
}

bool CModuleLoader::LoadModule(IObjectServer& server, int index, const ModuleSettings& settings,
                               LoadedModule& module, LoadFailure& failure) {
  // The && chain stops at the first failure, so no later step overwrites what it recorded.
  return CreateModule(index, settings, module, failure) &&
         StartModule(server, index, settings, module, failure) && MapAreas(module, failure);
}

bool CModuleLoader::CreateModule(int index, const ModuleSettings& settings, LoadedModule& module,
                                 LoadFailure& failure) {
  // Overwrites the pointers without releasing them: a module still loaded must go through
  // UnloadModule before its record is used again.
  module = {};
  if (factory == nullptr) return Stop(failure, LoadStep::kStartDriver, kInvalidState);
  void* created = nullptr;
  const HRESULT hr =
      factory->ClassMapQuery(kClassMapCreate, 0, &classId, &kIidModuleObject, &created, nullptr);
  if (Failed(hr)) return Stop(failure, LoadStep::kCreateModule, hr);
  module.object = static_cast<IModuleObject*>(created);
  IdentifyModule(*module.object, index, settings);
  QueryInterfaceAs(*module.object, kIidCyclicModule, module.cyclic);
  QueryInterfaceAs(*module.object, kIidImageAccess, module.image);
  // The pointers decide, not the query results. One interface may have been obtained and stays in
  // the record for UnloadModule to release.
  if (module.cyclic == nullptr || module.image == nullptr) {
    return Stop(failure, LoadStep::kQueryInterfaces, E_FAIL);
  }
  return true;
}

bool CModuleLoader::StartModule(IObjectServer& server, int index, const ModuleSettings& settings,
                                LoadedModule& module, LoadFailure& failure) {
  if (module.object == nullptr) return Stop(failure, LoadStep::kCreateModule, kInvalidState);
  // From any other state the walk up would begin with a way down.
  if (module.reached != kStateInit) return Stop(failure, LoadStep::kEnterPreop, kInvalidState);
  // The list lives on this stack frame, and only the change to PREOP is given it.
  InitListWriter list;
  WriteInitList(index, settings, list);

  HRESULT hr = module.object->ChangeObjState(kStatePreop, &server, list.List());
  if (Failed(hr)) return Stop(failure, LoadStep::kEnterPreop, hr);
  // Moved on only after the change succeeded, so a failed step leaves the last state entered, from
  // which UnloadModule walks back.
  module.reached = kStatePreop;
  hr = module.object->ChangeObjState(kStateSafeop, &server, nullptr);
  if (Failed(hr)) return Stop(failure, LoadStep::kEnterSafeop, hr);
  module.reached = kStateSafeop;
  hr = module.object->ChangeObjState(kStateOp, &server, nullptr);
  if (Failed(hr)) return Stop(failure, LoadStep::kEnterOp, hr);
  module.reached = kStateOp;
  return true;
}

bool CModuleLoader::MapAreas(LoadedModule& module, LoadFailure& failure) {
  void* area = nullptr;
  HRESULT hr = module.image->MapImage(kInputsSize, 0, kInputsArea, &area);
  if (Failed(hr)) return Stop(failure, LoadStep::kMapInputs, hr);
  // Stored before the outputs are tried: if those fail, the non-null inputs tell UnloadModule that
  // one mapping is to be undone.
  module.inputs = static_cast<ModuleInputs*>(area);
  hr = module.image->MapImage(kOutputsSize, 0, kOutputsArea, &area);
  if (Failed(hr)) return Stop(failure, LoadStep::kMapOutputs, hr);
  module.outputs = static_cast<ModuleOutputs*>(area);
  return true;
}

void CModuleLoader::IdentifyModule(IModuleObject& object, int index,
                                   const ModuleSettings& settings) {
  char name[24];
  ModuleName(index, name);
  // Index 2 gets the ID 0x01010012 but the name "Module 3": IDs count from zero, names from one.
  object.AssignObjectId(kFirstModuleObjectId + static_cast<uint32_t>(index));
  object.AssignObjectName(name);
  if (settings.parentObjectId != 0) object.AssignParentObjId(settings.parentObjectId);
}

void CModuleLoader::WriteInitList(int index, const ModuleSettings& settings, InitListWriter& list) {
  static_assert(sizeof(LinkParameters) <= InitListWriter::kMaxEntryBytes,
                "the link parameters fit one entry");
  const uint32_t udpObjectId = kFirstUdpProtObjectId + static_cast<uint32_t>(index);
  list.Add(PID_LinkParameters, &settings.link, sizeof(settings.link));
  list.Add(PID_UdpProtOid, &udpObjectId, 4);
  list.Add(PID_CallerOid, &kTaskObjectId, 4);
  list.Add(PID_TraceLevel, &settings.traceLevel, 4);
}

uint32_t CModuleLoader::UnloadModule(LoadedModule& module) {
  uint32_t left = 0;
  if (module.object != nullptr) {
    // One UnmapImage for each area mapped, ahead of the state changes because a mapped area holds
    // the module in OP.
    if (module.outputs != nullptr) module.image->UnmapImage();
    if (module.inputs != nullptr) module.image->UnmapImage();
    // From OP the way down goes through SAFEOP; a module that got only to PREOP or SAFEOP goes
    // straight to INIT. Results are not checked, and the release follows regardless.
    if (module.reached == kStateOp) module.object->ChangeObjState(kStateSafeop, nullptr, nullptr);
    if (module.reached >= kStatePreop) {
      module.object->ChangeObjState(kStateInit, nullptr, nullptr);
    }
  }
  ReleaseAndClear(module.image);
  ReleaseAndClear(module.cyclic);
  // Released last, after the interfaces taken from it, so the count returned no longer includes
  // the loader's own references.
  if (module.object != nullptr) left = module.object->Release();
  module = {};
  return left;
}

void CModuleLoader::UnloadDriver(IObjectServer& server) {
  if (factoryRegistered) server.UnregisterObject(kFactoryObjectId);
  factoryRegistered = false;
  factory = nullptr;
  if (driver != nullptr) {
    driver->Stop();
    // The driver was built by placement new in the loader's own storage, so its destructor is
    // called by hand and no memory is freed. The null pointer makes a second UnloadDriver do
    // nothing.
    driver->~CVelmorantInterfaceDriver();
    driver = nullptr;
  }
}

}  // namespace velmorant::hosting
