#pragma once

#include <cstdint>

#include "host/InterfaceId.h"
#include "host/ObjectBase.h"
#include "host/Result.h"

namespace velmorant {

/// Interface ID of IClassFactory; the runtime's form with a number of the project's own.
constexpr InterfaceId kIidClassFactory = MakeInterfaceId(0x0A000001);

/// Query codes of IClassFactory::ClassMapQuery.
/// Writes the class ID at the given index, or answers S_FALSE past the end of the map.
constexpr int32_t kClassMapEnumerate = 0;
/// Creates an instance of a class and hands out the requested interface.
constexpr int32_t kClassMapCreate = 1;
/// Hands out the name of a class.
constexpr int32_t kClassMapClassName = 2;
/// Asks for a creation context; no class of the map creates through one.
constexpr int32_t kClassMapContext = 3;

/// Version of a module image.
struct ModuleVersion {
  uint16_t major;     ///< Incompatible changes.
  uint16_t minor;     ///< Compatible additions.
  uint16_t build;     ///< Build number.
  uint16_t revision;  ///< Revision of that build.
};

/// What the host asks of an image's class factory: its class map, and the image's name and
/// version. The factory is owned by the image's driver; references only keep the host honest and
/// never destroy it.
class IClassFactory : public IObjectBase {
 public:
  /// Answers query `code` about the class at `index` (enumeration) or with ID `*classId`; which
  /// of `iid`, `outInterface` and `outClassName` are used depends on the code. A failed creation
  /// leaves `*outInterface` null (when `outInterface` is given), as QueryInterface does, whichever
  /// argument was missing; other failures write nothing. Keeps no
  /// state: any thread; kClassMapCreate is not real-time safe.
  virtual HRESULT ClassMapQuery(int32_t code, int32_t index, ClassId* classId,
                                const InterfaceId* iid, void** outInterface,
                                const char** outClassName) = 0;
  /// File name of the image, by which the host finds it among the loaded ones.
  virtual const char* FileName() = 0;
  /// Version of the image.
  virtual ModuleVersion Version() = 0;

 protected:
  ~IClassFactory() = default;
};

}  // namespace velmorant
