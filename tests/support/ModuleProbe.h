#pragma once

#include <atomic>
#include <cstdint>

#include "module/VelmorantInterfaceModule.h"

namespace velmorant {

/// The one test-only look inside a module: references to its state under the names of the
/// design. Tests that can see what they need through the module's interfaces do not use it.
class ModuleProbe {
 public:
  explicit ModuleProbe(CVelmorantInterfaceModule& module)
      : refCount(module.refCount),
        objectId(module.objectId),
        parentObjectId(module.parentObjectId),
        objectName(module.objectName),
        server(module.server),
        objState(module.objState),
        pendingState(module.pendingState),
        opHoldCount(module.opHoldCount),
        frameQueue(module.frameQueue),
        appliedSequence(module.cycle.appliedSequence),
        lastSequence(module.receiveMarks.stream.lastSequence),
        receivedEnd(module.receiveMarks.stream.receivedEnd),
        streamDiagnostics(module.streamDiagnostics),
        appliedFrame(module.appliedFrame),
        appliedFrameWanted(module.appliedFrameWanted),
        framesInMessage(module.cycle.framesInMessage),
        shortBufferStreak(module.cycle.shortBufferStreak),
        longBufferStreak(module.cycle.longBufferStreak),
        limitSetRequest(module.cycle.shaping.limitSetRequest),
        limitSetActive(module.cycle.shaping.limitSetActive),
        parametersReceived(module.parametersReceived),
        limitSet1(module.limitSet1),
        limitSet0(module.limitSet0),
        setpointPosition(module.cycle.shaping.setpointPosition),
        setpointVelocity(module.cycle.shaping.setpointVelocity),
        previousTarget(module.cycle.shaping.previousTarget),
        hostDataBlocks(module.hostDataBlocks),
        lastVelocity(module.cycle.derivative.lastVelocity),
        lastPosition(module.cycle.derivative.lastPosition),
        lastStatusSent(module.status.lastStatusSent),
        lastStatusTime(module.status.lastStatusTime),
        traceLevel(module.traceLevel),
        linkParameters(module.linkParameters),
        moduleInputs(module.moduleInputs),
        moduleOutputs(module.moduleOutputs),
        cyclicCaller(module.cyclicCaller),
        callerObjectId(module.callerObjectId),
        callerInfo(module.callerInfo),
        udpProt(module.udpProt),
        udpKeepsPutOff(module.udpKeepsPutOff),
        udpProtObjectId(module.udpProtObjectId),
        registeredUdpPort(module.registeredUdpPort) {}

  /// The driver-wide flag of the first shaping cycle; a test resets it to start as in a freshly
  /// loaded driver.
  static bool& StartSeeded() { return CVelmorantInterfaceModule::startSeeded; }

  /// The entry into OP's own step, which resets the run-time state before it needs a server.
  static HRESULT SetObjStateSO(CVelmorantInterfaceModule& module) { return module.SetObjStateSO(); }

  static constexpr int32_t kOwnOpHold = CVelmorantInterfaceModule::kOwnOpHold;

  /// The link parameters as they stand.
  LinkParameters Link() const { return linkParameters.Load(); }
  /// Changes the link parameters as a host's write of PID_LinkParameters would.
  template <typename Change>
  void EditLink(Change change) {
    LinkParameters link = linkParameters.Load();
    change(link);
    linkParameters.Store(link);
  }

  std::atomic<uint32_t>& refCount;
  uint32_t& objectId;
  uint32_t& parentObjectId;
  char*& objectName;
  IObjectServer*& server;
  std::atomic<ObjectState>& objState;
  std::atomic<ObjectState>& pendingState;
  /// The OP state's own hold is kOwnOpHold; the image users' holds count below it.
  std::atomic<int32_t>& opHoldCount;
  FrameQueue& frameQueue;
  int32_t& appliedSequence;
  int32_t& lastSequence;
  int32_t& receivedEnd;
  StreamDiagnostics& streamDiagnostics;
  AppliedFrame& appliedFrame;
  std::atomic<bool>& appliedFrameWanted;
  int32_t& framesInMessage;
  int32_t& shortBufferStreak;
  int32_t& longBufferStreak;
  uint8_t& limitSetRequest;
  uint8_t& limitSetActive;
  uint32_t& parametersReceived;
  AxisLimits (&limitSet1)[kAxisCount];
  AxisLimits (&limitSet0)[kAxisCount];
  double (&setpointPosition)[kAxisCount];
  double (&setpointVelocity)[kAxisCount];
  double (&previousTarget)[kAxisCount];
  HostDataBlock (&hostDataBlocks)[2];
  double (&lastVelocity)[kAxisCount];
  double (&lastPosition)[kAxisCount];
  uint8_t& lastStatusSent;
  int64_t& lastStatusTime;
  std::atomic<int32_t>& traceLevel;
  SharedLinkParameters& linkParameters;
  ModuleInputs& moduleInputs;
  ModuleOutputs& moduleOutputs;
  ICyclicCaller*& cyclicCaller;
  std::atomic<uint32_t>& callerObjectId;
  CallerInfo& callerInfo;
  IUdpProt*& udpProt;
  bool& udpKeepsPutOff;
  std::atomic<uint32_t>& udpProtObjectId;
  uint16_t& registeredUdpPort;
};

/// The probe of `module`, for one expression: `Probe(module).frameQueue.head`.
inline ModuleProbe Probe(CVelmorantInterfaceModule& module) { return ModuleProbe(module); }
inline ModuleProbe Probe(CVelmorantInterfaceModule* module) { return ModuleProbe(*module); }

}  // namespace velmorant
