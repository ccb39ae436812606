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

/// Primary interface of a runtime module: identity, state and parameters. Every operation but the
/// reference counting runs on the host's configuration threads, several of which may call at
/// once; only the transitions (ChangeObjState, and HoldOp and the last ReleaseOpHold when they run
/// one) take the module's lock, and none is real-time safe unless it says so.
class IModuleObject : public IObjectBase {
 public:
  /// Writes the class ID to `out`. 0, or E_POINTER for a null `out`. Any thread; real-time safe.
  virtual HRESULT ReadClassId(ClassId* out) = 0;
  /// Writes the object ID to `out`. 0, or E_POINTER. Any thread; real-time safe.
  virtual HRESULT ReadObjectId(uint32_t* out) = 0;
  /// Copies the name into `buffer`, cut to `length` - 1 characters and always terminated; writes
  /// nothing for a null `buffer` or a `length` of 0. Always 0. Configuration threads.
  virtual HRESULT ReadObjectName(char* buffer, uint32_t length) = 0;
  /// Stores the object ID the host gives. Always 0. Configuration threads, before INIT to PREOP.
  virtual HRESULT AssignObjectId(uint32_t objectId) = 0;
  /// Replaces the name with a copy of `name`: E_POINTER for null, E_OUTOFMEMORY (the object then
  /// has no name, which reads as empty) without memory. Configuration threads.
  virtual HRESULT AssignObjectName(const char* name) = 0;
  /// Drives the object towards `target`, one state at a time; `server` and `initData` serve the
  /// upward transitions. OP is entered only from SAFEOP and left only to SAFEOP; 0x98110712
  /// otherwise. 0 means the object is in `target`. Leaving OP while image users hold it returns 1
  /// (S_FALSE) and finishes later, when the last of them lets go; asking for OP meanwhile
  /// withdraws that exit. The code of the step that failed, with the state it left. Transitions
  /// of one object run one at a time: a call waits for one that runs on another thread. The host
  /// must not call it from inside a call the object makes to the host during a transition.
  /// Configuration threads, never the task's real-time thread.
  virtual HRESULT ChangeObjState(ObjectState target, IObjectServer* server,
                                 const InitParameterList* initData) = 0;
  /// Writes the current state, never one whose transition has not finished, to `out`. 0, or
  /// E_POINTER. Any thread.
  virtual HRESULT ReadObjState(ObjectState* out) = 0;
  /// Reads parameter `pid` (a named PID or an area PID) of `group` 0: `length` is the capacity of
  /// `data` on entry and the bytes produced (or needed) on return; `data` is not changed. 0 or a
  /// device-messaging code. Any thread; real-time safe (no lock, no allocation). Consistent with
  /// the cycle when made on the task's thread between two cycles, as the hosts read the stream
  /// diagnostics; from another thread an area or a parameter the cycle writes may be read half
  /// written.
  virtual HRESULT ReadObjPara(uint32_t pid, uint32_t& length, void*& data, uint32_t group) = 0;
  /// Writes parameter `pid` of `group` 0 with `length` bytes at `data`: 0, 1 for an unknown PID
  /// with bit 15 set (nothing done), or a device-messaging code, and then nothing changed. Takes
  /// effect at once; the lifecycle and the cycle read it when they next need it. Configuration
  /// threads; real-time safe (no lock, no allocation).
  virtual HRESULT SetObjPara(uint32_t pid, uint32_t length, const void* data, uint32_t group) = 0;
  /// Writes the parent object ID to `out`. 0, or E_POINTER. Any thread.
  virtual HRESULT ReadParentObjId(uint32_t* out) = 0;
  /// Stores the parent object ID. Always 0. Configuration threads.
  virtual HRESULT AssignParentObjId(uint32_t parentObjectId) = 0;
  /// The class ID. Any thread; real-time safe.
  virtual ClassId ClassIdValue() = 0;
  /// The object ID. Any thread; real-time safe.
  virtual uint32_t ObjectIdValue() = 0;
  /// The name text; never null. Valid until the next AssignObjectName. Configuration threads.
  virtual const char* ObjectNameValue() = 0;
  /// Hook called when leaving OP finds image users still holding it; returns 0 and does
  /// nothing. Configuration threads.
  virtual HRESULT RequestOpRelease() = 0;
  /// Takes an OP hold if the object is in OP, also while an exit waits for image users (which
  /// then waits for this hold too): 0, or E_FAIL outside OP and while the exit itself runs. Any
  /// thread; real-time safe.
  virtual HRESULT TryHoldOp() = 0;
  /// Gives an OP hold back; the last one runs a deferred exit from OP on the caller's thread.
  /// 0, or 0x98110712 when no hold taken by TryHoldOp, HoldOp or MapImage is left (outside OP
  /// among them), and then nothing changes. Configuration threads (it may run a transition).
  virtual HRESULT ReleaseOpHold() = 0;
  /// Takes an OP hold, bringing an object in SAFEOP into OP first (after a transition that runs
  /// on another thread). 0, the code of the failed transition, or E_FAIL while an exit from OP
  /// is under way. Configuration threads (it may run a transition).
  virtual HRESULT HoldOp() = 0;
  /// Resolves an area PID to a pointer into a data area, without trimming: 0x98110703 for a
  /// named PID, otherwise as AreaPointer. Any thread; real-time safe. The pointer stays valid
  /// for the object's life; the bytes are shared with the cycle without exclusion.
  virtual HRESULT ParameterPointer(uint32_t pid, uint32_t* length, void** out) = 0;
  /// Resolves bytes [offset, offset + *length) of data area `area` to a pointer, or with
  /// `*length` 0 and `out` null reports the bytes behind `offset`. Flag bit 0 trims the length
  /// to what fits instead of failing. 0, E_POINTER, or 0x98110705, 0x98110706, 0x9811070B for
  /// a range or area the object does not have. Any thread; real-time safe.
  virtual HRESULT AreaPointer(uint32_t area, uint32_t offset, uint32_t* length, void** out,
                              uint32_t flags) = 0;
  /// The destructor's slot: destroys the object and, with `freeMemory`, gives its memory back.
  /// Gives back the host references it still holds without unregistering anything. Called by the
  /// last Release, or by the class factory for an object that was never handed out.
  virtual void Destroy(bool freeMemory) = 0;

 protected:
  ~IModuleObject() = default;
};

/// The host's access to the process image through pointers, guarded by the OP hold: a mapped
/// image keeps the object in OP until it is unmapped. Configuration threads (image users).
class IImageAccess : public IObjectBase {
 public:
  /// Resolves `size` bytes at `offset` of data area `area`, without trimming, then takes an OP
  /// hold (bringing a SAFEOP object into OP) and writes the pointer to `*out`. 0, or the failure
  /// of either step, and then no hold is kept and no state changed.
  virtual HRESULT MapImage(uint32_t size, uint32_t offset, uint32_t area, void** out) = 0;
  /// Gives the hold of a MapImage back; may run a deferred exit from OP. As ReleaseOpHold.
  virtual HRESULT UnmapImage() = 0;
  /// Writes the size of data area `area` [bytes] to `out`. 0, E_POINTER, or 0x9811070B for an
  /// area the object does not have. Any thread; real-time safe.
  virtual HRESULT QueryImageSize(uint32_t area, uint32_t* out) = 0;

 protected:
  ~IImageAccess() = default;
};

/// The host's parameter access by PID; each operation forwards to the primary interface's own.
class IParameterWatch : public IObjectBase {
 public:
  /// Whether `size` bytes at area PID `pid` lie inside the data area: the result of
  /// ParameterPointer with a copy of `size`; 0x98110703 for a named PID, 0x9811070B for a size
  /// of 0. Any thread; real-time safe.
  virtual HRESULT CheckParameterRange(uint32_t pid, uint32_t size) = 0;
  /// ReadObjPara of `pid` in group 0 into `buffer`, `*length` as its length. As ReadObjPara: any
  /// thread; real-time safe.
  virtual HRESULT WatchRead(uint32_t pid, uint32_t* length, void* buffer) = 0;
  /// SetObjPara of `pid` in group 0. As SetObjPara: configuration threads; real-time safe.
  virtual HRESULT WatchWrite(uint32_t pid, uint32_t length, const void* data) = 0;
  /// The primary interface's ParameterPointer. Any thread; real-time safe.
  virtual HRESULT ParameterPointer(uint32_t pid, uint32_t* length, void** out) = 0;

 protected:
  ~IParameterWatch() = default;
};

/// Called once per cycle by the task the module is attached to.
class ICyclicModule : public IObjectBase {
 public:
  /// One task cycle: applies one frame, writes the set-points, polls the UDP service (whose
  /// datagrams reach IUdpReceiver on this thread, inside the call) and sends the text and status
  /// datagrams. Returns the result of the last UDP operation, 0 without one. The task's
  /// real-time thread only, never two at once; real-time safe.
  virtual HRESULT RunCycle(ICycleTask* task) = 0;

 protected:
  ~ICyclicModule() = default;
};

/// Receives the datagrams of a registered UDP port.
class IUdpReceiver : public IObjectBase {
 public:
  /// One datagram of `length` bytes at `data`, valid for the call; the three leading arguments
  /// say where it came from and on which local port, and the module reads none of them. 0 when
  /// the datagram was taken, whatever it holds; S_FALSE (1) when the receiver has done all the
  /// work it takes in one poll and did not look at it: the host keeps that datagram, hands the
  /// port's datagrams no further in this poll, and hands the same one first at the next. S_FALSE
  /// goes only to a host whose UdpProt answers kIidUdpProtKeepsPutOff. Called
  /// only from inside the module's own PollReceived, so on the task's real-time thread and never
  /// beside RunCycle; real-time safe.
  virtual HRESULT OnDatagram(Ipv4Address senderAddress, uint16_t senderPort, uint16_t localPort,
                             uint32_t length, const void* data) = 0;

 protected:
  ~IUdpReceiver() = default;
};

}  // namespace velmorant
