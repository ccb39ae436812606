#pragma once

#include <atomic>
#include <cstdint>

#include "host/ClassFactory.h"
#include "host/InterfaceId.h"
#include "host/Result.h"

namespace velmorant {

/// File name of the image that holds the module.
inline constexpr char kModuleFileName[] = "VelmorantInterface.rtm";
/// Name of the one class in the class map.
inline constexpr char kModuleClassName[] = "VelmorantInterface!CVelmorantInterfaceModule";
/// Version of the image.
inline constexpr ModuleVersion kModuleVersion = {1, 4, 0, 0};

/// The image's class factory: its class map holds CVelmorantInterfaceModule alone.
///
/// The driver owns it and destroys it with Destroy, whatever its reference count; references
/// taken by the host are counted but the last Release frees nothing, so a host that gives back
/// all of them leaves the driver's pointer valid. Keeps no state besides the count.
class CVelmorantInterfaceClassFactory final : public IClassFactory {
 public:
  /// A factory with reference count 0.
  CVelmorantInterfaceClassFactory() = default;
  /// Not copyable: the object is known by its address.
  CVelmorantInterfaceClassFactory(const CVelmorantInterfaceClassFactory&) = delete;
  CVelmorantInterfaceClassFactory& operator=(const CVelmorantInterfaceClassFactory&) = delete;

  /// Adds a reference and returns the new count. Any thread.
  uint32_t AddRef() override;
  /// Answers kIidObjectBase and kIidClassFactory with a reference added. Any thread.
  HRESULT QueryInterface(const InterfaceId& iid, void** out) override;
  /// Drops a reference and returns the new count; at 0 the factory stays. Any thread.
  uint32_t Release() override;

  /// See IClassFactory::ClassMapQuery; the one class is kVelmorantInterfaceClassId.
  HRESULT ClassMapQuery(int32_t code, int32_t index, ClassId* classId, const InterfaceId* iid,
                        void** outInterface, const char** outClassName) override;
  /// kModuleFileName.
  const char* FileName() override;
  /// kModuleVersion.
  ModuleVersion Version() override;

  /// Destroys the factory and, with `freeMemory`, gives its HostAlloc block back.
  void Destroy(bool freeMemory);

  /// References held by the host.
  std::atomic<uint32_t> refCount{0};

 private:
  /// The creation steps of kClassMapCreate once the pointers and the class ID are checked.
  static HRESULT CreateModule(const InterfaceId& iid, void** outInterface);
};

}  // namespace velmorant
