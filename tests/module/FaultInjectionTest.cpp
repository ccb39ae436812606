#include <gtest/gtest.h>

#include <cctype>
#include <cstring>
#include <ostream>
#include <string>
#include <vector>

#include "driver/VelmorantInterfaceClassFactory.h"
#include "driver/VelmorantInterfaceDriver.h"
#include "hosting/ObjectIds.h"
#include "module/ParameterIds.h"
#include "module/VelmorantInterfaceModule.h"
#include "tests/support/ByteWriter.h"
#include "tests/support/FakeCycleTask.h"
#include "tests/support/FakeCyclicCaller.h"
#include "tests/support/FakeMemory.h"
#include "tests/support/FakeObjectServer.h"
#include "tests/support/FakeUdpProt.h"
#include "tests/support/ModuleProbe.h"

// Every allocation and every host call that can fail, failed in turn on a module's normal run:
// from the driver's load through the class factory, the state changes, a stream and the way down
// to the last release. Each fault is checked for its result, for what the module and the host
// still hold afterwards, for the normal run that follows it, and for the memory, references and
// registrations left when the module is gone. LifecycleTest, ClassFactoryTest, DataMessageTest and
// StatusStepTest hold the detailed single cases of several of these faults; this table adds the
// run around each of them and the accounting.

namespace velmorant {
namespace {

using testing::ByteWriter;
using testing::FakeMemory;

constexpr uint16_t kPort = 48898;
constexpr int kFramesPerMessage = 10;
// The task's clock starts far from 0, so that a time read as 0 stands out [100 ns].
constexpr int64_t kStartTime = 1000000000;
constexpr int64_t kTick = 10000;  // one 1 ms cycle [100 ns]
// The driver's factory, the module object and its name.
constexpr int64_t kModuleBlocks = 3;

// The steps of a normal run, in their order.
enum Step {
  kLoad,      // the driver starts and creates its class factory
  kCreate,    // the factory creates a module
  kIdentify,  // object ID and name
  kPreop,     // with the link, the host objects' IDs and the trace level
  kSafeop,    // with a second list
  kOp,
  kDeliver,  // parameters and a data message, polled by one cycle
  kCycle,    // the cycle that applies a frame
  kRun,      // cycles until the last frame sent is applied
  kText,     // a text datagram
  kStatus,   // a status change
  kLeaveOp,
  kInit,
  kDone,
};

const char* const kStepNames[] = {"load",   "create",   "identify", "PREOP", "SAFEOP",
                                  "OP",     "deliver",  "cycle",    "run",   "text",
                                  "status", "leave OP", "INIT"};
static_assert(sizeof(kStepNames) / sizeof(kStepNames[0]) == kDone, "a name for every step");

struct ListEntry {
  uint32_t pid;
  ByteWriter data;
};

// An initial parameter list: the entry count at offset 4 of a 12-byte header, then group, PID,
// length and the data padded to 4 bytes.
std::vector<uint8_t> ParameterList(const std::vector<ListEntry>& entries) {
  ByteWriter w;
  w.U32(0).U16(static_cast<uint16_t>(entries.size())).U16(0).U32(0);
  for (const ListEntry& e : entries) {
    w.U32(0).U32(e.pid).U32(e.data.Length()).Raw(e.data.Data(), e.data.Size());
    w.Fill((4 - e.data.Size() % 4) % 4, 0);
  }
  return w.bytes;
}

ByteWriter Word(uint32_t value) { return ByteWriter().U32(value); }

// The caller's ID as the third entry, 8 bytes long where it must be 4: refused with its position.
std::vector<uint8_t> PreopList(bool brokenThirdEntry) {
  // Text to 127.0.0.1:6001, status to 127.0.0.2:6002 and repeated every 100 ms.
  ByteWriter link;
  link.U16(kPort).U32(MakeIpv4Address(127, 0, 0, 1)).U16(6001);
  link.U32(MakeIpv4Address(127, 0, 0, 2)).U16(6002).I16(100);
  return ParameterList({{PID_LinkParameters, link},
                        {PID_UdpProtOid, Word(hosting::kFirstUdpProtObjectId)},
                        {PID_CallerOid, brokenThirdEntry ? Word(hosting::kTaskObjectId).U32(0)
                                                         : Word(hosting::kTaskObjectId)},
                        {PID_TraceLevel, Word(4)}});
}

std::vector<uint8_t> SafeopList(bool brokenSecondEntry) {
  return ParameterList(
      {{PID_TraceLevel, Word(3)},
       {PID_CallerOid, brokenSecondEntry ? ByteWriter().U16(1) : Word(hosting::kTaskObjectId)}});
}

const HRESULT kPreopListRefused = ToResult(0x98113705u);
const HRESULT kSafeopListRefused = ToResult(0x98112705u);

// A host with the objects a module resolves, the image's driver, at most one module, and the steps
// of a normal run through them.
struct HostRun {
  HostRun() {
    FakeMemory::Reset();
    ModuleProbe::StartSeeded() = false;
    server.AddObject(hosting::kFirstUdpProtObjectId, &udp);
    server.AddObject(hosting::kTaskObjectId, &caller);
    task.SetTime(kStartTime);
  }

  HRESULT Run(Step step) {
    switch (step) {
      case kLoad:
        return driver.Start();
      case kCreate:
        return Create();
      case kIdentify:
        primary->AssignObjectId(hosting::kFirstModuleObjectId);
        return primary->AssignObjectName("Axes 1");
      case kPreop:
        return primary->ChangeObjState(kStatePreop, preopServer, List(preopList));
      case kSafeop:
        return primary->ChangeObjState(kStateSafeop, &server, List(safeopList));
      case kOp:
        return primary->ChangeObjState(kStateOp, &server, nullptr);
      case kDeliver:
        Probe(module).moduleInputs.bypassShaping =
            1;  // the outputs then show which frame was applied
        QueueParameters();
        QueueData();
        return Tick();
      case kCycle:
        // A new stream's first cycle only picks its head and calls nothing of the host.
        if (Probe(module).frameQueue.current == nullptr) Tick();
        return Tick();
      case kRun:
        for (int cycle = 0; cycle < 4 * kFramesPerMessage; ++cycle) {
          Tick();
          if (outputs().currentSequence.Get() == lastQueued) {
            return outputs().positions[0].Get() == lastQueued ? S_OK : E_FAIL;
          }
        }
        return E_FAIL;
      case kText:
        std::memcpy(Probe(module).moduleInputs.messageText, "ready", 6);
        Probe(module).moduleInputs.messagePending = 1;
        return Tick();
      case kStatus:
        Probe(module).moduleInputs.statusValue = ++statusValue;
        return Tick();
      case kLeaveOp:
        return primary->ChangeObjState(kStateSafeop, &server, nullptr);
      case kInit:
        return primary->ChangeObjState(kStateInit, &server, nullptr);
      case kDone:
        break;
    }
    return E_FAIL;
  }

  HRESULT Create() {
    CVelmorantInterfaceClassFactory* factory = driver.ClassFactory();
    if (factory == nullptr) return E_POINTER;
    ClassId classId = kVelmorantInterfaceClassId;
    void* out = nullptr;
    const HRESULT hr =
        factory->ClassMapQuery(kClassMapCreate, 0, &classId, &requested, &out, nullptr);
    if (Succeeded(hr)) {
      primary = static_cast<IModuleObject*>(out);
      module = static_cast<CVelmorantInterfaceModule*>(primary);
    }
    return hr;
  }

  // One task cycle of 1 ms.
  HRESULT Tick() {
    task.Advance(kTick);
    return caller.RunAttached(&task);
  }

  // Parameters that leave every axis unlimited.
  void QueueParameters() {
    ByteWriter w;
    w.Tag("!CP_PAR#").Fill(64 + kAxisCount * 72, 0);
    udp.QueueDatagram(kPort, w.bytes);
  }

  // The next data message, every target its frame's sequence number.
  void QueueData() {
    const int32_t first = nextSequence;
    ByteWriter w;
    w.Tag("!CP_DAT#").I32(first).U16(0).U8(0).U8(kFramesPerMessage).U8(kAxisCount).U8(0);
    for (int i = 0; i < kFramesPerMessage; ++i) {
      w.U32(0);
      for (int k = 0; k < kAxisCount; ++k) w.F64(first + i);
    }
    udp.QueueDatagram(kPort, w.bytes);
    nextSequence += kFramesPerMessage;
    lastQueued = first + kFramesPerMessage - 1;
  }

  static const InitParameterList* List(const std::vector<uint8_t>& bytes) {
    return reinterpret_cast<const InitParameterList*>(bytes.data());
  }

  ObjectState State() const {
    ObjectState state = 0;
    primary->ReadObjState(&state);
    return state;
  }

  std::vector<int32_t> Sequences() const {
    std::vector<int32_t> sequences;
    for (const FrameRecord* f = Probe(module).frameQueue.head; f != nullptr; f = f->next) {
      sequences.push_back(f->sequence);
    }
    return sequences;
  }

  const ModuleOutputs& outputs() const { return Probe(module).moduleOutputs; }

  // The host's last reference, then the driver's unload.
  void Finish() {
    if (primary != nullptr) {
      EXPECT_EQ(primary->Release(), 0u) << "references left on the module";
    }
    primary = nullptr;
    module = nullptr;
    driver.Stop();
  }

  void ExpectNothingLeft() const {
    EXPECT_EQ(FakeMemory::Allocations(), FakeMemory::Frees()) << "memory left behind";
    EXPECT_EQ(server.References(), 0) << "server reference left";
    EXPECT_EQ(udp.References(), 0) << "UdpProt reference left";
    EXPECT_EQ(caller.References(), 0) << "cyclic caller reference left";
    EXPECT_EQ(task.References(), 0) << "task reference left";
    EXPECT_TRUE(server.Registered().empty()) << "object left registered";
    EXPECT_EQ(udp.Receiver(kPort), nullptr) << "receiver left registered";
    EXPECT_EQ(caller.Attached(), 0u) << "module left attached";
  }

  testing::FakeObjectServer server;
  testing::FakeUdpProt udp;
  testing::FakeCyclicCaller caller;
  testing::FakeCycleTask task;
  CVelmorantInterfaceDriver driver;
  IModuleObject* primary = nullptr;
  CVelmorantInterfaceModule* module = nullptr;

  // What the steps use; a fault may change them and its recovery put them back.
  IObjectServer* preopServer = &server;
  InterfaceId requested = kIidModuleObject;
  std::vector<uint8_t> preopList = PreopList(false);
  std::vector<uint8_t> safeopList = SafeopList(false);

  int32_t nextSequence = 1;
  int32_t lastQueued = 0;
  uint8_t statusValue = 0;
};

// What the module and the host hold right after a fault. A module reference belongs to the host
// and to each of the three registrations; the module must hold no other.
struct Holdings {
  ObjectState state;  // 0: no module exists
  int64_t serverReferences;
  int64_t udpProtReferences;
  int64_t callerReferences;
  bool registered;  // the server holds the module's entry
  bool receiving;   // the UDP service holds its receiver
  bool attached;    // the task holds its cyclic interface
};

constexpr Holdings kNoModule = {0, 0, 0, 0, false, false, false};
constexpr Holdings kCreated = {kStateInit, 0, 0, 0, false, false, false};
constexpr Holdings kInitWithServer = {kStateInit, 1, 0, 0, false, false, false};
constexpr Holdings kSafeopRolledBack = {kStateSafeop, 1, 0, 0, true, false, false};
constexpr Holdings kRunning = {kStateOp, 1, 1, 1, true, true, true};

void ExpectHoldings(const HostRun& r, const Holdings& h) {
  if (h.state == 0) {
    EXPECT_EQ(r.primary, nullptr) << "a module exists";
    EXPECT_EQ(FakeMemory::Outstanding(), r.driver.ClassFactory() != nullptr ? 1 : 0);
  } else {
    ASSERT_NE(r.primary, nullptr);
    EXPECT_EQ(r.State(), h.state);
    const uint32_t holders = 1u + h.registered + h.receiving + h.attached;
    EXPECT_EQ(Probe(r.module).refCount.load(), holders) << "references on the module";
  }
  EXPECT_EQ(r.server.References(), h.serverReferences) << "server references";
  EXPECT_EQ(r.udp.References(), h.udpProtReferences) << "UdpProt references";
  EXPECT_EQ(r.caller.References(), h.callerReferences) << "cyclic caller references";
  EXPECT_EQ(r.server.Registered().count(hosting::kFirstModuleObjectId), h.registered ? 1u : 0u)
      << "server entry";
  EXPECT_EQ(r.udp.Receiver(kPort) != nullptr, h.receiving) << "receiver";
  EXPECT_EQ(r.caller.Attached(), h.attached ? 1u : 0u) << "attachment";
}

// After a failed entry into OP: the resets done, no OP hold, and the receiver calls made.
void ExpectRollback(const HostRun& r, size_t receiverCalls) {
  EXPECT_EQ(Probe(r.module).opHoldCount, 0);
  EXPECT_EQ(Probe(r.module).lastStatusTime, 0);
  EXPECT_EQ(r.udp.ReceiverCalls().size(), receiverCalls);
  if (receiverCalls == 2) {
    EXPECT_EQ(r.udp.ReceiverCalls()[1].operation,
              testing::FakeUdpProt::ReceiverOperation::kUnregister);
  }
}

// The first data message of the run, with one of its ten frames not allocated: the frames before
// it are merged and the header counts all ten.
void ExpectFramesBefore(const HostRun& r, int32_t failedFrame) {
  std::vector<int32_t> expected;
  for (int32_t s = 1; s < failedFrame; ++s) expected.push_back(s);
  EXPECT_EQ(r.Sequences(), expected);
  EXPECT_EQ(Probe(r.module).frameQueue.current, nullptr);
  EXPECT_EQ(Probe(r.module).framesInMessage, kFramesPerMessage);
  EXPECT_EQ(Probe(r.module).lastSequence, 1);
  EXPECT_EQ(r.outputs().queueLengthAfterInsert.Get(), failedFrame - 1);
  EXPECT_EQ(FakeMemory::Outstanding(), kModuleBlocks + failedFrame - 1);
}

using Action = void (*)(HostRun&);
using Check = void (*)(const HostRun&);

struct Fault {
  const char* name;
  Step step;                 // the step the fault hits
  Action inject;             // arms the fault just before that step
  HRESULT (*hit)(HostRun&);  // the call that meets it; null: the step itself
  HRESULT result;            // what that call returns
  Holdings holdings;
  Check expect;    // the rest of what survives; may be null
  Action recover;  // what the host does about it before going on; may be null
  Step resumeAt;   // the normal run goes on from this step to the end
};

const Fault kFaults[] = {
    // Driver and class factory.
    {"class factory allocation at load", kLoad, [](HostRun&) { FakeMemory::FailAllocation(1); },
     nullptr, S_OK, kNoModule,
     [](const HostRun& r) { EXPECT_EQ(r.driver.ClassFactory(), nullptr); }, nullptr, kLoad},
    {"module object allocation", kCreate, [](HostRun&) { FakeMemory::FailAllocation(1); }, nullptr,
     kOutOfMemory, kNoModule, nullptr, nullptr, kCreate},
    {"name allocation of a new module", kCreate, [](HostRun&) { FakeMemory::FailAllocation(2); },
     nullptr, S_OK, kCreated,
     [](const HostRun& r) {
       EXPECT_EQ(Probe(r.module).objectName, nullptr);
       EXPECT_STREQ(r.primary->ObjectNameValue(), "");
       EXPECT_EQ(FakeMemory::Outstanding(), kModuleBlocks - 1);
     },
     nullptr, kIdentify},
    {"creation for an interface the module lacks", kCreate,
     [](HostRun& r) { r.requested = kIidUdpProt; }, nullptr, kQueryInterfaceFailed, kNoModule,
     nullptr, [](HostRun& r) { r.requested = kIidModuleObject; }, kCreate},

    // Identity.
    {"object name allocation", kIdentify, [](HostRun&) { FakeMemory::FailAllocation(1); }, nullptr,
     E_OUTOFMEMORY, kCreated,
     [](const HostRun& r) {
       EXPECT_STREQ(r.primary->ObjectNameValue(), "");
       EXPECT_EQ(r.primary->ObjectIdValue(), hosting::kFirstModuleObjectId);
       EXPECT_EQ(FakeMemory::Outstanding(), kModuleBlocks - 1);
     },
     nullptr, kIdentify},

    // INIT to PREOP and PREOP to SAFEOP.
    {"INIT to PREOP without a server", kPreop, [](HostRun& r) { r.preopServer = nullptr; }, nullptr,
     E_POINTER, kCreated, nullptr, [](HostRun& r) { r.preopServer = &r.server; }, kPreop},
    {"RegisterObject refused", kPreop,
     [](HostRun& r) { r.server.RegisterObjectPlan().FailCall(1, E_FAIL); }, nullptr, E_FAIL,
     kInitWithServer,
     [](const HostRun& r) { EXPECT_EQ(Probe(r.module).udpProtObjectId, 0u) << "no list applied"; },
     nullptr, kPreop},
    {"INIT to PREOP list entry refused", kPreop, [](HostRun& r) { r.preopList = PreopList(true); },
     nullptr, kPreopListRefused, kInitWithServer,
     [](const HostRun& r) {
       EXPECT_EQ(Probe(r.module).udpProtObjectId, hosting::kFirstUdpProtObjectId)
           << "the entries before it stay";
       EXPECT_EQ(Probe(r.module).callerObjectId, 0u);
       ASSERT_EQ(r.server.RegistryCalls().size(), 2u);
       EXPECT_EQ(r.server.RegistryCalls()[1].operation,
                 testing::FakeObjectServer::RegistryOperation::kUnregister);
     },
     [](HostRun& r) { r.preopList = PreopList(false); }, kPreop},
    {"UnregisterObject refused after a refused list entry",
     kPreop,
     [](HostRun& r) {
       r.preopList = PreopList(true);
       r.server.UnregisterObjectPlan().FailCall(1, E_FAIL);
     },
     nullptr,
     kPreopListRefused,
     {kStateInit, 1, 0, 0, true, false, false},
     [](const HostRun& r) {
       ASSERT_EQ(r.server.RegistryCalls().size(), 2u);
       EXPECT_EQ(r.server.RegistryCalls()[1].result, E_FAIL);
     },
     [](HostRun& r) {
       // The server's own clean-up of the entry it kept.
       r.server.UnregisterObject(hosting::kFirstModuleObjectId);
       r.preopList = PreopList(false);
     },
     kPreop},
    {"PREOP to SAFEOP list entry refused",
     kSafeop,
     [](HostRun& r) { r.safeopList = SafeopList(true); },
     nullptr,
     kSafeopListRefused,
     {kStatePreop, 1, 0, 0, true, false, false},
     [](const HostRun& r) {
       EXPECT_EQ(Probe(r.module).traceLevel, 3) << "the entry before it stays";
     },
     [](HostRun& r) { r.safeopList = SafeopList(false); },
     kSafeop},

    // SAFEOP to OP: each failure rolls the registrations back.
    {"SAFEOP to OP while an OP hold is held", kOp,
     [](HostRun& r) { Probe(r.module).opHoldCount = 1; }, nullptr, kAccessDenied, kSafeopRolledBack,
     [](const HostRun& r) {
       EXPECT_EQ(Probe(r.module).opHoldCount, 1);
       EXPECT_TRUE(r.server.ResolveCalls().empty()) << "nothing was attempted";
     },
     [](HostRun& r) { Probe(r.module).opHoldCount = 0; }, kOp},
    {"caller object ID 0", kOp,
     [](HostRun& r) {
       const uint32_t none = 0;
       ASSERT_EQ(r.primary->SetObjPara(PID_CallerOid, 4, &none, 0), S_OK);
     },
     nullptr, kInvalidObjectId, kSafeopRolledBack, [](const HostRun& r) { ExpectRollback(r, 2); },
     [](HostRun& r) {
       ASSERT_EQ(r.primary->SetObjPara(PID_CallerOid, 4, &hosting::kTaskObjectId, 0), S_OK);
     },
     kOp},
    {"ResolveObjectInterface refused for UdpProt", kOp,
     [](HostRun& r) { r.server.ResolveObjectInterfacePlan().FailCall(1, kInvalidObjectId); },
     nullptr, kInvalidObjectId, kSafeopRolledBack, [](const HostRun& r) { ExpectRollback(r, 0); },
     nullptr, kOp},
    {"RegisterReceiver refused", kOp,
     [](HostRun& r) { r.udp.RegisterReceiverPlan().FailCall(1, kInvalidState); }, nullptr,
     kInvalidState, kSafeopRolledBack, [](const HostRun& r) { ExpectRollback(r, 1); }, nullptr,
     kOp},
    {"ResolveObjectInterface refused for the cyclic caller", kOp,
     [](HostRun& r) { r.server.ResolveObjectInterfacePlan().FailCall(2, kInvalidObjectId); },
     nullptr, kInvalidObjectId, kSafeopRolledBack, [](const HostRun& r) { ExpectRollback(r, 2); },
     nullptr, kOp},
    {"AttachCyclicModule refused", kOp,
     [](HostRun& r) { r.caller.AttachPlan().FailCall(1, E_FAIL); }, nullptr, E_FAIL,
     kSafeopRolledBack, [](const HostRun& r) { ExpectRollback(r, 2); }, nullptr, kOp},
    {"AttachCyclicModule refused to an image mapping that brings OP", kOp,
     [](HostRun& r) { r.caller.AttachPlan().FailCall(1, E_FAIL); },
     [](HostRun& r) {
       IImageAccess* image = nullptr;
       EXPECT_EQ(QueryInterfaceAs(*r.primary, kIidImageAccess, image), S_OK);
       void* area = nullptr;
       const HRESULT hr = image->MapImage(kOutputsSize, 0, kOutputsArea, &area);
       EXPECT_EQ(area, nullptr);
       image->Release();
       return hr;
     },
     E_FAIL, kSafeopRolledBack, [](const HostRun& r) { ExpectRollback(r, 2); }, nullptr, kOp},

    // The stream: each frame is an allocation of its own.
    {"frame 1 of 10 not allocated", kDeliver, [](HostRun&) { FakeMemory::FailAllocation(1); },
     nullptr, S_OK, kRunning, [](const HostRun& r) { ExpectFramesBefore(r, 1); }, nullptr,
     kDeliver},
    {"frame 5 of 10 not allocated", kDeliver, [](HostRun&) { FakeMemory::FailAllocation(5); },
     nullptr, S_OK, kRunning, [](const HostRun& r) { ExpectFramesBefore(r, 5); }, nullptr,
     kDeliver},
    {"frame 10 of 10 not allocated", kDeliver, [](HostRun&) { FakeMemory::FailAllocation(10); },
     nullptr, S_OK, kRunning, [](const HostRun& r) { ExpectFramesBefore(r, 10); }, nullptr,
     kDeliver},

    // The cycle's host calls.
    {"PollReceived refused", kCycle,
     [](HostRun& r) {
       r.QueueData();
       r.udp.PollReceivedPlan().FailCall(1, kInvalidState);
     },
     nullptr, kInvalidState, kRunning,
     [](const HostRun& r) {
       EXPECT_EQ(r.outputs().currentSequence.Get(), 1) << "the frame is applied all the same";
       EXPECT_EQ(r.udp.Queued(), 1u) << "the datagram waits for the next poll";
       EXPECT_EQ(r.Sequences().back(), 10);
     },
     nullptr, kRun},
    {"QueryCycleTime refused", kCycle,
     [](HostRun& r) { r.task.QueryCycleTimePlan().FailCall(1, E_FAIL); }, nullptr, S_OK, kRunning,
     [](const HostRun& r) {
       EXPECT_EQ(r.outputs().currentSequence.Get(), 0) << "no frame applied";
       EXPECT_EQ(r.outputs().positions[0].Get(), 0.0);
       ASSERT_NE(Probe(r.module).frameQueue.current, nullptr);
       EXPECT_EQ(Probe(r.module).frameQueue.current->sequence, 1) << "the frame stays current";
     },
     nullptr, kRun},
    {"SendDatagram refused for the text", kText,
     [](HostRun& r) { r.udp.SendDatagramPlan().FailCall(1, E_FAIL); }, nullptr, E_FAIL, kRunning,
     [](const HostRun& r) {
       EXPECT_EQ(Probe(r.module).moduleInputs.messagePending, 0) << "never retried";
       EXPECT_EQ(r.outputs().messageSendFailures.Get(), 1);
       EXPECT_EQ(r.outputs().messagesSent.Get(), 0);
     },
     nullptr, kText},
    {"SendDatagram refused for a status change", kStatus,
     [](HostRun& r) { r.udp.SendDatagramPlan().FailCall(1, E_FAIL); }, nullptr, E_FAIL, kRunning,
     [](const HostRun& r) {
       EXPECT_EQ(r.udp.Sent().back().payload, std::vector<uint8_t>{1});
       // Caught up without sending, since the message address is set: the value is not sent
       // again until it changes or the repeat interval has passed.
       EXPECT_EQ(Probe(r.module).lastStatusSent, 1);
       // The repeat interval of 100 ms sent the first cycle's status; the refusal keeps its time.
       EXPECT_EQ(Probe(r.module).lastStatusTime, kStartTime + kTick);
     },
     nullptr, kStatus},
    {"QueryCurrentTime refused", kStatus,
     [](HostRun& r) { r.task.QueryCurrentTimePlan().FailCall(1, E_FAIL); }, nullptr, S_OK, kRunning,
     [](const HostRun& r) {
       EXPECT_EQ(r.udp.Sent().back().result, S_OK);
       EXPECT_EQ(Probe(r.module).lastStatusTime, 0) << "the time reads as 0";
     },
     nullptr, kStatus},

    // The way down.
    {"UnregisterReceiver refused on leaving OP",
     kLeaveOp,
     [](HostRun& r) { r.udp.UnregisterReceiverPlan().FailCall(1, E_FAIL); },
     nullptr,
     S_OK,
     {kStateSafeop, 1, 0, 0, true, true, false},
     [](const HostRun& r) {
       EXPECT_EQ(Probe(r.module).frameQueue.head, nullptr);
       EXPECT_EQ(FakeMemory::Outstanding(), kModuleBlocks);
     },
     // The UDP service's own clean-up of the receiver it kept.
     [](HostRun& r) { r.udp.UnregisterReceiver(kPort); },
     kOp},
    {"DetachCyclicModule refused on leaving OP",
     kLeaveOp,
     [](HostRun& r) { r.caller.DetachPlan().FailCall(1, E_FAIL); },
     nullptr,
     S_OK,
     {kStateSafeop, 1, 0, 0, true, false, true},
     [](const HostRun& r) {
       EXPECT_EQ(Probe(r.module).frameQueue.head, nullptr);
       EXPECT_EQ(FakeMemory::Outstanding(), kModuleBlocks);
     },
     [](HostRun& r) {
       // The task still calls the module; out of OP that does nothing but count starvation.
       const uint32_t starvation = r.outputs().starvationCount.Get();
       EXPECT_EQ(r.Tick(), S_OK);
       EXPECT_EQ(r.outputs().starvationCount.Get(), starvation + 1);
       EXPECT_EQ(FakeMemory::Outstanding(), kModuleBlocks);
       // The task's own clean-up of the attachment it kept.
       r.caller.DetachCyclicModule(Probe(r.module).callerInfo);
     },
     kOp},
    {"UnregisterObject refused at PREOP to INIT",
     kInit,
     [](HostRun& r) { r.server.UnregisterObjectPlan().FailCall(1, E_FAIL); },
     nullptr,
     E_FAIL,
     {kStatePreop, 0, 0, 0, true, false, false},
     [](const HostRun& r) {
       EXPECT_EQ(Probe(r.module).server, nullptr) << "released all the same";
     },
     [](HostRun& r) {
       r.server.UnregisterObject(hosting::kFirstModuleObjectId);
       // Without a server nothing is unregistered on the way to INIT.
       EXPECT_EQ(r.primary->ChangeObjState(kStateInit, nullptr, nullptr), S_OK);
     },
     kPreop},
};

// A failure names the row, not its bytes.
void PrintTo(const Fault& fault, std::ostream* out) { *out << fault.name; }

class FaultInjectionTest : public ::testing::TestWithParam<Fault> {};

TEST_P(FaultInjectionTest, ReturnsItsCodeKeepsWhatSurvivesAndLeavesNothingBehind) {
  const Fault& fault = GetParam();
  SCOPED_TRACE(fault.name);
  HostRun r;
  for (int step = kLoad; step < fault.step; ++step) {
    SCOPED_TRACE(kStepNames[step]);
    ASSERT_EQ(r.Run(static_cast<Step>(step)), S_OK) << "the normal run up to the fault";
  }

  fault.inject(r);
  EXPECT_EQ(fault.hit != nullptr ? fault.hit(r) : r.Run(fault.step), fault.result);
  ExpectHoldings(r, fault.holdings);
  if (fault.expect != nullptr) fault.expect(r);
  if (HasFatalFailure()) return;

  if (fault.recover != nullptr) fault.recover(r);
  for (int step = fault.resumeAt; step < kDone; ++step) {
    SCOPED_TRACE(kStepNames[step]);
    ASSERT_EQ(r.Run(static_cast<Step>(step)), S_OK) << "the normal run after the fault";
  }
  r.Finish();
  r.ExpectNothingLeft();
}

std::string FaultName(const ::testing::TestParamInfo<Fault>& info) {
  std::string name;
  bool upper = true;
  for (const char* c = info.param.name; *c != '\0'; ++c) {
    if (std::isalnum(static_cast<unsigned char>(*c)) == 0) {
      upper = true;
    } else {
      name += upper ? static_cast<char>(std::toupper(static_cast<unsigned char>(*c))) : *c;
      upper = false;
    }
  }
  return name;
}

INSTANTIATE_TEST_SUITE_P(EveryFault, FaultInjectionTest, ::testing::ValuesIn(kFaults), FaultName);

}  // namespace
}  // namespace velmorant
