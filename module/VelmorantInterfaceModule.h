#pragma once

#include <atomic>
#include <cstdint>

#include "host/HostLock.h"
#include "host/HostServices.h"
#include "host/InterfaceId.h"
#include "host/ModuleInterfaces.h"
#include "host/ObjectState.h"
#include "host/Result.h"
#include "host/SharedTypes.h"
#include "hostlink/AxisLimits.h"
#include "hostlink/FrameQueue.h"
#include "hostlink/FrameStream.h"
#include "hostlink/LinkParameters.h"
#include "hostlink/StreamDiagnostics.h"
#include "module/SharedLinkParameters.h"
#include "module/TraceLog.h"
#include "motion/AppliedFrame.h"
#include "motion/CycleDriver.h"
#include "motion/ProcessImage.h"
#include "motion/StatusStep.h"

namespace velmorant {

/// Class ID of CVelmorantInterfaceModule, the one value used wherever the class is named.
constexpr ClassId kVelmorantInterfaceClassId = {
    0x5A3C7E21, 0x9B4D, 0x4F6A, {0x8E, 0x12, 0x7C, 0x0D, 0x3B, 0x9A, 0x6E, 0x45}};

/// The set-point module: one object per configured instance, with five interfaces on one identity
/// and one reference count. Its state is private: the host reaches it only through its
/// interfaces. The class is a thin adapter: the receive path, the cycle and the status step are
/// free functions of hostlink/ and motion/ over the state it holds.
///
/// Threads: configuration threads call identity, parameter, state and image operations, several at
/// once; the task's real-time thread calls RunCycle, and OnDatagram from inside the cycle's
/// PollReceived, so the two never overlap and share the queue, limits and selectors without a
/// lock. Transitions run one at a time under the host lock `transitionLock`, which the real-time
/// thread never takes; the state, the holds and the parameters that configuration threads write
/// while cycles run are atomic.
class CVelmorantInterfaceModule final : public IModuleObject,
                                        public IImageAccess,
                                        public IParameterWatch,
                                        public ICyclicModule,
                                        public IUdpReceiver {
 public:
  /// Allocates and constructs an object through the host's memory and lock services; null when
  /// either has nothing to give. Its reference count is 0. Not real-time safe.
  static CVelmorantInterfaceModule* Create();

  /// What taking a datagram costs a poll, in frames decoded: a data message its frames, and any
  /// datagram the handling around it, counted as decoding 8 frames.
  static constexpr int32_t kDatagramWork = 8;
  /// Work the receive path does in one poll at most, in frames decoded: two of the largest data
  /// messages, so a host sending those is never held back, while a flood of any kind costs a poll
  /// no more. A datagram whose work does not fit into what is left waits for the next poll
  /// (OnDatagram answers S_FALSE), where it is the first and always fits; only with a UdpProt
  /// that keeps what is put off (kIidUdpProtKeepsPutOff), any other gets every datagram taken.
  static constexpr int32_t kReceiveWorkPerPoll =
      2 * (kDatagramWork + static_cast<int32_t>(kMaxWireFrames));

  explicit CVelmorantInterfaceModule(HostLock* transitionLock);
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

 protected:
  // The six transitions, called only by ChangeObjState. Not real-time safe.
  virtual HRESULT SetObjStateIP(IObjectServer* newServer, const InitParameterList* initData);
  virtual HRESULT SetObjStatePS(const InitParameterList* initData);
  virtual HRESULT SetObjStateSO();
  virtual HRESULT SetObjStateOS();
  virtual HRESULT SetObjStateSP();
  virtual HRESULT SetObjStatePI();

 private:
  /// The OP state's own hold in opHoldCount; the image users' holds count below it.
  static constexpr int32_t kOwnOpHold = int32_t{1} << 30;
  static constexpr int32_t kImageUserHolds = kOwnOpHold - 1;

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
  /// Frames between the frame applied last and the newest frame received. Real-time safe.
  void UpdateFramesBehind();
  /// The frame step of a cycle, or only the queue's count before the first limits; false when
  /// the cycle ends there (it picked a new stream's first frame). Real-time thread.
  bool ApplyFrame(ICycleTask* task);
  /// Polls the UDP object, which hands over on this thread what arrived, within the poll's work;
  /// the poll's result, 0 without a UDP object. Real-time thread.
  HRESULT ReceiveDatagrams();
  /// The send step, from the registered port to the destinations of the link parameters; its
  /// last send's result, or `received` when it sent nothing. Real-time thread.
  HRESULT SendDatagrams(ICycleTask* task, HRESULT received);
  /// Adds what the receive path passed without a frame to the stream counters. Real-time safe.
  void CountPassedByReceive(const PassedFrames& passed);
  /// Copies `record`, just applied, into PID_AppliedFrame. Real-time safe.
  void KeepAppliedFrame(const FrameRecord& record);

  /// ChangeObjState's work, with the transition lock held.
  HRESULT RunTransitions(ObjectState target, IObjectServer* newServer,
                         const InitParameterList* initData);
  /// Starts leaving OP: gives up the OP state's own hold and exits unless image users still
  /// hold it. The transition lock is held.
  HRESULT LeaveOp();
  /// Runs the exit from OP once no hold is left: 0, 1 while holds remain (the last release
  /// finishes it), or the failure of SetObjStateOS, with the module back in OP. The transition
  /// lock is held.
  HRESULT FinishOpExit();

  /// The bytes of data area `area` and their number; null for an area the module does not have.
  uint8_t* AreaBytes(uint32_t area, uint32_t& size);

  // The test-only probe of tests/support: the one way to look inside without an interface.
  friend class ModuleProbe;

  /// Set by the first shaping cycle of any instance since the driver was loaded; shared by all
  /// instances.
  static bool startSeeded;

  // State, in the order of the design; the owner of each is named where it is used.
  std::atomic<uint32_t> refCount{0};
  uint32_t objectId = 0;
  uint32_t parentObjectId = 0;
  /// Owned text from HostAlloc; null after a failed allocation, which reads as empty.
  char* objectName = nullptr;
  IObjectServer* server = nullptr;
  /// Lets one transition run at a time; from the host's lock service, owned.
  HostLock* const transitionLock;
  /// Written only by a finished transition, so a reader never sees a state still being entered.
  std::atomic<ObjectState> objState{kStateInit};
  /// Target of a deferred exit from OP; 0 = none.
  std::atomic<ObjectState> pendingState{0};
  /// The OP holds: bit kOwnOpHold is the OP state's own hold, the bits below count the image
  /// users' holds. 0 outside OP and from the moment the exit from OP runs; while an exit waits
  /// for image users only the own hold is gone.
  std::atomic<int32_t> opHoldCount{0};
  FrameQueue frameQueue;
  /// The newest data message's first frame (`lastSequence`), the sequence after the newest frame
  /// received, and the stream the latest restart left.
  ReceiveMarks receiveMarks;
  /// What the receive path may still do in the poll under way; a datagram beyond it waits for the
  /// next poll. Only counted while `polling`.
  int32_t receiveWorkLeft = 0;
  bool polling = false;
  /// The buffer rule's counters, the applied sequence and the axes' shaping and derivative state.
  CycleState cycle;
  /// PID_StreamDiagnostics: written by the receive path and the cycle.
  StreamDiagnostics streamDiagnostics = {};
  /// PID_AppliedFrame: written by the cycle once a read asked for it.
  AppliedFrame appliedFrame = {0, kNoLimitSet, {}};
  std::atomic<bool> appliedFrameWanted{false};
  /// 1 once a parameter message arrived; never cleared.
  uint32_t parametersReceived = 0;
  AxisLimits limitSet1[kAxisCount];
  AxisLimits limitSet0[kAxisCount];
  HostDataBlock hostDataBlocks[2] = {};
  StatusState status;
  TraceLog trace;
  std::atomic<int32_t> traceLevel{0};
  SharedLinkParameters linkParameters;
  ModuleInputs moduleInputs = {};
  // Puts the outputs' per-axis set-points on a 16-byte boundary, so the cycle's paired stores
  // never straddle a cache line.
  alignas(16) uint8_t outputsAlignment[kOutputsLeadPadding] = {};
  ModuleOutputs moduleOutputs = {};
  /// What the cycle reads of the above, bound once.
  const CycleInputs cycleInputs = {limitSet1, limitSet0, hostDataBlocks, moduleInputs};
  /// What the frame step changes and writes, bound once.
  const FrameStepState frameStepState = {frameQueue, cycle, startSeeded};
  const FrameStepOutputs frameStepOutputs = {moduleOutputs, streamDiagnostics};
  ICyclicCaller* cyclicCaller = nullptr;
  std::atomic<uint32_t> callerObjectId{0};
  CallerInfo callerInfo = {};
  IUdpProt* udpProt = nullptr;
  /// `udpProt` keeps a datagram answered S_FALSE for its next poll; set when it is resolved.
  bool udpKeepsPutOff = false;
  std::atomic<uint32_t> udpProtObjectId{0};
  /// The last cycle found no usable cycle time; traced when it changes.
  bool cycleTimeMissing = false;
  /// The port the receiver was registered on, which unregistration and every send use until the
  /// next entry into OP, whatever PID_LinkParameters says meanwhile.
  uint16_t registeredUdpPort = 0;
};

}  // namespace velmorant
