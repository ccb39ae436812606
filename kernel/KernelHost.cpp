#include <cstddef>
#include <cstdint>
#include <cstring>

#include "host/ModuleInterfaces.h"
#include "hosting/ModuleLoader.h"
#include "hosting/ObjectIds.h"
#include "kernel/KernelMemory.h"
#include "kernel/KernelObjectServer.h"
#include "kernel/KernelShim.h"
#include "kernel/KernelTask.h"
#include "kernel/KernelUdpProt.h"
#include "motion/ProcessImage.h"

// The kernel host: its services, one module loaded through the loader every host shares, and its
// task; on unload the way back. Every entry runs inside an FPU bracket that the shim holds.

namespace velmorant::kernel {

namespace {

class CKernelHost final : private hosting::ICycleHooks {
 public:
  HRESULT Start(const velmorant_settings& settings);
  int64_t Stop();
  void Cycle(int64_t startNs) { task.RunCycle(startNs); }

 private:
  void BeforeCycle(ICyclicModule* module) override;
  void AfterCycle(ICyclicModule* module, HRESULT result) override;
  HRESULT Fail(const char* step, HRESULT hr);

  CKernelObjectServer server;
  CKernelTask task;
  CKernelUdpProt udp;
  hosting::CModuleLoader loader;
  hosting::LoadedModule module;
  bool taskRegistered = false;
  bool udpRegistered = false;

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

  hosting::ModuleSettings module1;
  module1.link.udpPort = settings.port;
  module1.link.messageAddress = settings.message_address;
  module1.link.messagePort = settings.message_port;
  module1.link.statusAddress = settings.status_address;
  module1.link.statusPort = settings.status_port;
  module1.link.statusRepeatMs = settings.status_repeat_ms;
  module1.traceLevel = settings.trace_level;
  module1.parentObjectId = hosting::kTaskObjectId;
  hosting::LoadFailure failure;
  if (!loader.LoadDriver(server, failure) ||
      !loader.LoadModule(server, 0, module1, module, failure)) {
    return Fail(hosting::LoadStepName(failure.step), failure.code);
  }

  hr = task.Start();
  if (Failed(hr)) return Fail("starting the task", hr);
  return S_OK;
}

int64_t CKernelHost::Stop() {
  // The task goes first: no cycle runs while the images are unmapped and the states change.
  task.Stop();
  hosting::CModuleLoader::UnloadModule(module);
  loader.UnloadDriver(server);
  if (udpRegistered) server.UnregisterObject(hosting::kFirstUdpProtObjectId);
  udpRegistered = false;
  if (taskRegistered) server.UnregisterObject(hosting::kTaskObjectId);
  taskRegistered = false;
  return server.References() + task.References() + udp.References();
}

void CKernelHost::BeforeCycle(ICyclicModule*) {
  ModuleInputs* inputs = module.inputs;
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

void CKernelHost::AfterCycle(ICyclicModule*, HRESULT) {
  if (module.outputs != nullptr) vk_record_cycle(module.outputs, sizeof(ModuleOutputs));
}

CKernelHost host;

}  // namespace

}  // namespace velmorant::kernel

extern "C" int32_t velmorant_host_start(const velmorant_settings* settings) {
  return velmorant::kernel::host.Start(*settings);
}

extern "C" int64_t velmorant_host_stop(void) { return velmorant::kernel::host.Stop(); }

extern "C" void velmorant_host_cycle(int64_t start_ns) { velmorant::kernel::host.Cycle(start_ns); }
