#pragma once

#include <cstdarg>
#include <cstdint>

#include "host/InterfaceId.h"
#include "host/ObjectBase.h"
#include "host/Result.h"

#if defined(__GNUC__)
#define VELMORANT_PRINTF_FORMAT(formatIndex, firstArgument) \
  __attribute__((format(printf, formatIndex, firstArgument)))
#else
#define VELMORANT_PRINTF_FORMAT(formatIndex, firstArgument)
#endif

namespace velmorant {

class ICyclicModule;
class IUdpReceiver;

/// IPv4 address as the module stores it and hands it to SendDatagram: the first octet is the
/// lowest-addressed byte in memory (network order), so 127.0.0.1 is the bytes 7F 00 00 01; read as
/// a little-endian number the first octet is bits 0-7.
using Ipv4Address = uint32_t;

/// The Ipv4Address whose octets are a.b.c.d.
constexpr Ipv4Address MakeIpv4Address(uint8_t a, uint8_t b, uint8_t c, uint8_t d) {
  return static_cast<Ipv4Address>(a) | static_cast<Ipv4Address>(b) << 8 |
         static_cast<Ipv4Address>(c) << 16 | static_cast<Ipv4Address>(d) << 24;
}

/// Message classes of the object server's log.
constexpr uint32_t kLogClassDetail = 0x80;
constexpr uint32_t kLogClassInformation = 0x81;
constexpr uint32_t kLogClassWarning = 0x82;
constexpr uint32_t kLogClassError = 0x84;
constexpr uint32_t kLogClassParameterFailure = 0x14;

/// The runtime's object server: registry of objects by ID, and the log.
class IObjectServer : public IObjectBase {
 public:
  /// Enters `object` under `objectId`. Not real-time safe.
  virtual HRESULT RegisterObject(uint32_t objectId, IObjectBase* object) = 0;
  /// Removes the entry of `objectId`. Not real-time safe.
  virtual HRESULT UnregisterObject(uint32_t objectId) = 0;
  /// Stores interface `iid` of object `objectId` in `*out`, with a reference. Not real-time safe.
  virtual HRESULT ResolveObjectInterface(uint32_t objectId, const InterfaceId& iid, void** out) = 0;
  /// Writes one log line of message class `flags`. Real-time safe.
  virtual HRESULT LogFormatted(uint32_t flags, const char* format, ...)
      VELMORANT_PRINTF_FORMAT(3, 4) = 0;
  /// LogFormatted with the arguments as a list. Real-time safe.
  virtual HRESULT LogFormattedList(uint32_t flags, const char* format, va_list args)
      VELMORANT_PRINTF_FORMAT(3, 0) = 0;

 protected:
  ~IObjectServer() = default;
};

/// Registration record of an attach; filled by the caller, passed back on detach.
struct CallerInfo {
  uint8_t bytes[44];
};
static_assert(sizeof(CallerInfo) == 44, "the caller's record is 44 bytes");

/// A task's cyclic caller, which calls the attached modules once per task cycle.
class ICyclicCaller : public IObjectBase {
 public:
  /// Attaches `module`; `sortOrder` and `options` are 0 for the module. Not real-time safe.
  virtual HRESULT AttachCyclicModule(CallerInfo& info, ICyclicModule* module, uint32_t sortOrder,
                                     uint32_t options) = 0;
  /// Detaches the module registered with `info`; returns only once no cycle call of that module
  /// is running, so the module may then change what its cycle reads. Not real-time safe.
  virtual HRESULT DetachCyclicModule(CallerInfo& info) = 0;

 protected:
  ~ICyclicCaller() = default;
};

/// The runtime's UDP protocol object.
class IUdpProt : public IObjectBase {
 public:
  /// Delivers every datagram for local `port` to `receiver` from now on. Not real-time safe.
  virtual HRESULT RegisterReceiver(uint16_t port, IUdpReceiver* receiver) = 0;
  /// Stops delivery for local `port`. Not real-time safe.
  virtual HRESULT UnregisterReceiver(uint16_t port) = 0;
  /// Hands every datagram that arrived since the previous call to its receiver, on the calling
  /// thread, before it returns. Real-time safe.
  virtual HRESULT PollReceived() = 0;
  /// Sends `length` bytes from local port `localPort`; `flags` is 1 and `reserved` 0 for the
  /// module. 0 means accepted. Real-time safe.
  virtual HRESULT SendDatagram(Ipv4Address remoteAddress, uint16_t remotePort, uint16_t localPort,
                               uint32_t length, const void* data, uint8_t flags,
                               uint32_t reserved) = 0;

 protected:
  ~IUdpProt() = default;
};

/// QueryInterface of a UdpProt object that keeps what its receiver puts off: `object` answers
/// kIidObjectBase, kIidUdpProt and kIidUdpProtKeepsPutOff.
inline HRESULT QueryKeepingUdpProt(IUdpProt* object, const InterfaceId& iid, void** out) {
  const InterfaceId& own = iid == kIidUdpProtKeepsPutOff ? kIidUdpProtKeepsPutOff : kIidUdpProt;
  return QueryOwnInterface<IUdpProt>(object, own, iid, out);
}

/// The task that calls a module, passed with every cycle call.
class ICycleTask : public IObjectBase {
 public:
  /// The task's cycle time [ns]. Real-time safe.
  virtual HRESULT QueryCycleTime(uint32_t* cycleTimeNs) = 0;
  /// The task's current time [100 ns]. Real-time safe.
  virtual HRESULT QueryCurrentTime(int64_t* time100ns) = 0;

 protected:
  ~ICycleTask() = default;
};

}  // namespace velmorant
