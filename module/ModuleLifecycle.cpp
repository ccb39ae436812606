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
// Datagrams are received, cycles run and datagrams are sent only in OP: between a successful
// SetObjStateSO and the next SetObjStateOS. Upward steps set the new state after they succeeded,
// downward steps before they run, restoring it on failure.

namespace velmorant {

namespace {

uint32_t Hex(HRESULT hr) { return static_cast<uint32_t>(hr); }

}  // namespace

HRESULT CVelmorantInterfaceModule::ChangeObjState(ObjectState target, IObjectServer* newServer,
                                                  const InitParameterList* initData) {
  const ObjectState from = objState;
  HRESULT result = S_OK;

  if (target > from) {
    // Intended: OP is entered only from SAFEOP; INIT or PREOP asking for OP runs no step at all.
    if (target == kStateOp && from != kStateSafeop) return kInvalidState;
    const InitParameterList* list = initData;
    if (from == kStateInit) {
      result = SetObjStateIP(newServer, list);
      if (Succeeded(result)) objState = kStatePreop;
      list = nullptr;  // used: a following PREOP to SAFEOP of this call gets none
    }
    if (Succeeded(result) && objState == kStatePreop && target > kStatePreop) {
      result = SetObjStatePS(list);
      if (Succeeded(result)) objState = kStateSafeop;
    }
    if (objState == kStateSafeop && target > kStateSafeop) {
      // The OP state's own hold; a count that was not 0 means someone still holds the old OP.
      const int32_t holdsBefore = opHoldCount.fetch_add(1);
      if (holdsBefore == 0) {
        result = SetObjStateSO();
        if (Succeeded(result)) {
          objState = kStateOp;
          return result;
        }
      }
      opHoldCount.fetch_sub(1);
      if (holdsBefore != 0) result = kAccessDenied;
    }
    return result;
  }

  if (target == from) return S_OK;

  if (from == kStateOp) {
    if (target != kStateSafeop) return kInvalidState;
    int32_t holds = opHoldCount.load();
    if (pendingState == 0) holds = opHoldCount.fetch_sub(1) - 1;
    if (holds != 0) {
      // Ask the outside holders to let go; the last one to do so runs the deferred exit.
      opHoldCount.fetch_add(1);
      RequestOpRelease();
      holds = opHoldCount.fetch_sub(1) - 1;
    }
    if (holds != 0) {
      pendingState = kStateSafeop;
      return S_OK;
    }
    pendingState = 0;
    objState = kStateSafeop;
    result = SetObjStateOS();
    if (Failed(result)) objState = kStateOp;
    return result;
  }
  if (objState == kStateSafeop && target < kStateSafeop) {
    objState = kStatePreop;
    result = SetObjStateSP();
    if (Failed(result)) objState = kStateSafeop;
  }
  if (objState == kStatePreop && target < kStatePreop) {
    objState = kStateInit;
    result = SetObjStatePI();
    if (Failed(result)) objState = kStatePreop;
  }
  return result;
}

HRESULT CVelmorantInterfaceModule::ReadObjState(ObjectState* out) {
  if (out == nullptr) return E_POINTER;
  *out = objState;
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

  // Intended: a link still held is dropped without unregistering; only the way down and the
  // rollback unregister.
  ReleaseAndClear(udpProt);

  HRESULT result = S_OK;
  if (server == nullptr) {
    // Left in PREOP without a server: there is nothing to resolve the host objects with.
    result = E_POINTER;
  } else if (udpProtObjectId != 0) {
    result = OpenUDPServer(linkParameters.udpPort);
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
  ClearFrameQueue(frameQueue);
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
  const HRESULT hr = server->ResolveObjectInterface(udpProtObjectId, kIidUdpProt, &resolved);
  if (Failed(hr)) return hr;
  udpProt = static_cast<IUdpProt*>(resolved);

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
  if (callerObjectId == 0) {
    result = kInvalidObjectId;
  } else if (server == nullptr) {
    result = E_POINTER;
  } else {
    ReleaseAndClear(cyclicCaller);
    void* resolved = nullptr;
    result = server->ResolveObjectInterface(callerObjectId, kIidCyclicCaller, &resolved);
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
  // A count of 0 or 1 after the increment means the object is not in OP.
  const int32_t holds = opHoldCount.fetch_add(1) + 1;
  if (holds == 0 || holds == 1) {
    opHoldCount.fetch_sub(1);
    return E_FAIL;
  }
  return S_OK;
}

HRESULT CVelmorantInterfaceModule::ReleaseOpHold() {
  if (objState != kStateOp) return kInvalidState;
  const int32_t holds = opHoldCount.fetch_sub(1) - 1;
  // Intended: the deferred exit's result is not reported; the holder's release succeeds regardless.
  if (holds == 0 && pendingState != 0) ChangeObjState(pendingState, nullptr, nullptr);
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
  const HRESULT held = HoldOp();
  if (Failed(held)) return held;
  uint32_t length = size;
  const HRESULT hr = AreaPointer(area, offset, &length, out, 0);
  if (Failed(hr)) ReleaseOpHold();
  return hr;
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
