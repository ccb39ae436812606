#pragma once

#include <cstdint>

#include "host/HostServices.h"
#include "host/InterfaceId.h"
#include "host/ObjectBase.h"
#include "host/ObjectState.h"
#include "host/Result.h"

namespace velmorant {

/// A list of parameters that the host hands to a state transition, read only: a 12-byte header
/// whose u16 at offset 4 is the entry count, then the entries, each group (u32), PID (u32),
/// length (u32) and the data padded to a multiple of 4 bytes. The module reads it as bytes.
struct InitParameterList;

/// Primary interface of a runtime module: identity, state and parameters.
class IModuleObject : public IObjectBase {
 public:
  virtual HRESULT ReadClassId(ClassId* out) = 0;
  virtual HRESULT ReadObjectId(uint32_t* out) = 0;
  /// Copies the name into `buffer`, cut to `length` - 1 characters and always terminated.
  virtual HRESULT ReadObjectName(char* buffer, uint32_t length) = 0;
  virtual HRESULT AssignObjectId(uint32_t objectId) = 0;
  virtual HRESULT AssignObjectName(const char* name) = 0;
  /// Drives the object towards `target`; `server` and `initData` serve the upward transitions.
  virtual HRESULT ChangeObjState(ObjectState target, IObjectServer* server,
                                 const InitParameterList* initData) = 0;
  virtual HRESULT ReadObjState(ObjectState* out) = 0;
  /// Reads parameter `pid`: `length` is the capacity of `data` on entry and the bytes produced
  /// (or needed) on return.
  virtual HRESULT ReadObjPara(uint32_t pid, uint32_t& length, void*& data, uint32_t group) = 0;
  virtual HRESULT SetObjPara(uint32_t pid, uint32_t length, const void* data, uint32_t group) = 0;
  virtual HRESULT ReadParentObjId(uint32_t* out) = 0;
  virtual HRESULT AssignParentObjId(uint32_t parentObjectId) = 0;
  virtual ClassId ClassIdValue() = 0;
  virtual uint32_t ObjectIdValue() = 0;
  /// The name text; never null.
  virtual const char* ObjectNameValue() = 0;
  virtual HRESULT RequestOpRelease() = 0;
  virtual HRESULT TryHoldOp() = 0;
  virtual HRESULT ReleaseOpHold() = 0;
  virtual HRESULT HoldOp() = 0;
  /// Resolves an area PID to a pointer into a data area.
  virtual HRESULT ParameterPointer(uint32_t pid, uint32_t* length, void** out) = 0;
  /// Resolves bytes [offset, offset + *length) of data area `area` to a pointer, or with
  /// `*length` 0 and `out` null reports the bytes behind `offset`. Flag bit 0 trims the length.
  virtual HRESULT AreaPointer(uint32_t area, uint32_t offset, uint32_t* length, void** out,
                              uint32_t flags) = 0;
  /// The destructor's slot: destroys the object and, with `freeMemory`, gives its memory back.
  virtual void Destroy(bool freeMemory) = 0;

 protected:
  ~IModuleObject() = default;
};

/// The host's access to the process image through pointers.
class IImageAccess : public IObjectBase {
 public:
  virtual HRESULT MapImage(uint32_t size, uint32_t offset, uint32_t area, void** out) = 0;
  virtual HRESULT UnmapImage() = 0;
  virtual HRESULT QueryImageSize(uint32_t area, uint32_t* out) = 0;

 protected:
  ~IImageAccess() = default;
};

/// The host's parameter access by PID.
class IParameterWatch : public IObjectBase {
 public:
  virtual HRESULT CheckParameterRange(uint32_t pid, uint32_t size) = 0;
  virtual HRESULT WatchRead(uint32_t pid, uint32_t* length, void* buffer) = 0;
  virtual HRESULT WatchWrite(uint32_t pid, uint32_t length, const void* data) = 0;
  virtual HRESULT ParameterPointer(uint32_t pid, uint32_t* length, void** out) = 0;

 protected:
  ~IParameterWatch() = default;
};

/// Called once per cycle by the task the module is attached to.
class ICyclicModule : public IObjectBase {
 public:
  /// One task cycle. Real-time safe.
  virtual HRESULT RunCycle(ICycleTask* task) = 0;

 protected:
  ~ICyclicModule() = default;
};

/// Receives the datagrams of a registered UDP port.
class IUdpReceiver : public IObjectBase {
 public:
  /// One datagram of `length` bytes at `data`, valid for the call; the three leading arguments
  /// say where it came from and on which local port. Real-time safe.
  virtual HRESULT OnDatagram(Ipv4Address senderAddress, uint16_t senderPort, uint16_t localPort,
                             uint32_t length, const void* data) = 0;

 protected:
  ~IUdpReceiver() = default;
};

}  // namespace velmorant
