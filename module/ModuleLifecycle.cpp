#include "module/VelmorantInterfaceModule.h"

#include "hostlink/FrameQueue.h"

// The state machine. ChangeObjState is the one dispatcher: it owns the order of the transitions
// and turns each step's result into the next state; the SetObjState steps only do their work.
//
//   INIT -> PREOP     SetObjStateIP: takes the server, registers the object, applies a list
//   PREOP -> SAFEOP   SetObjStatePS: applies a list
//   SAFEOP -> OP      SetObjStateSO: resets the run-time state, opens the UDP link, attaches
//   OP -> SAFEOP      SetObjStateOS: detaches, closes the UDP link, frees the queued frames
//   SAFEOP -> PREOP   SetObjStateSP: nothing to undo
//   PREOP -> INIT     SetObjStatePI: removes the object from the server, drops the server
//
// Configuration threads may ask at once: the system manager, and image users whose hold enters
// OP or whose release finishes a deferred exit. Transitions run one at a time under the
// transition lock, and each step writes its new state only after it succeeded, so a thread that
// reads a state reads one that is finished. Datagrams are received, cycles run and datagrams are
// sent only in OP: between a successful SetObjStateSO and the next SetObjStateOS.

namespace velmorant {

namespace {

uint32_t Hex(HRESULT hr) { return static_cast<uint32_t>(hr); }

// Holds a host lock for one scope.
class LockedScope {
 public:
  explicit LockedScope(HostLock* lock) : lock(lock) { HostLockAcquire(lock); }
  ~LockedScope() { HostLockRelease(lock); }
  LockedScope(const LockedScope&) = delete;
  LockedScope& operator=(const LockedScope&) = delete;

 private:
  HostLock* const lock;
};

}  // namespace

HRESULT CVelmorantInterfaceModule::ChangeObjState(ObjectState target, IObjectServer* newServer,
                                                  const InitParameterList* initData) {
  const LockedScope locked(transitionLock);
  return RunTransitions(target, newServer, initData);
}

HRESULT CVelmorantInterfaceModule::RunTransitions(ObjectState target, IObjectServer* newServer,
                                                  const InitParameterList* initData) {
  const ObjectState from = objState.load();
  HRESULT result = S_OK;

  if (target > from) {
    // Intended: OP is entered only from SAFEOP; INIT or PREOP asking for OP runs no step at all.
    if (target == kStateOp && from != kStateSafeop) return kInvalidState;
    const InitParameterList* list = initData;
    if (from == kStateInit) {
      result = SetObjStateIP(newServer, list);
      if (Succeeded(result)) objState.store(kStatePreop);
      list = nullptr;  // used: a following PREOP to SAFEOP of this call gets none
    }
    if (Succeeded(result) && objState.load() == kStatePreop && target > kStatePreop) {
      result = SetObjStatePS(list);
      if (Succeeded(result)) objState.store(kStateSafeop);
    }
    if (objState.load() == kStateSafeop && target > kStateSafeop) {
      // No hold is granted below OP, so a count here means someone still holds an old OP.
      if (opHoldCount.load() != 0) return kAccessDenied;
      result = SetObjStateSO();
      if (Succeeded(result)) {
        objState.store(kStateOp);
        // Holds are granted from here on only: never to an entry that may still fail.
        opHoldCount.fetch_or(kOwnOpHold);
      }
    }
    return result;
  }

  if (target == from) {
    // Asking for OP again withdraws an exit that waits for image users: the module stays.
    if (from == kStateOp && pendingState.load() != 0) {
      pendingState.store(0);
      opHoldCount.fetch_or(kOwnOpHold);
    }
    return S_OK;
  }

  if (from == kStateOp) {
    if (target != kStateSafeop) return kInvalidState;
    return LeaveOp();
  }
  if (objState.load() == kStateSafeop && target < kStateSafeop) {
    result = SetObjStateSP();
    if (Failed(result)) return result;
    objState.store(kStatePreop);
  }
  if (objState.load() == kStatePreop && target < kStatePreop) {
    result = SetObjStatePI();
    if (Succeeded(result)) objState.store(kStateInit);
  }
  return result;
}

HRESULT CVelmorantInterfaceModule::LeaveOp() {
  // Published before the own hold goes, so the release that takes the count to 0 sees it.
  pendingState.store(kStateSafeop);
  const int32_t imageUserHolds = opHoldCount.fetch_and(~kOwnOpHold) & kImageUserHolds;
  // Intended: the hook is told, but holders are not made to let go; the last release finishes.
  if (imageUserHolds != 0) RequestOpRelease();
  return FinishOpExit();
}

HRESULT CVelmorantInterfaceModule::FinishOpExit() {
  // A hold is granted only from a count above 0, so once it is 0 the exit has the object alone.
  if (opHoldCount.load() != 0) return S_FALSE;
  const HRESULT result = SetObjStateOS();
  pendingState.store(0);
  if (Failed(result)) {
    opHoldCount.fetch_or(kOwnOpHold);
    return result;
  }
  objState.store(kStateSafeop);
  return result;
}

HRESULT CVelmorantInterfaceModule::ReadObjState(ObjectState* out) {
  if (out == nullptr) return E_POINTER;
  *out = objState.load();
  return S_OK;
}

HRESULT CVelmorantInterfaceModule::SetObjStateIP(IObjectServer* newServer,
                                                 const InitParameterList* initData) {
  // Intended: this transition writes no trace line.
  if (newServer != server) {
    if (newServer != nullptr) newServer->AddRef();
    IObjectServer* old = server;
    server = newServer;
    if (old != nullptr) old->Release();
  }
  if (server == nullptr) return E_POINTER;

  if (objectId != 0) {
    IObjectBase* self = nullptr;
    QueryInterfaceAs(*static_cast<IModuleObject*>(this), kIidObjectBase, self);
    const HRESULT registered = server->RegisterObject(objectId, self);
    if (self != nullptr) self->Release();
    // Intended: the server reference stays held after a refused registration; the state stays INIT.
    if (Failed(registered)) return registered;
  }

  HRESULT result = S_OK;
  if (initData != nullptr) result = ApplyInitParameterList(initData);
  if (objectId != 0 && Failed(result)) server->UnregisterObject(objectId);
  return result;
}

HRESULT CVelmorantInterfaceModule::SetObjStatePS(const InitParameterList* initData) {
  trace.Log(kTraceDetail, "CVelmorantInterfaceModule::SetObjStatePS() >>> ");
  HRESULT result = S_OK;
  if (initData != nullptr) result = ApplyInitParameterList(initData);
  trace.Log(kTraceDetail, "CVelmorantInterfaceModule::SetObjStatePS() <<< hr=0x%08x", Hex(result));
  return result;
}

HRESULT CVelmorantInterfaceModule::SetObjStateSO() {
  // Intended: no entry trace; this transition writes only its closing line.
  // The limits the host sent survive: parametersReceived does too, so the stream of a new OP
  // period is applied from its first cycle, and it must never be applied without limits. The
  // applied sequence and the limit-set selectors carry over as well.
  for (int i = 0; i < kAxisCount; ++i) {
    cycle.shaping.setpointPosition[i] = 0.0;
    cycle.shaping.setpointVelocity[i] = 0.0;
    cycle.shaping.previousTarget[i] = 0.0;
    cycle.derivative.lastPosition[i] = 0.0;
    cycle.derivative.lastVelocity[i] = 0.0;
  }
  cycle.framesInMessage = 0;
  cycle.shortBufferStreak = 0;
  cycle.longBufferStreak = 0;
  cycle.burstCyclesLeft = 0;
  // Intended: the queue, both sequences and the host data blocks are not reset here.
  status = StatusState{};
  appliedFrame = AppliedFrame{0, kNoLimitSet, {}};

  // Intended: a link still held is dropped without unregistering; only the way down and the
  // rollback unregister.
  ReleaseAndClear(udpProt);

  HRESULT result = S_OK;
  if (server == nullptr) {
    // Left in PREOP without a server: there is nothing to resolve the host objects with.
    result = E_POINTER;
  } else if (udpProtObjectId.load() != 0) {
    result = OpenUDPServer(linkParameters.Load().udpPort);
  }
  if (Succeeded(result)) result = AddModuleToCaller();
  if (Failed(result)) {
    CloseUDPServer();
    RemoveModuleFromCaller();
  }
  trace.Log(kTraceDetail, "CVelmorantInterfaceModule::SetObjStateSO() <<< hr=0x%08x", Hex(result));
  return result;
}

HRESULT CVelmorantInterfaceModule::SetObjStateOS() {
  trace.Log(kTraceDetail, "CVelmorantInterfaceModule::SetObjStateOS() >>> ");
  // Detached first: once the caller has let go, no cycle runs, so none polls the UDP link that
  // is closed next or walks the queue that is freed.
  RemoveModuleFromCaller();
  CloseUDPServer();
  trace.Log(kTraceDetail, "CVelmorantInterfaceModule::SetObjStateOS() <<< hr=0x%08x", Hex(S_OK));
  streamDiagnostics.framesDroppedAtRestart += static_cast<uint32_t>(ClearFrameQueue(frameQueue));
  return S_OK;
}

HRESULT CVelmorantInterfaceModule::SetObjStateSP() {
  trace.Log(kTraceDetail, "CVelmorantInterfaceModule::SetObjStateSP() >>> ");
  trace.Log(kTraceDetail, "CVelmorantInterfaceModule::SetObjStateSP() <<< hr=0x%08x", Hex(S_OK));
  return S_OK;
}

HRESULT CVelmorantInterfaceModule::SetObjStatePI() {
  HRESULT result = S_OK;
  if (objectId != 0 && server != nullptr) result = server->UnregisterObject(objectId);
  // Given back even when the entry could not be removed; INIT to PREOP takes a server again.
  ReleaseAndClear(server);
  return result;
}

HRESULT CVelmorantInterfaceModule::OpenUDPServer(uint16_t port) {
  trace.Log(kTraceInformation, "CVelmorantInterfaceModule::OpenUDPServer() <<< Register UdpProt");
  ReleaseAndClear(udpProt);
  void* resolved = nullptr;
  const HRESULT hr = server->ResolveObjectInterface(udpProtObjectId.load(), kIidUdpProt, &resolved);
  if (Failed(hr)) return hr;
  udpProt = static_cast<IUdpProt*>(resolved);
  // A UdpProt that does not say it keeps what is put off could lose it: that one gets every
  // datagram taken.
  void* keeping = nullptr;
  udpKeepsPutOff = Succeeded(udpProt->QueryInterface(kIidUdpProtKeepsPutOff, &keeping));
  if (keeping != nullptr) static_cast<IUdpProt*>(keeping)->Release();

  trace.Log(kTraceInformation,
            "CVelmorantInterfaceModule::OpenUDPServer() <<< Server: UdpProt listen to Port: %d",
            port);
  const HRESULT registered = udpProt->RegisterReceiver(port, static_cast<IUdpReceiver*>(this));
  if (Succeeded(registered)) {
    registeredUdpPort = port;
    return registered;
  }
  trace.Log(kTraceError,
            "CVelmorantInterfaceModule::OpenUDPServer() <<< Server: UdpProtRegisterReceiver failed "
            "on Port: %d",
            port);
  ReleaseAndClear(udpProt);
  return registered;
}

void CVelmorantInterfaceModule::CloseUDPServer() {
  if (udpProt == nullptr) return;
  udpProt->UnregisterReceiver(registeredUdpPort);
  ReleaseAndClear(udpProt);
}

HRESULT CVelmorantInterfaceModule::AddModuleToCaller() {
  trace.Log(kTraceDetail, "CVelmorantInterfaceModule::AddModuleToCaller() >>> ");
  HRESULT result = S_OK;
  const uint32_t callerId = callerObjectId.load();
  if (callerId == 0) {
    result = kInvalidObjectId;
  } else if (server == nullptr) {
    result = E_POINTER;
  } else {
    ReleaseAndClear(cyclicCaller);
    void* resolved = nullptr;
    result = server->ResolveObjectInterface(callerId, kIidCyclicCaller, &resolved);
    if (Succeeded(result)) {
      cyclicCaller = static_cast<ICyclicCaller*>(resolved);
      result =
          cyclicCaller->AttachCyclicModule(callerInfo, static_cast<ICyclicModule*>(this), 0, 0);
      if (Failed(result)) ReleaseAndClear(cyclicCaller);
    }
  }
  trace.Log(kTraceDetail, "CVelmorantInterfaceModule::AddModuleToCaller() <<< hr=0x%08x",
            Hex(result));
  return result;
}

void CVelmorantInterfaceModule::RemoveModuleFromCaller() {
  trace.Log(kTraceDetail, "CVelmorantInterfaceModule::RemoveModuleFromCaller() >>> ");
  if (cyclicCaller != nullptr) {
    cyclicCaller->DetachCyclicModule(callerInfo);
    ReleaseAndClear(cyclicCaller);
  }
  trace.Log(kTraceDetail, "CVelmorantInterfaceModule::RemoveModuleFromCaller() <<< ");
}

HRESULT CVelmorantInterfaceModule::RequestOpRelease() {
  // Intended: a hook only; outside holders are not asked to let go, the last one's release runs
  // the exit.
  return S_OK;
}

HRESULT CVelmorantInterfaceModule::TryHoldOp() {
  int32_t holds = opHoldCount.load();
  do {
    // 0: not in OP, or an exit from OP has begun.
    if (holds == 0 || (holds & kImageUserHolds) == kImageUserHolds) return E_FAIL;
  } while (!opHoldCount.compare_exchange_weak(holds, holds + 1));
  return S_OK;
}

HRESULT CVelmorantInterfaceModule::ReleaseOpHold() {
  int32_t holds = opHoldCount.load();
  do {
    // Only an image user's own hold can be given back, never the OP state's.
    if ((holds & kImageUserHolds) == 0) return kInvalidState;
  } while (!opHoldCount.compare_exchange_weak(holds, holds - 1));
  if (holds - 1 == 0 && pendingState.load() != 0) {
    const LockedScope locked(transitionLock);
    // Intended: the deferred exit's result is not reported; the holder's release succeeds
    // regardless. Another thread may have finished or withdrawn the exit meanwhile.
    if (objState.load() == kStateOp && pendingState.load() != 0) FinishOpExit();
  }
  return S_OK;
}

HRESULT CVelmorantInterfaceModule::HoldOp() {
  if (Succeeded(TryHoldOp())) return S_OK;
  // An image user may bring a module in SAFEOP into OP.
  const HRESULT hr = ChangeObjState(kStateOp, nullptr, nullptr);
  if (Failed(hr)) return hr;
  return TryHoldOp();
}

HRESULT CVelmorantInterfaceModule::MapImage(uint32_t size, uint32_t offset, uint32_t area,
                                            void** out) {
  if (out == nullptr) return E_POINTER;
  // The range is checked first: a map that is refused changes no state.
  uint32_t length = size;
  void* pointer = nullptr;
  const HRESULT hr = AreaPointer(area, offset, &length, &pointer, 0);
  if (Failed(hr)) return hr;
  const HRESULT held = HoldOp();
  if (Failed(held)) return held;
  *out = pointer;
  return S_OK;
}

HRESULT CVelmorantInterfaceModule::UnmapImage() { return ReleaseOpHold(); }

HRESULT CVelmorantInterfaceModule::QueryImageSize(uint32_t area, uint32_t* out) {
  if (out == nullptr) return E_POINTER;
  uint32_t size = 0;
  const HRESULT hr = AreaPointer(area, 0, &size, nullptr, 0);
  if (Succeeded(hr)) *out = size;
  return hr;
}

}  // namespace velmorant
