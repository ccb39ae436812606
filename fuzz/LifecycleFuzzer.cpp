// fuzz_lifecycle: one module, created through the class factory and wired to the host fakes as a
// configuration does, driven through an interleaved run of state changes, OP holds, image maps,
// parameter writes, datagrams, cycles, writes into its inputs and failing host calls. Input
// format: fuzz/FuzzFormat.h.
//
// Checked after every operation: the state is one of the four and moved only as the call allows
// (0 means the target; 1 only for OP to SAFEOP while image users hold it; a failure stops on the
// way; OP only from and to SAFEOP; a hold only in OP and never while an exit waits; a release
// only of a hold granted, the last one finishing a waiting exit). Nothing is lost: the receiver
// (with a UDP link configured) and the attachment exist exactly in OP, the UdpProt's and the
// caller's references with them; the server's reference and registration from PREOP up, but for
// a refused entry into PREOP, which keeps the server in INIT, and a refused exit to INIT, which
// drops it in PREOP; below OP no block is held but the object's own. Outputs stay finite; a
// status datagram is the one status byte, a text datagram the text up to 256 bytes, both from
// the registered port. After the teardown every reference, registration, block and lock is
// given back.

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <vector>

#include "fuzz/FuzzFormat.h"
#include "fuzz/FuzzModule.h"
#include "host/ModuleInterfaces.h"
#include "host/ObjectState.h"
#include "hosting/ModuleLoader.h"
#include "hosting/ObjectIds.h"
#include "hostlink/FrameQueue.h"
#include "hostlink/LinkParameters.h"
#include "hostlink/WireCodec.h"
#include "module/ParameterIds.h"
#include "module/VelmorantInterfaceModule.h"
#include "motion/ProcessImage.h"
#include "tests/support/ConfigureInInit.h"
#include "tests/support/FakeCycleTask.h"
#include "tests/support/FakeCyclicCaller.h"
#include "tests/support/FakeHostLock.h"
#include "tests/support/FakeMemory.h"
#include "tests/support/FakeObjectServer.h"
#include "tests/support/FakeUdpProt.h"
#include "tests/support/ModuleProbe.h"

namespace velmorant::fuzz {
namespace {

using testing::FakeCycleTask;
using testing::FakeCyclicCaller;
using testing::FakeHostLock;
using testing::FakeMemory;
using testing::FakeObjectServer;
using testing::FakeUdpProt;

constexpr char kTarget[] = "fuzz_lifecycle";
constexpr uint16_t kPort = 48898;
constexpr Ipv4Address kHostAddress = MakeIpv4Address(10, 0, 0, 1);
// The task's clock starts far from 0, so that a time read as 0 stands out [100 ns].
constexpr int64_t kStartTime = 1000000000;
constexpr int64_t kTicksPer100us = 1000;
constexpr ObjectState kStates[4] = {kStateInit, kStatePreop, kStateSafeop, kStateOp};

const char* StateName(ObjectState state) {
  switch (state) {
    case kStateInit:
      return "INIT";
    case kStatePreop:
      return "PREOP";
    case kStateSafeop:
      return "SAFEOP";
    case kStateOp:
      return "OP";
    default:
      return "no state";
  }
}

bool OutputsFinite(const ModuleOutputs& outputs) {
  for (int k = 0; k < kAxisCount; ++k) {
    if (!std::isfinite(outputs.positions[k].Get()) || !std::isfinite(outputs.velocities[k].Get()) ||
        !std::isfinite(outputs.accelerations[k].Get())) {
      return false;
    }
  }
  return true;
}

// Values of frame `sequence`, value `index`, by the input's pattern: whole numbers, fractions,
// numbers that are not finite, and magnitudes near the largest double.
double PatternValue(uint8_t pattern, int32_t sequence, uint32_t index) {
  switch (pattern & 3) {
    case 0:
      return static_cast<double>(sequence % 20000) + index;
    case 1:
      return 0.25 * (sequence % 1000) - 0.5 * index;
    case 2:
      return index % 2 == 0 ? std::nan("") : -HUGE_VAL;
    default:
      return (index % 2 == 0 ? 1e300 : -1.7e308) * ((pattern >> 2) + 1);
  }
}

std::vector<uint8_t> EncodedDataMessage(FuzzReader& input) {
  DataMessageHeader header = {};
  header.sequence = static_cast<int32_t>(input.U32());
  header.frameCount = input.U8() & kDataFramesMask;
  header.valuesPerFrame = input.U8() % kDataValuesLimit;
  header.valueEncoding = input.U8() % 4;
  header.limitSetSelect = input.U8();
  const uint8_t pattern = input.U8();
  const uint32_t size = DataMessageSize(header);
  // An unknown encoding carries no value that is read: the header alone.
  std::vector<uint8_t> bytes(size != 0 ? size : kDataHeaderSize);
  const auto capacity = static_cast<uint32_t>(bytes.size());
  EncodeDataHeader(header, bytes.data(), capacity);
  double values[kDataValuesLimit];
  for (uint32_t i = 0; i < header.frameCount; ++i) {
    const auto sequence = static_cast<int32_t>(static_cast<uint32_t>(header.sequence) + i);
    for (uint32_t j = 0; j < header.valuesPerFrame; ++j) {
      values[j] = PatternValue(pattern, sequence, j);
    }
    // A value the encoding cannot carry leaves the frame partly written: still a datagram.
    EncodeFrame(header, i, values, bytes.data(), capacity, nullptr);
  }
  return bytes;
}

std::vector<uint8_t> EncodedParameterMessage(FuzzReader& input) {
  constexpr DatagramKind kKinds[3] = {DatagramKind::kParameters, DatagramKind::kParameters2,
                                      DatagramKind::kParameters3};
  const DatagramKind kind = kKinds[input.U8() % 3];
  const uint32_t records = input.U8() % (kAxisCount + 2);
  const uint8_t pattern = input.U8();
  std::vector<uint8_t> bytes(ParameterMessageSize(records));
  const auto capacity = static_cast<uint32_t>(bytes.size());
  uint8_t block0[kHostDataBlockSize];
  uint8_t block1[kHostDataBlockSize];
  std::memset(block0, pattern, sizeof(block0));
  std::memset(block1, static_cast<uint8_t>(~pattern), sizeof(block1));
  EncodeParameterHeader(kind, block0, block1, bytes.data(), capacity);
  for (uint32_t axis = 0; axis < records; ++axis) {
    const double limit = PatternValue(pattern, static_cast<int32_t>(axis) + 1, 1);
    const AxisParamValues values = {limit, 10.0 * limit, 1.0,
                                    limit, 10.0 * limit, 0.5,
                                    -1e6,  1e6,          PatternValue(pattern, 0, axis)};
    EncodeAxisRecord(axis, values, bytes.data(), capacity);
  }
  return bytes;
}

// The host side of one module: object server, UDP service, the task and its cyclic caller.
struct Host {
  FakeObjectServer server;
  FakeUdpProt udp;
  FakeCyclicCaller caller;
  FakeCycleTask task;
};

// What the last entry into OP took from the configuration.
struct OpLink {
  bool udp = true;
  uint16_t port = kPort;
};

// A pointer MapImage handed out, with its range.
struct Mapping {
  uint32_t area;
  uint32_t offset;
  uint32_t size;
  uint8_t* pointer;
};

class LifecycleRig {
 public:
  LifecycleRig() {
    host.server.AddObject(hosting::kFirstUdpProtObjectId, &host.udp);
    host.server.AddObject(hosting::kTaskObjectId, &host.caller);
    host.task.SetTime(kStartTime);
    // The status repeats every 10 ms.
    hosting::ModuleSettings settings;
    settings.link.udpPort = kPort;
    settings.link.messageAddress = kHostAddress;
    settings.link.messagePort = uint16_t{kPort + 1};
    settings.link.statusAddress = kHostAddress;
    settings.link.statusPort = uint16_t{kPort + 2};
    settings.link.statusRepeatMs = int16_t{10};
    CreateModule(kTarget, host.server, settings, fuzz);
    primary = fuzz.loaded.object;
    module = fuzz.Module();
    image = fuzz.loaded.image;
    // Configured in INIT: the run decides when the module leaves it, with a list of its own or
    // none.
    if (testing::ConfigureInInit(*primary, 0, settings) != S_OK) {
      Fail(kTarget, "harness: configuration refused");
    }
    // The driver's class factory, the object and its name.
    objectBlocks = FakeMemory::Outstanding();
    std::snprintf(step, sizeof(step), "creation");
    CheckAll(State());
  }

  void Run(FuzzReader& input) {
    const auto op =
        static_cast<LifecycleOp>(input.U8() % static_cast<uint8_t>(LifecycleOp::kCount));
    switch (op) {
      case LifecycleOp::kChangeState:
        ChangeState(input);
        break;
      case LifecycleOp::kTryHoldOp:
        TryHoldOp();
        break;
      case LifecycleOp::kHoldOp:
        HoldOp();
        break;
      case LifecycleOp::kReleaseOpHold:
        Release(false);
        break;
      case LifecycleOp::kMapImage:
        MapImage(input);
        break;
      case LifecycleOp::kUnmapImage:
        Release(true);
        break;
      case LifecycleOp::kSetParameter:
        SetParameter(input);
        break;
      case LifecycleOp::kReadParameter:
        ReadParameter(input);
        break;
      case LifecycleOp::kWriteInputs:
        WriteInputs(input);
        break;
      case LifecycleOp::kDatagram:
        Datagram(input);
        break;
      case LifecycleOp::kCycles:
        Cycles(input);
        break;
      case LifecycleOp::kFailCall:
        FailCall(input);
        break;
      default:
        break;
    }
    CheckAll(State());
  }

  /// Down to INIT by the ordinary calls, then the last reference: everything must be back.
  void TearDown() {
    ClearPlans();
    while (holds > 0) Release(false);
    if (State() == kStateOp) {
      ChangeTo(kStateSafeop, false, nullptr);
      Require(State() == kStateSafeop, "teardown: OP not left with no hold left");
    }
    ChangeTo(kStateInit, false, nullptr);
    Require(State() == kStateInit, "teardown: INIT not reached");
    CheckAll(kStateInit);

    std::snprintf(step, sizeof(step), "teardown: release");
    // Down in INIT already: the loader has only the references and the driver left to give back.
    fuzz.loaded.reached = kStateInit;
    Require(Unload(host.server, fuzz), "module still referenced after the teardown");
    CountReceiverCalls();
    Require(host.server.References() == 0, "the server's reference was not given back");
    Require(host.udp.References() == 0, "the UdpProt's reference was not given back");
    Require(host.caller.References() == 0, "the cyclic caller's reference was not given back");
    Require(host.server.Registered().empty(), "the object left registered with the server");
    Require(registeredReceivers == 0, "a receiver left registered with the UdpProt");
    Require(host.caller.Attached() == 0, "the module left attached to the cyclic caller");
    Require(FakeMemory::Outstanding() == 0, "memory left behind by the module");
    Require(FakeHostLock::Outstanding() == 0, "a host lock left behind by the module");
  }

 private:
  void Require(bool holds, const char* rule) const {
    if (holds) return;
    std::fprintf(stderr, "%s: at %s\n", kTarget, step);
    Fail(kTarget, rule);
  }

  ObjectState State() {
    ObjectState state = 0;
    Require(primary->ReadObjState(&state) == S_OK, "ReadObjState failed");
    return state;
  }

  // ---- What holds after every operation ----

  void CheckAll(ObjectState state) {
    Require(
        state == kStateInit || state == kStatePreop || state == kStateSafeop || state == kStateOp,
        "the state is none of INIT, PREOP, SAFEOP and OP");
    Require(holds == 0 || state == kStateOp, "image users hold a module that left OP");
    Require(!exitDeferred || (state == kStateOp && holds > 0),
            "harness: an exit waits without OP or holders");
    CheckHostObjects(state);
    CheckBlocks(state);
    Require(FakeHostLock::Outstanding() == 1, "the module holds other than its one host lock");
    Require(host.udp.Sent().size() == sentSeen, "a datagram was sent outside a cycle");
  }

  // Successful registrations minus successful unregistrations on the UdpProt fake.
  void CountReceiverCalls() {
    const auto& calls = host.udp.ReceiverCalls();
    for (; receiverCallsSeen < calls.size(); ++receiverCallsSeen) {
      const auto& call = calls[receiverCallsSeen];
      if (call.result != S_OK) continue;
      registeredReceivers += call.operation == FakeUdpProt::ReceiverOperation::kRegister ? 1 : -1;
    }
  }

  void CheckHostObjects(ObjectState state) {
    const bool op = state == kStateOp;
    Require(host.caller.Attached() == (op ? 1u : 0u),
            "attached to the cyclic caller other than exactly in OP");
    Require(host.caller.References() == (op ? 1 : 0),
            "the cyclic caller's reference held other than exactly in OP");

    CountReceiverCalls();
    const bool receiving = op && link.udp;
    Require(registeredReceivers == (receiving ? 1 : 0),
            "a receiver registered with the UdpProt other than exactly in OP");
    Require(host.udp.References() == (receiving ? 1 : 0),
            "the UdpProt's reference held other than exactly in OP");
    if (receiving) {
      Require(host.udp.Receiver(link.port) == static_cast<IUdpReceiver*>(module),
              "in OP, the module's receiver is not on the port it entered OP with");
    }

    const int64_t serverRefs = host.server.References();
    if (state == kStateInit) {
      Require(serverRefs == 0 || (serverRefs == 1 && serverMayStayInInit),
              "the server's reference held in INIT, other than after a failed entry into PREOP");
    } else if (op) {
      Require(serverRefs == 1, "OP without the server's reference");
    } else {
      Require(serverRefs == 1 || (serverRefs == 0 && serverGoneInPreop),
              "the server's reference missing from PREOP up, other than after a failed exit to "
              "INIT");
    }
    const bool registered = host.server.Registered().count(hosting::kFirstModuleObjectId) != 0;
    Require(registered == (state != kStateInit && !serverGoneInPreop),
            "registered with the server other than exactly from PREOP up");
  }

  // Frames are the only blocks a module takes after its creation, and only in OP.
  void CheckBlocks(ObjectState state) {
    const FrameQueue& queue = Probe(module).frameQueue;
    int32_t frames = 0;
    for (const FrameRecord* frame = queue.head; frame != nullptr; frame = frame->next) {
      Require(++frames <= kMaxQueuedFrames, "the frame queue holds more than its bound, or loops");
    }
    const int64_t blocks = FakeMemory::Outstanding() - objectBlocks;
    if (state != kStateOp) {
      Require(frames == 0 && blocks == 0, "below OP, blocks held beyond the object and its name");
    } else {
      Require(blocks == frames, "frames allocated and not held by the queue, or freed twice");
    }
  }

  // ---- State changes ----

  // What an entry into OP will take from the configuration, read through the interface.
  OpLink ReadLink() {
    OpLink now;
    uint32_t id = 0;
    uint32_t length = 4;
    void* data = &id;
    Require(primary->ReadObjPara(PID_UdpProtOid, length, data, 0) == S_OK,
            "reading PID_UdpProtOid failed");
    LinkParameters parameters = {};
    length = sizeof(parameters);
    data = &parameters;
    Require(primary->ReadObjPara(PID_LinkParameters, length, data, 0) == S_OK,
            "reading PID_LinkParameters failed");
    now.udp = id != 0;
    now.port = parameters.udpPort.Get();
    return now;
  }

  // The server's clean-up of an entry whose UnregisterObject it refused: the module has let go.
  void RemoveStaleRegistration() {
    const auto& calls = host.server.RegistryCalls();
    bool refused = false;
    for (; registryCallsSeen < calls.size(); ++registryCallsSeen) {
      const auto& call = calls[registryCallsSeen];
      if (call.operation == FakeObjectServer::RegistryOperation::kUnregister &&
          call.result != S_OK) {
        refused = true;
      }
    }
    if (!refused || host.server.Registered().count(hosting::kFirstModuleObjectId) == 0) return;
    host.server.UnregisterObjectPlan().Clear();
    host.server.UnregisterObject(hosting::kFirstModuleObjectId);
    registryCallsSeen = calls.size();
  }

  void ChangeState(FuzzReader& input) {
    const ObjectState target = kStates[input.U8() % 4];
    const uint8_t flags = input.U8();
    std::vector<uint8_t> list;
    if ((flags & kStateWithList) != 0) list = InitList(input);
    ChangeTo(target, (flags & kStateNoServer) == 0,
             list.empty() ? nullptr : reinterpret_cast<const InitParameterList*>(list.data()));
  }

  // An initial parameter list as the host lays it out, of exactly the bytes its entries take.
  std::vector<uint8_t> InitList(FuzzReader& input) {
    const uint8_t count = input.U8() % (kMaxListEntries + 1);
    testing::ByteWriter w;
    w.U32(0).U16(count).U16(0).U32(0);
    for (uint8_t i = 0; i < count; ++i) {
      const uint8_t pid = input.U8();
      const uint8_t length = input.U8();
      w.U32((pid & kPidGroupOne) != 0 ? 1 : 0).U32(kLifecyclePids[pid & kPidIndexMask]).U32(length);
      const size_t at = w.bytes.size();
      w.Fill((length + 3u) & ~3u, 0);
      input.Copy(length, w.bytes.data() + at);
    }
    return w.bytes;
  }

  void ChangeTo(ObjectState target, bool withServer, const InitParameterList* list) {
    const ObjectState from = State();
    std::snprintf(step, sizeof(step), "ChangeObjState(%s%s%s) from %s with %d holds%s",
                  StateName(target), withServer ? ", server" : "", list != nullptr ? ", list" : "",
                  StateName(from), holds, exitDeferred ? " and a waiting exit" : "");
    const OpLink entering = ReadLink();
    const HRESULT hr = primary->ChangeObjState(target, withServer ? &host.server : nullptr, list);
    const ObjectState after = State();
    RemoveStaleRegistration();

    if (hr == S_OK) {
      Require(after == target, "ChangeObjState answered 0 and the state is not the target");
    } else if (hr == S_FALSE) {
      Require(from == kStateOp && target == kStateSafeop && holds > 0,
              "ChangeObjState answered 1 other than for OP to SAFEOP while image users hold it");
      Require(after == kStateOp, "ChangeObjState answered 1 and left OP");
    } else {
      Require(Failed(hr), "ChangeObjState answered a success code other than 0 and 1");
      if (target > from) {
        Require(after >= from && after < target,
                "a failed ChangeObjState up left a state not on the way");
      } else if (target < from) {
        Require(after <= from && after > target,
                "a failed ChangeObjState down left a state not on the way");
      } else {
        Require(after == from, "a failed ChangeObjState to the same state changed it");
      }
    }
    if (after == kStateOp && from != kStateOp) {
      Require(from == kStateSafeop, "OP entered from a state other than SAFEOP");
      link = entering;
    }
    if (from == kStateOp && after != kStateOp) {
      Require(after == kStateSafeop, "OP left to a state other than SAFEOP");
    }
    if ((target == kStateOp && from < kStateSafeop) ||
        (from == kStateOp && target < kStateSafeop)) {
      Require(hr == kInvalidState && after == from,
              "OP asked for from below SAFEOP, or left to below SAFEOP, not refused with "
              "0x98110712");
    }
    if (from == kStateOp && target == kStateSafeop) {
      if (holds > 0) {
        Require(hr == S_FALSE, "leaving OP while image users hold it did not answer 1");
        exitDeferred = true;
      } else {
        Require(hr == S_OK || after == kStateOp,
                "leaving OP without holders neither left nor failed");
      }
    }
    if (from == kStateOp && target == kStateOp && exitDeferred) {
      Require(hr == S_OK && after == kStateOp, "asking for OP did not withdraw the waiting exit");
      exitDeferred = false;
    }
    if (after != kStateOp) exitDeferred = false;

    // The server rules' two exceptions, both with the state they leave.
    if (after != kStateInit) serverMayStayInInit = false;
    if (from == kStateInit && after == kStateInit && Failed(hr) && target > kStateInit &&
        withServer) {
      serverMayStayInInit = true;
    }
    if (after == kStateInit) serverGoneInPreop = false;
    if (target == kStateInit && Failed(hr) && after == kStatePreop) serverGoneInPreop = true;
  }

  // ---- Holds ----

  // A hold granted while an exit waits for image users joins them: the exit still waits, now
  // for this one too.
  void GrantedWhileExitWaited() {
    Require(Probe(module).pendingState.load() != 0, "a hold dropped the waiting exit");
  }

  void TryHoldOp() {
    const ObjectState before = State();
    std::snprintf(step, sizeof(step), "TryHoldOp in %s with %d holds%s", StateName(before), holds,
                  exitDeferred ? " and a waiting exit" : "");
    const HRESULT hr = primary->TryHoldOp();
    Require(State() == before, "TryHoldOp changed the state");
    if (hr == S_OK) {
      Require(before == kStateOp, "TryHoldOp granted a hold outside OP");
      if (exitDeferred) GrantedWhileExitWaited();
      ++holds;
      return;
    }
    Require(hr == E_FAIL, "TryHoldOp failed with a code other than E_FAIL");
    // One thread never sees an exit under way, only one that waits, and that still grants.
    Require(before != kStateOp, "TryHoldOp refused a hold in OP");
  }

  // HoldOp, or the hold that MapImage takes once its range is checked.
  void CheckHold(ObjectState before, const OpLink& entering, HRESULT hr) {
    const ObjectState after = State();
    if (hr == S_OK) {
      Require(after == kStateOp, "a hold was granted and the state is not OP");
      Require(before == kStateOp || before == kStateSafeop,
              "a hold brought the module into OP from below SAFEOP");
      if (before == kStateSafeop) link = entering;
      if (exitDeferred) GrantedWhileExitWaited();
      ++holds;
      return;
    }
    Require(Failed(hr), "a hold answered a success code other than 0");
    Require(after == before, "a refused hold changed the state");
    Require(before != kStateOp, "a hold was refused in OP");
    if (before < kStateSafeop) {
      Require(hr == kInvalidState, "a hold from below SAFEOP was not refused with 0x98110712");
    }
  }

  void HoldOp() {
    const ObjectState before = State();
    std::snprintf(step, sizeof(step), "HoldOp in %s with %d holds%s", StateName(before), holds,
                  exitDeferred ? " and a waiting exit" : "");
    const OpLink entering = ReadLink();
    CheckHold(before, entering, primary->HoldOp());
  }

  // The bytes of data area `area`, or null for an area the module does not have.
  uint8_t* AreaBase(uint32_t area, uint32_t& size) {
    if (area == kInputsArea) {
      size = kInputsSize;
      return reinterpret_cast<uint8_t*>(&Probe(module).moduleInputs);
    }
    if (area == kOutputsArea) {
      size = kOutputsSize;
      return reinterpret_cast<uint8_t*>(&Probe(module).moduleOutputs);
    }
    size = 0;
    return nullptr;
  }

  void MapImage(FuzzReader& input) {
    const uint32_t area = input.U8();
    const uint32_t offset = input.U16();
    const uint32_t size = input.U16();
    const ObjectState before = State();
    std::snprintf(step, sizeof(step), "MapImage(%u bytes at %u of area %u) in %s with %d holds%s",
                  size, offset, area, StateName(before), holds,
                  exitDeferred ? " and a waiting exit" : "");
    uint32_t areaSize = 0;
    uint8_t* base = AreaBase(area, areaSize);
    const bool inRange =
        base != nullptr && size != 0 && offset < areaSize && size <= areaSize - offset;
    const OpLink entering = ReadLink();
    void* out = nullptr;
    const HRESULT hr = image->MapImage(size, offset, area, &out);
    if (!inRange) {
      Require(Failed(hr), "MapImage granted a range outside its area");
      Require(State() == before, "a MapImage refused for its range changed the state");
      return;
    }
    CheckHold(before, entering, hr);
    if (hr != S_OK) return;
    Require(out == base + offset, "MapImage handed out a pointer other than to its range");
    mappings.push_back({area, offset, size, static_cast<uint8_t*>(out)});
  }

  void Release(bool unmap) {
    const ObjectState before = State();
    std::snprintf(step, sizeof(step), "%s in %s with %d holds%s",
                  unmap ? "UnmapImage" : "ReleaseOpHold", StateName(before), holds,
                  exitDeferred ? " and a waiting exit" : "");
    const int32_t count = Probe(module).opHoldCount.load();
    const HRESULT hr = unmap ? image->UnmapImage() : primary->ReleaseOpHold();
    const ObjectState after = State();
    if (holds == 0) {
      Require(hr == kInvalidState,
              "a release without a hold granted was not refused with 0x98110712");
      Require(after == before && Probe(module).opHoldCount.load() == count,
              "a refused release changed the state or the holds");
      return;
    }
    Require(hr == S_OK, "the release of a hold granted failed");
    --holds;
    if (mappings.size() > static_cast<size_t>(holds)) mappings.pop_back();
    if (holds == 0 && exitDeferred) {
      Require(after == kStateSafeop, "the last release did not finish the waiting exit");
      exitDeferred = false;
    } else {
      Require(after == before, "a release that finished no waiting exit changed the state");
    }
  }

  // ---- Parameters and inputs ----

  void SetParameter(FuzzReader& input) {
    const uint8_t pidByte = input.U8();
    const uint32_t pid = kLifecyclePids[pidByte & kPidIndexMask];
    const uint32_t group = (pidByte & kPidGroupOne) != 0 ? 1 : 0;
    const uint8_t length = input.U8();
    std::unique_ptr<uint8_t[]> data(new uint8_t[length]);
    input.Copy(length, data.get());
    std::snprintf(step, sizeof(step), "SetObjPara(0x%08X, %u bytes, group %u)", pid, length, group);
    const HRESULT hr = primary->SetObjPara(pid, length, data.get(), group);
    if (hr != S_OK || IsAreaPid(pid)) return;
    // A named parameter reads back as written.
    std::unique_ptr<uint8_t[]> back(new uint8_t[length]);
    uint32_t read = length;
    void* buffer = back.get();
    Require(primary->ReadObjPara(pid, read, buffer, 0) == S_OK && read == length &&
                std::memcmp(back.get(), data.get(), length) == 0,
            "a named parameter written does not read back as written");
  }

  void ReadParameter(FuzzReader& input) {
    const uint8_t pidByte = input.U8();
    const uint32_t pid = kLifecyclePids[pidByte & kPidIndexMask];
    const uint32_t group = (pidByte & kPidGroupOne) != 0 ? 1 : 0;
    const uint32_t capacity = input.U8();
    std::snprintf(step, sizeof(step), "ReadObjPara(0x%08X, %u bytes, group %u)", pid, capacity,
                  group);
    std::unique_ptr<uint8_t[]> buffer(new uint8_t[capacity]);
    uint32_t length = capacity;
    void* data = buffer.get();
    if (primary->ReadObjPara(pid, length, data, group) == S_OK) {
      Require(length <= capacity, "a read reported more bytes than the buffer holds");
    }
  }

  // A held mapping of the inputs that covers [first, first + length), or null.
  uint8_t* MappedInputs(uint32_t first, uint32_t length) const {
    for (const Mapping& m : mappings) {
      if (m.area == kInputsArea && first >= m.offset && first - m.offset + length <= m.size) {
        return m.pointer + (first - m.offset);
      }
    }
    return nullptr;
  }

  void WriteInputs(FuzzReader& input) {
    const uint8_t field = input.U8();
    uint32_t first = 0;
    uint32_t length = 1;
    switch (field & kInputsFieldMask) {
      case kInputsStatus:
        first = offsetof(ModuleInputs, statusValue);
        break;
      case kInputsPending:
        first = offsetof(ModuleInputs, messagePending);
        break;
      case kInputsText:
        first = static_cast<uint32_t>(offsetof(ModuleInputs, messageText)) + input.U8();
        length = input.U16() & kInputsLengthMask;
        break;
      default:
        first = input.U16() % kInputsSize;
        length = input.U16() & kInputsLengthMask;
        break;
    }
    std::unique_ptr<uint8_t[]> data(new uint8_t[length == 0 ? 1 : length]);
    input.Copy(length, data.get());
    // Cut off at the area's end; nothing to write is no write.
    if (length > kInputsSize - first) length = kInputsSize - first;
    if (length == 0) return;
    uint8_t* mapped = (field & kInputsMapped) != 0 ? MappedInputs(first, length) : nullptr;
    std::snprintf(step, sizeof(step), "inputs write of %u bytes at %u %s", length, first,
                  mapped != nullptr ? "through a mapping" : "by SetObjPara");
    if (mapped != nullptr) {
      std::memcpy(mapped, data.get(), length);
      return;
    }
    Require(primary->SetObjPara(kPidAreaFlag | kInputsArea << 24 | first, length, data.get(), 0) ==
                S_OK,
            "a write inside the inputs area was refused");
  }

  // ---- Datagrams and cycles ----

  void Datagram(FuzzReader& input) {
    const uint8_t flags = input.U8();
    std::vector<uint8_t> bytes;
    switch (flags >> kDatagramKindShift & kDatagramKindMask) {
      case kDatagramData:
        bytes = EncodedDataMessage(input);
        break;
      case kDatagramParameters:
        bytes = EncodedParameterMessage(input);
        break;
      default: {
        size_t taken = 0;
        const uint8_t* raw = input.Take(input.U16(), taken);
        bytes.assign(raw, raw + taken);
        break;
      }
    }
    IUdpReceiver* receiver = host.udp.Receiver(link.port);
    std::snprintf(step, sizeof(step), "datagram of %zu bytes %s", bytes.size(),
                  (flags & kDatagramQueued) != 0 || receiver == nullptr ? "queued" : "delivered");
    if ((flags & kDatagramQueued) != 0 || receiver == nullptr) {
      host.udp.QueueDatagram(link.port, std::move(bytes));
      return;
    }
    static const uint8_t kNoBytes = 0;
    const HRESULT hr = receiver->OnDatagram(
        FakeUdpProt::kDefaultSenderAddress, FakeUdpProt::kDefaultSenderPort, link.port,
        static_cast<uint32_t>(bytes.size()), bytes.empty() ? &kNoBytes : bytes.data());
    Require(hr == S_OK, "OnDatagram answered other than 0");
  }

  void Cycles(FuzzReader& input) {
    const int count = input.U8() % kMaxCyclesPerOp + 1;
    const int64_t advance = input.U8() * kTicksPer100us;
    for (int i = 0; i < count; ++i) {
      host.task.Advance(advance);
      std::snprintf(step, sizeof(step), "cycle %d of %d in %s", i + 1, count, StateName(State()));
      Cycle();
    }
  }

  // One cycle, and the datagrams it sent: at most the text first, then status bytes.
  void Cycle() {
    ModuleInputs& inputs = Probe(module).moduleInputs;
    const uint8_t pending = inputs.messagePending;
    const uint8_t status = inputs.statusValue;
    char text[kMessageTextSize];
    std::memcpy(text, inputs.messageText, sizeof(text));
    const uint32_t textLength = MessageTextLength(inputs);
    const ModuleOutputs& outputs = Probe(module).moduleOutputs;
    const auto textsBefore =
        static_cast<uint16_t>(outputs.messagesSent.Get() + outputs.messageSendFailures.Get());

    host.caller.RunAttached(&host.task);

    const auto& sent = host.udp.Sent();
    size_t next = sentSeen;
    if (pending == 1 && inputs.messagePending == 0) {
      Require(next < sent.size(), "the text request was cleared and no text datagram sent");
      const auto& message = sent[next++];
      Require(message.payload.size() <= kMessageTextSize, "a text datagram of more than 256 bytes");
      Require(message.payload.size() == textLength &&
                  (textLength == 0 || std::memcmp(message.payload.data(), text, textLength) == 0),
              "a text datagram other than the text up to its first zero");
      Require(
          static_cast<uint16_t>(outputs.messagesSent.Get() + outputs.messageSendFailures.Get()) ==
              static_cast<uint16_t>(textsBefore + 1),
          "a text datagram counted neither as sent nor as refused");
    } else {
      Require(inputs.messagePending == pending || pending == 1,
              "a text request other than 1 was changed");
    }
    Require(sent.size() - next <= 2, "more than two status datagrams in one cycle");
    for (; next < sent.size(); ++next) {
      Require(sent[next].payload.size() == 1, "a status datagram of other than one byte");
      Require(sent[next].payload[0] == status,
              "a status datagram carries a byte other than the inputs' status value");
    }
    for (size_t i = sentSeen; i < sent.size(); ++i) {
      Require(sent[i].localPort == link.port,
              "a datagram sent from a port other than the receiver's");
    }
    sentSeen = sent.size();
    Require(OutputsFinite(outputs),
            "an output position, velocity or acceleration is not a finite number");
  }

  // ---- Failures ----

  void FailCall(FuzzReader& input) {
    const auto target =
        static_cast<FailTarget>(input.U8() % static_cast<uint8_t>(FailTarget::kCount));
    const uint8_t plan = input.U8();
    const uint64_t n = (plan & 0x07) + 1u;
    const HRESULT code = kFailCodes[plan >> 3 & 0x03];
    switch (target) {
      case FailTarget::kRegisterReceiver:
        host.udp.RegisterReceiverPlan().FailCall(n, code);
        break;
      case FailTarget::kAttachCyclicModule:
        host.caller.AttachPlan().FailCall(n, code);
        break;
      case FailTarget::kResolveObjectInterface:
        host.server.ResolveObjectInterfacePlan().FailCall(n, code);
        break;
      case FailTarget::kSendDatagram:
        host.udp.SendDatagramPlan().FailCall(n, code);
        break;
      case FailTarget::kRegisterObject:
        host.server.RegisterObjectPlan().FailCall(n, code);
        break;
      case FailTarget::kUnregisterObject:
        host.server.UnregisterObjectPlan().FailCall(n, code);
        break;
      case FailTarget::kPollReceived:
        host.udp.PollReceivedPlan().FailCall(n, code);
        break;
      default:
        FakeMemory::FailAllocation(n);
        break;
    }
    std::snprintf(step, sizeof(step), "a failure plan");
  }

  // The way down meets no programmed failure; an allocation plan is harmless, it frees only.
  void ClearPlans() {
    host.udp.RegisterReceiverPlan().Clear();
    host.caller.AttachPlan().Clear();
    host.server.ResolveObjectInterfacePlan().Clear();
    host.udp.SendDatagramPlan().Clear();
    host.server.RegisterObjectPlan().Clear();
    host.server.UnregisterObjectPlan().Clear();
    host.udp.PollReceivedPlan().Clear();
  }

  Host host;
  FuzzModule fuzz;
  IModuleObject* primary = nullptr;
  CVelmorantInterfaceModule* module = nullptr;
  IImageAccess* image = nullptr;
  int64_t objectBlocks = 0;

  // Holds granted to the harness and not given back; the pointers of the maps among them.
  int holds = 0;
  std::vector<Mapping> mappings;
  // OP to SAFEOP answered 1 and neither the last release nor asking for OP has ended it.
  bool exitDeferred = false;
  OpLink link;
  // A failed entry into PREOP keeps the server it was given; a failed exit to INIT has let it go.
  bool serverMayStayInInit = false;
  bool serverGoneInPreop = false;

  size_t receiverCallsSeen = 0;
  int registeredReceivers = 0;
  size_t registryCallsSeen = 0;
  size_t sentSeen = 0;
  char step[192] = {};
};

void RunInput(const uint8_t* data, size_t size) {
  FakeMemory::Reset();
  FakeHostLock::Reset();
  // Every input runs as in a freshly loaded driver.
  ModuleProbe::StartSeeded() = false;
  LifecycleRig rig;
  FuzzReader input(data, size);
  for (size_t i = 0; i < kMaxLifecycleOperations && !input.AtEnd(); ++i) rig.Run(input);
  rig.TearDown();
}

}  // namespace
}  // namespace velmorant::fuzz

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  velmorant::fuzz::RunInput(data, size);
  return 0;
}
