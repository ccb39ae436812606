// Encodes a data message with the installed client library and checks its bytes, then creates a
// module through the installed driver and configures it by parameter, as a host of its own would,
// through the public headers only. Exits nonzero on any mismatch.

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>
#include <vector>

#include <velmorant/client/VelmorantClient.h>
#include <velmorant/driver/VelmorantInterfaceDriver.h>
#include <velmorant/host/HostLock.h>
#include <velmorant/host/Memory.h>
#include <velmorant/host/ModuleInterfaces.h>
#include <velmorant/hostlink/LinkParameters.h>
#include <velmorant/module/ParameterIds.h>
#include <velmorant/motion/ProcessImage.h>

// Whoever links the core supplies its memory and lock services.
namespace velmorant {
void* HostAlloc(size_t size) { return std::malloc(size); }
void* HostAllocFrame(size_t size) { return std::malloc(size); }
void HostFree(void* block) { std::free(block); }
struct HostLock {
  std::mutex mutex;
};
HostLock* HostLockCreate() { return new HostLock; }
void HostLockDestroy(HostLock* lock) { delete lock; }
void HostLockAcquire(HostLock* lock) { lock->mutex.lock(); }
void HostLockRelease(HostLock* lock) { lock->mutex.unlock(); }
}  // namespace velmorant

namespace {

// The class factory's one class, created, configured and read back, then released.
bool CreateAndConfigureModule() {
  using namespace velmorant;
  CVelmorantInterfaceDriver driver;
  driver.Start();
  IClassFactory* factory = driver.ClassFactory();
  ClassId classId = {};
  void* raw = nullptr;
  if (factory == nullptr ||
      factory->ClassMapQuery(kClassMapEnumerate, 0, &classId, nullptr, nullptr, nullptr) != S_OK ||
      factory->ClassMapQuery(kClassMapCreate, 0, &classId, &kIidModuleObject, &raw, nullptr) !=
          S_OK) {
    std::printf("the installed class factory created no module\n");
    return false;
  }
  auto* module = static_cast<IModuleObject*>(raw);

  LinkParameters link = {};
  link.udpPort = 48898;
  link.statusRepeatMs = 100;
  LinkParameters readBack = {};
  uint32_t length = sizeof(readBack);
  void* buffer = &readBack;
  uint32_t outputsSize = 0;
  const bool configured = module->SetObjPara(PID_LinkParameters, sizeof(link), &link, 0) == S_OK &&
                          module->ReadObjPara(PID_LinkParameters, length, buffer, 0) == S_OK &&
                          length == 16 && readBack.udpPort.Get() == 48898 &&
                          readBack.statusRepeatMs.Get() == 100 &&
                          module->AreaPointer(kOutputsArea, 0, &outputsSize, nullptr, 0) == S_OK &&
                          outputsSize == sizeof(ModuleOutputs);
  const uint32_t remaining = module->Release();
  driver.Stop();
  if (!configured || remaining != 0) {
    std::printf("the installed module answers its parameters differently\n");
    return false;
  }
  return true;
}

}  // namespace

int main() {
  std::vector<uint8_t> out;
  std::string error;
  if (!velmorant::client::EncodeDataMessage(0x01020304, 1, velmorant::client::Encoding::kBinary64,
                                            {{1.5, -2.25}}, out, &error)) {
    std::printf("encoding failed: %s\n", error.c_str());
    return 1;
  }

  // "!CP_DAT#", the sequence little-endian, 2 zero bytes, limit set, frames, values, encoding;
  // then the frame's 4-byte prefix and its two binary64 values.
  const std::vector<uint8_t> expected = {'!',  'C',  'P',  '_',  'D',  'A',  'T',  '#',  0x04, 0x03,
                                         0x02, 0x01, 0x00, 0x00, 0x01, 0x01, 0x02, 0x00, 0x00, 0x00,
                                         0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0xF8, 0x3F,
                                         0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x02, 0xC0};
  if (out.size() != expected.size()) {
    std::printf("message is %zu bytes, not %zu\n", out.size(), expected.size());
    return 1;
  }
  for (size_t i = 0; i < expected.size(); ++i) {
    if (out[i] != expected[i]) {
      std::printf("byte %zu is 0x%02X, not 0x%02X\n", i, out[i], expected[i]);
      return 1;
    }
  }

  if (!CreateAndConfigureModule()) return 1;

  std::printf("consumer: %zu-byte data message encoded, module created and configured\n",
              out.size());
  return 0;
}
