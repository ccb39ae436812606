#include <cstddef>
#include <cstdint>
#include <cstring>
#include <new>

#include "driver/VelmorantInterfaceDriver.h"
#include "host/ClassFactory.h"
#include "host/ModuleInterfaces.h"
#include "hosting/ObjectIds.h"
#include "hostlink/LinkParameters.h"
#include "kernel/KernelMemory.h"
#include "kernel/KernelObjectServer.h"
#include "kernel/KernelShim.h"
#include "kernel/KernelTask.h"
#include "kernel/KernelUdpProt.h"
#include "module/ParameterIds.h"
#include "motion/ProcessImage.h"

// The loader of the kernel host: loads the driver, registers its class factory, creates one
// module and brings it to OP as the user-space host does, maps its image and runs its task; on
// unload the way back. Every entry runs inside an FPU bracket that the shim holds.

namespace velmorant::kernel {

namespace {

// Object IDs of the host objects, as the user-space host numbers its first module's.
constexpr uint32_t kFactoryOid = 0x01000001;

// An initial parameter list: a 12-byte header with the entry count at offset 4, then each entry's
// group, PID, length and data, padded to 4 bytes.
class InitListBuilder {
 public:
  InitListBuilder() { std::memset(bytes, 0, sizeof(bytes)); }

  void Add(uint32_t pid, const void* data, uint32_t length) {
    Append32(0);
    Append32(pid);
    Append32(length);
    std::memcpy(bytes + used, data, length);
    used = (used + length + 3) & ~size_t{3};
    ++count;
  }
  const InitParameterList* Build() {
    bytes[4] = static_cast<uint8_t>(count);
    bytes[5] = static_cast<uint8_t>(count >> 8);
    return reinterpret_cast<const InitParameterList*>(bytes);
  }

 private:
  void Append32(uint32_t value) {
    for (int i = 0; i < 4; ++i) bytes[used++] = static_cast<uint8_t>(value >> (8 * i));
  }
  // Four entries of at most 16 bytes each, after the header.
  uint8_t bytes[12 + 4 * (12 + 16)];
  size_t used = 12;
  uint16_t count = 0;
};

class CKernelHost final : private ICycleHooks {
 public:
  HRESULT Start(const velmorant_settings& settings);
  int64_t Stop();
  void Cycle(int64_t startNs) { task.RunCycle(startNs); }

 private:
  void BeforeCycle(ICyclicModule* module) override;
  void AfterCycle(ICyclicModule* module) override;
  HRESULT Fail(const char* step, HRESULT hr);

  CKernelObjectServer server;
  CKernelTask task;
  CKernelUdpProt udp;
  // Constructed in Start and destroyed in Stop: a global with a destructor would need the C++
  // runtime's exit registration.
  alignas(CVelmorantInterfaceDriver) unsigned char driverStorage[sizeof(CVelmorantInterfaceDriver)] = {};
  CVelmorantInterfaceDriver* driver = nullptr;
  bool taskRegistered = false;
  bool udpRegistered = false;
  bool factoryRegistered = false;

  IModuleObject* object = nullptr;
  ICyclicModule* cyclic = nullptr;
  IImageAccess* image = nullptr;
  ModuleInputs* inputs = nullptr;
  ModuleOutputs* outputs = nullptr;
  ObjectState reached = kStateInit;

  bool bypass = false;
  uint8_t status = 0;
  const char* message = "";
  bool messagePosted = false;
};

HRESULT CKernelHost::Fail(const char* step, HRESULT hr) {
  server.LogFormatted(kLogClassError, "load failed at %s: 0x%08X", step,
                      static_cast<unsigned>(hr));
  Stop();
  return hr;
}

HRESULT CKernelHost::Start(const velmorant_settings& settings) {
  bypass = settings.bypass != 0;
  status = settings.status;
  message = settings.message;
  messagePosted = false;
  if (!CreateFramePool()) return Fail("the frame pool", E_OUTOFMEMORY);

  task.Configure(settings.cycle_ns, this);
  HRESULT hr = server.RegisterObject(hosting::kTaskObjectId, static_cast<ICyclicCaller*>(&task));
  if (Failed(hr)) return Fail("registering the task", hr);
  taskRegistered = true;
  hr = server.RegisterObject(hosting::kFirstUdpProtObjectId, &udp);
  if (Failed(hr)) return Fail("registering the UDP link", hr);
  udpRegistered = true;

  driver = new (driverStorage) CVelmorantInterfaceDriver();
  driver->Start();
  IClassFactory* factory = driver->ClassFactory();
  if (factory == nullptr) return Fail("attach", kOutOfMemory);
  ClassId classId = {};
  hr = factory->ClassMapQuery(kClassMapEnumerate, 0, &classId, nullptr, nullptr, nullptr);
  if (hr != S_OK) return Fail("attach: empty class map", hr);
  hr = server.RegisterObject(kFactoryOid, factory);
  if (Failed(hr)) return Fail("attach", hr);
  factoryRegistered = true;

  void* created = nullptr;
  hr = factory->ClassMapQuery(kClassMapCreate, 0, &classId, &kIidModuleObject, &created, nullptr);
  if (Failed(hr)) return Fail("creating the module", hr);
  object = static_cast<IModuleObject*>(created);
  object->AssignObjectId(hosting::kFirstModuleObjectId);
  object->AssignObjectName("Module 1");
  object->AssignParentObjId(hosting::kTaskObjectId);
  QueryInterfaceAs(*object, kIidCyclicModule, cyclic);
  QueryInterfaceAs(*object, kIidImageAccess, image);
  if (cyclic == nullptr || image == nullptr) return Fail("the module's interfaces", E_FAIL);

  LinkParameters link = {};
  link.udpPort = settings.port;
  link.messageAddress = settings.message_address;
  link.messagePort = settings.message_port;
  link.statusAddress = settings.status_address;
  link.statusPort = settings.status_port;
  link.statusRepeatMs = settings.status_repeat_ms;
  const uint32_t udpOid = hosting::kFirstUdpProtObjectId;
  const int32_t traceLevel = settings.trace_level;
  InitListBuilder list;
  list.Add(PID_LinkParameters, &link, sizeof(link));
  list.Add(PID_UdpProtOid, &udpOid, 4);
  list.Add(PID_CallerOid, &hosting::kTaskObjectId, 4);
  list.Add(PID_TraceLevel, &traceLevel, 4);

  hr = object->ChangeObjState(kStatePreop, &server, list.Build());
  if (Failed(hr)) return Fail("INIT to PREOP", hr);
  reached = kStatePreop;
  hr = object->ChangeObjState(kStateSafeop, &server, nullptr);
  if (Failed(hr)) return Fail("PREOP to SAFEOP", hr);
  reached = kStateSafeop;
  hr = object->ChangeObjState(kStateOp, &server, nullptr);
  if (Failed(hr)) return Fail("SAFEOP to OP", hr);
  reached = kStateOp;

  // Both areas stay mapped, and so held in OP, until Stop.
  void* area = nullptr;
  hr = image->MapImage(kInputsSize, 0, kInputsArea, &area);
  if (Failed(hr)) return Fail("mapping the inputs", hr);
  inputs = static_cast<ModuleInputs*>(area);
  hr = image->MapImage(kOutputsSize, 0, kOutputsArea, &area);
  if (Failed(hr)) return Fail("mapping the outputs", hr);
  outputs = static_cast<ModuleOutputs*>(area);

  hr = task.Start();
  if (Failed(hr)) return Fail("starting the task", hr);
  return S_OK;
}

int64_t CKernelHost::Stop() {
  // The task goes first: no cycle runs while the images are unmapped and the states change.
  task.Stop();
  if (object != nullptr) {
    if (outputs != nullptr) image->UnmapImage();
    if (inputs != nullptr) image->UnmapImage();
    inputs = nullptr;
    outputs = nullptr;
    if (reached == kStateOp) object->ChangeObjState(kStateSafeop, nullptr, nullptr);
    if (reached >= kStatePreop) object->ChangeObjState(kStateInit, nullptr, nullptr);
    reached = kStateInit;
    ReleaseAndClear(image);
    ReleaseAndClear(cyclic);
    ReleaseAndClear(object);
  }
  if (factoryRegistered) server.UnregisterObject(kFactoryOid);
  factoryRegistered = false;
  if (udpRegistered) server.UnregisterObject(hosting::kFirstUdpProtObjectId);
  udpRegistered = false;
  if (taskRegistered) server.UnregisterObject(hosting::kTaskObjectId);
  taskRegistered = false;
  if (driver != nullptr) {
    driver->Stop();
    driver->~CVelmorantInterfaceDriver();
    driver = nullptr;
  }
  return server.References() + task.References() + udp.References();
}

void CKernelHost::BeforeCycle(ICyclicModule*) {
  if (inputs == nullptr) return;
  inputs->bypassShaping = bypass ? 1 : 0;
  inputs->statusValue = status;
  if (!messagePosted && message[0] != '\0') {
    std::memset(inputs->messageText, 0, sizeof(inputs->messageText));
    const size_t length = std::strlen(message);
    std::memcpy(inputs->messageText, message,
                length < sizeof(inputs->messageText) ? length : sizeof(inputs->messageText));
    inputs->messagePending = 1;
    messagePosted = true;
  }
}

void CKernelHost::AfterCycle(ICyclicModule*) {
  if (outputs != nullptr) vk_record_cycle(outputs, sizeof(ModuleOutputs));
}

CKernelHost host;

}  // namespace

}  // namespace velmorant::kernel

extern "C" int32_t velmorant_host_start(const velmorant_settings* settings) {
  return velmorant::kernel::host.Start(*settings);
}

extern "C" int64_t velmorant_host_stop(void) { return velmorant::kernel::host.Stop(); }

extern "C" void velmorant_host_cycle(int64_t start_ns) { velmorant::kernel::host.Cycle(start_ns); }
