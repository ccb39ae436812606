#pragma once

#include <atomic>
#include <cstdint>

#include "host/HostServices.h"
#include "host/InterfaceId.h"
#include "host/ModuleInterfaces.h"
#include "host/ObjectState.h"
#include "host/Result.h"
#include "host/SharedTypes.h"
#include "hostlink/AxisLimits.h"
#include "hostlink/FrameQueue.h"
#include "module/LinkParameters.h"
#include "module/TraceLog.h"
#include "motion/ProcessImage.h"

namespace velmorant {

/// Class ID of CVelmorantInterfaceModule, the one value used wherever the class is named.
constexpr ClassId kVelmorantInterfaceClassId = {
    0x5A3C7E21, 0x9B4D, 0x4F6A, {0x8E, 0x12, 0x7C, 0x0D, 0x3B, 0x9A, 0x6E, 0x45}};

/// The set-point module: one object per configured instance, with five interfaces on one identity
/// and one reference count. Its state is public for the in-process harnesses (tests, benchmarks);
/// the host reaches it only through its interfaces.
///
/// Threads: configuration threads call identity, parameter, state and image operations; the task's
/// real-time thread calls RunCycle, and OnDatagram from inside the cycle's PollReceived, so the two
/// never overlap and share the queue, limits and selectors without a lock. Only refCount and
/// opHoldCount change atomically.
class CVelmorantInterfaceModule final : public IModuleObject,
                                        public IImageAccess,
                                        public IParameterWatch,
                                        public ICyclicModule,
                                        public IUdpReceiver {
 public:
  /// Allocates and constructs an object through the host's memory service; null without memory.
  /// Its reference count is 0. Not real-time safe.
  static CVelmorantInterfaceModule* Create();

  CVelmorantInterfaceModule();
  ~CVelmorantInterfaceModule();
  CVelmorantInterfaceModule(const CVelmorantInterfaceModule&) = delete;
  CVelmorantInterfaceModule& operator=(const CVelmorantInterfaceModule&) = delete;

  // IObjectBase, shared by all five interfaces.
  uint32_t AddRef() override;
  HRESULT QueryInterface(const InterfaceId& iid, void** out) override;
  uint32_t Release() override;

  // IModuleObject.
  HRESULT ReadClassId(ClassId* out) override;
  HRESULT ReadObjectId(uint32_t* out) override;
  HRESULT ReadObjectName(char* buffer, uint32_t length) override;
  HRESULT AssignObjectId(uint32_t objectId) override;
  HRESULT AssignObjectName(const char* name) override;
  HRESULT ChangeObjState(ObjectState target, IObjectServer* server,
                         const InitParameterList* initData) override;
  HRESULT ReadObjState(ObjectState* out) override;
  HRESULT ReadObjPara(uint32_t pid, uint32_t& length, void*& data, uint32_t group) override;
  HRESULT SetObjPara(uint32_t pid, uint32_t length, const void* data, uint32_t group) override;
  HRESULT ReadParentObjId(uint32_t* out) override;
  HRESULT AssignParentObjId(uint32_t parentObjectId) override;
  ClassId ClassIdValue() override;
  uint32_t ObjectIdValue() override;
  const char* ObjectNameValue() override;
  HRESULT RequestOpRelease() override;
  HRESULT TryHoldOp() override;
  HRESULT ReleaseOpHold() override;
  HRESULT HoldOp() override;
  /// Also IParameterWatch::ParameterPointer.
  HRESULT ParameterPointer(uint32_t pid, uint32_t* length, void** out) override;
  HRESULT AreaPointer(uint32_t area, uint32_t offset, uint32_t* length, void** out,
                      uint32_t flags) override;
  void Destroy(bool freeMemory) override;

  // IImageAccess.
  HRESULT MapImage(uint32_t size, uint32_t offset, uint32_t area, void** out) override;
  HRESULT UnmapImage() override;
  HRESULT QueryImageSize(uint32_t area, uint32_t* out) override;

  // IParameterWatch.
  HRESULT CheckParameterRange(uint32_t pid, uint32_t size) override;
  HRESULT WatchRead(uint32_t pid, uint32_t* length, void* buffer) override;
  HRESULT WatchWrite(uint32_t pid, uint32_t length, const void* data) override;

  // ICyclicModule. Real-time safe.
  HRESULT RunCycle(ICycleTask* task) override;

  // IUdpReceiver: dispatches by tag; always 0. Real-time safe.
  HRESULT OnDatagram(Ipv4Address senderAddress, uint16_t senderPort, uint16_t localPort,
                     uint32_t length, const void* data) override;

  /// Set by the first shaping cycle of any instance since the driver was loaded; shared by all
  /// instances.
  static bool startSeeded;

  // Members, in the order of the design; the owner of each is named where it is used.
  std::atomic<uint32_t> refCount{0};
  uint32_t objectId = 0;
  uint32_t parentObjectId = 0;
  /// Owned text from HostAlloc; null after a failed allocation, which reads as empty.
  char* objectName = nullptr;
  IObjectServer* server = nullptr;
  ObjectState objState = kStateInit;
  /// Target of a deferred exit from OP; 0 = none.
  ObjectState pendingState = 0;
  std::atomic<int32_t> opHoldCount{0};
  FrameQueue frameQueue;
  int32_t appliedSequence = 0;
  int32_t lastSequence = 0;
  int32_t framesInMessage = 0;
  int32_t shortBufferStreak = 0;
  int32_t longBufferStreak = 0;
  uint8_t limitSetRequest = 0;
  uint8_t limitSetActive = 0;
  /// 1 once a parameter message arrived; never cleared.
  uint32_t parametersReceived = 0;
  AxisLimits limitSet1[kAxisCount];
  AxisLimits limitSet0[kAxisCount];
  alignas(16) double setpointPosition[kAxisCount] = {};
  alignas(16) double setpointVelocity[kAxisCount] = {};
  alignas(16) double previousTarget[kAxisCount] = {};
  HostDataBlock hostDataBlocks[2] = {};
  alignas(16) double lastVelocity[kAxisCount] = {};
  alignas(16) double lastPosition[kAxisCount] = {};
  uint8_t lastStatusSent = 0;
  /// Time of the last successful status send [100 ns].
  int64_t lastStatusTime = 0;
  TraceLog trace;
  int32_t traceLevel = 0;
  LinkParameters linkParameters = {};
  ModuleInputs moduleInputs = {};
  // Puts the outputs' per-axis set-points on a 16-byte boundary, so the cycle's paired stores
  // never straddle a cache line.
  alignas(16) uint8_t outputsAlignment[kOutputsLeadPadding] = {};
  ModuleOutputs moduleOutputs = {};
  ICyclicCaller* cyclicCaller = nullptr;
  uint32_t callerObjectId = 0;
  CallerInfo callerInfo = {};
  IUdpProt* udpProt = nullptr;
  uint32_t udpProtObjectId = 0;
  /// The port the receiver was registered on, which unregistration uses even after a change of
  /// PID_LinkParameters.
  uint16_t registeredUdpPort = 0;

 protected:
  // The six transitions, called only by ChangeObjState. Not real-time safe.
  virtual HRESULT SetObjStateIP(IObjectServer* newServer, const InitParameterList* initData);
  virtual HRESULT SetObjStatePS(const InitParameterList* initData);
  virtual HRESULT SetObjStateSO();
  virtual HRESULT SetObjStateOS();
  virtual HRESULT SetObjStateSP();
  virtual HRESULT SetObjStatePI();

 private:
  /// Applies the entries of `list` through SetObjPara up to the first failure, which is logged
  /// and returned with the entry's position in bits 12 to 15. Not real-time safe.
  HRESULT ApplyInitParameterList(const InitParameterList* list);
  /// Resolves the UdpProt object and registers the datagram receiver on `port`. Not real-time
  /// safe.
  HRESULT OpenUDPServer(uint16_t port);
  /// Unregisters the receiver and gives the UdpProt object back, if held. Not real-time safe.
  void CloseUDPServer();
  /// Resolves the task's cyclic caller and attaches the cyclic interface. Not real-time safe.
  HRESULT AddModuleToCaller();
  /// Detaches from the cyclic caller, if attached; returns once no cycle call runs. Not
  /// real-time safe.
  void RemoveModuleFromCaller();

  /// Takes in one "!CP_DAT#" datagram. Real-time safe.
  void ReceiveDataMessage(const uint8_t* data, uint32_t length);
  /// The cycle time [s]; false when the task cannot give a usable one. Real-time safe.
  bool ReadCycleTime(ICycleTask* task, double& dt);
  /// Applies the current frame, frees the consumed ones, publishes the statistics and advances
  /// under the buffer-level rule. Real-time safe.
  void ApplyCurrentFrame(double dt);
  /// Shapes the frame's targets within the limit set in force and runs the derivative stage.
  /// Real-time safe.
  void ShapeAxes(const FrameRecord& frame, double dt);
  /// The last step of every cycle but one that picks a new stream's first frame: polls the UDP
  /// service, then sends the message datagram and the status datagram as due. Returns the result
  /// of its last UDP operation, 0 without one. Real-time safe.
  HRESULT RunStatusStep(ICycleTask* task);
};

}  // namespace velmorant
