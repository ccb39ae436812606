#pragma once

#include "driver/VelmorantInterfaceClassFactory.h"
#include "host/Result.h"

namespace velmorant {

/// Name of the driver.
inline constexpr char kDriverName[] = "VELMORANTINTERFACE";

/// The image's driver: names it and owns its class factory from Start to Stop. Lives wherever its
/// host puts it; the host registers the factory with its object server. Not thread safe: the host
/// calls it from its load and unload path only.
class CVelmorantInterfaceDriver final {
 public:
  /// A driver without a class factory.
  CVelmorantInterfaceDriver() = default;
  /// Deletes the class factory, if one is held.
  ~CVelmorantInterfaceDriver();
  /// Not copyable: the object is known by its address.
  CVelmorantInterfaceDriver(const CVelmorantInterfaceDriver&) = delete;
  CVelmorantInterfaceDriver& operator=(const CVelmorantInterfaceDriver&) = delete;

  /// kDriverName.
  const char* DriverName() const;

  /// Creates the class factory; always 0, since a driver without one still loads.
  HRESULT Start();
  /// Deletes the class factory.
  void Stop();

  /// Allocates and constructs the class factory unless one is held; without memory it stays
  /// null. Always 0.
  HRESULT CreateClassFactory();
  /// Destroys and frees the class factory, if one is held, whatever its reference count.
  void DeleteClassFactory();
  /// The class factory; null before Start, after Stop or when its allocation failed.
  CVelmorantInterfaceClassFactory* ClassFactory() const;

 private:
  CVelmorantInterfaceClassFactory* classFactory = nullptr;
};

}  // namespace velmorant
