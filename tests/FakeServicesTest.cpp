#include <gtest/gtest.h>

#include <algorithm>
#include <cstdarg>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <iterator>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "host/HostServices.h"
#include "host/InterfaceId.h"
#include "host/Memory.h"
#include "host/ModuleInterfaces.h"
#include "host/ObjectBase.h"
#include "host/Result.h"
#include "tests/support/DeferringReceiver.h"
#include "tests/support/FakeCycleTask.h"
#include "tests/support/FakeMemory.h"
#include "tests/support/FakeObjectServer.h"
#include "tests/support/FakeRefCount.h"
#include "tests/support/FakeUdpProt.h"

namespace velmorant::testing {
namespace {

// A code none of the fakes produces by itself, so a hit can only come from the plan.
constexpr HRESULT kProgrammed = kInvalidContext;

// Stands in for "not written": no fake ever writes it.
void* const kUntouched = reinterpret_cast<void*>(uintptr_t{0x5A5A5A5A});

/// Keeps a copy of every datagram it is handed, and can act while a poll delivers.
class RecordingReceiver final : public IUdpReceiver {
 public:
  struct Received {
    Ipv4Address senderAddress;
    uint16_t senderPort;
    uint16_t localPort;
    std::vector<uint8_t> bytes;
  };

  uint32_t AddRef() override { return refs.AddRef(); }
  HRESULT QueryInterface(const InterfaceId&, void** out) override {
    if (out != nullptr) *out = nullptr;
    return kQueryInterfaceFailed;
  }
  uint32_t Release() override { return refs.Release(); }

  HRESULT OnDatagram(Ipv4Address senderAddress, uint16_t senderPort, uint16_t localPort,
                     uint32_t length, const void* data) override {
    const auto* first = static_cast<const uint8_t*>(data);
    received.push_back({senderAddress, senderPort, localPort, {first, first + length}});
    if (onDatagram) onDatagram();
    return answer;
  }

  FakeRefCount refs;
  std::vector<Received> received;
  std::function<void()> onDatagram;
  HRESULT answer = S_OK;
};

// Calls LogFormattedList the way a module forwards its own variadic arguments.
HRESULT LogThroughList(FakeObjectServer& server, uint32_t flags, const char* format, ...) {
  va_list args;
  va_start(args, format);
  const HRESULT result = server.LogFormattedList(flags, format, args);
  va_end(args);
  return result;
}

TEST(FakeCallPlanTest, ProgrammedCallIsCountedFromNow) {
  const struct {
    uint64_t callsBefore;
    uint64_t n;
  } cases[] = {{0, 1}, {0, 3}, {2, 1}, {5, 2}};
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.callsBefore << " calls before, n = " << c.n);
    CallPlan plan;
    for (uint64_t i = 0; i < c.callsBefore; ++i) EXPECT_FALSE(plan.Next().has_value());
    plan.FailCall(c.n, kProgrammed);
    for (uint64_t call = 1; call <= c.n + 2; ++call) {
      SCOPED_TRACE(call);
      const auto result = plan.Next();
      if (call == c.n) {
        ASSERT_TRUE(result.has_value());
        EXPECT_EQ(*result, kProgrammed);
      } else {
        EXPECT_FALSE(result.has_value());
      }
    }
    EXPECT_EQ(plan.Calls(), c.callsBefore + c.n + 2);
  }
}

TEST(FakeCallPlanTest, EveryCallYieldsToOneCallAndClearForgetsBoth) {
  CallPlan plan;
  plan.FailEveryCall(E_FAIL);
  plan.FailCall(2, kProgrammed);
  EXPECT_EQ(plan.Next(), std::optional<HRESULT>(E_FAIL));
  EXPECT_EQ(plan.Next(), std::optional<HRESULT>(kProgrammed));
  EXPECT_EQ(plan.Next(), std::optional<HRESULT>(E_FAIL));
  plan.FailCall(1, kProgrammed);
  plan.Clear();
  EXPECT_FALSE(plan.Next().has_value());
  EXPECT_EQ(plan.Calls(), 4u);
}

TEST(FakeRefCountTest, ExtraReleaseShowsAsNegative) {
  FakeRefCount refs;
  EXPECT_EQ(refs.AddRef(), 1u);
  EXPECT_EQ(refs.AddRef(), 2u);
  EXPECT_EQ(refs.Release(), 1u);
  EXPECT_EQ(refs.Release(), 0u);
  EXPECT_EQ(refs.References(), 0);
  refs.Release();
  EXPECT_EQ(refs.References(), -1);
}

TEST(FakeMemoryTest, PeakIsTheMostBlocksOutstandingAtOnce) {
  FakeMemory::Reset();
  void* a = HostAlloc(8);
  void* b = HostAlloc(8);
  HostFree(a);
  void* c = HostAlloc(8);
  EXPECT_EQ(FakeMemory::PeakOutstanding(), 2);
  FakeMemory::FailAllocation(1);
  EXPECT_EQ(HostAlloc(8), nullptr);
  EXPECT_EQ(FakeMemory::PeakOutstanding(), 2) << "a failed request holds nothing";
  HostFree(b);
  FakeMemory::ResetPeak();
  EXPECT_EQ(FakeMemory::PeakOutstanding(), 1) << "restarts from what is outstanding";
  HostFree(c);
  FakeMemory::Reset();
  EXPECT_EQ(FakeMemory::PeakOutstanding(), 0);
}

// Fault injection counts frames among all allocations, as the core's tests expect.
TEST(FakeMemoryTest, FramesAndOtherBlocksShareCountsAndRequestNumbers) {
  FakeMemory::Reset();
  void* name = HostAlloc(16);
  FakeMemory::FailAllocation(2);
  void* frame = HostAllocFrame(64);
  EXPECT_NE(frame, nullptr);
  EXPECT_EQ(HostAllocFrame(64), nullptr) << "the second request from the plan's start";
  void* other = HostAlloc(64);
  EXPECT_NE(other, nullptr);
  EXPECT_EQ(FakeMemory::Requests(), 4u);
  EXPECT_EQ(FakeMemory::FrameRequests(), 2u);
  EXPECT_EQ(FakeMemory::Allocations(), 3u);
  EXPECT_EQ(FakeMemory::PeakOutstanding(), 3);
  for (void* block : {name, frame, other}) HostFree(block);
  EXPECT_EQ(FakeMemory::Outstanding(), 0);
  FakeMemory::FailAllAllocations();
  EXPECT_EQ(HostAllocFrame(64), nullptr);
  FakeMemory::Reset();
  EXPECT_EQ(FakeMemory::FrameRequests(), 0u);
}

// Every fake with its dependencies, so that any operation can be driven from a table.
struct Services {
  FakeObjectServer server;
  FakeUdpProt udp;
  FakeCycleTask task;
  FakeCycleTask object;  // a plain object to register and resolve
  RecordingReceiver receiver;

  // Everything an operation could change besides its records; a programmed call must not.
  std::string State() const {
    std::string state;
    for (const auto& [id, registered] : server.Registered()) {
      state += "registered " + std::to_string(id) + ";";
    }
    for (uint16_t port = 1; port <= 8; ++port) {
      if (udp.Receiver(port) != nullptr) state += "port " + std::to_string(port) + ";";
    }
    state += "queued " + std::to_string(udp.Queued()) + ";";
    state += "received " + std::to_string(receiver.received.size()) + ";";
    state += "object refs " + std::to_string(object.References()) + ";";
    state += "receiver refs " + std::to_string(receiver.refs.References()) + ";";
    state += "udp refs " + std::to_string(udp.References()) + ";";
    return state;
  }
};

TEST(FakeServicesTest, ProgrammedCallHitsExactlyTheNthCallAndChangesNothing) {
  const struct {
    const char* name;
    std::function<void(Services&)> setUp;
    std::function<CallPlan&(Services&)> plan;
    // Call number `call` (from 1) of the operation; each call is one that succeeds unprogrammed.
    std::function<HRESULT(Services&, int call)> call;
  } cases[] = {
      {"RegisterObject", [](Services&) {},
       [](Services& s) -> CallPlan& { return s.server.RegisterObjectPlan(); },
       [](Services& s, int call) { return s.server.RegisterObject(call, &s.object); }},
      {"UnregisterObject",
       [](Services& s) {
         for (uint32_t id = 1; id <= 4; ++id) {
           ASSERT_EQ(s.server.RegisterObject(id, &s.object), S_OK);
         }
       },
       [](Services& s) -> CallPlan& { return s.server.UnregisterObjectPlan(); },
       [](Services& s, int call) { return s.server.UnregisterObject(call); }},
      {"ResolveObjectInterface", [](Services& s) { s.server.AddObject(1, &s.udp); },
       [](Services& s) -> CallPlan& { return s.server.ResolveObjectInterfacePlan(); },
       [](Services& s, int) {
         void* out = kUntouched;
         const HRESULT result = s.server.ResolveObjectInterface(1, kIidUdpProt, &out);
         if (Failed(result)) {
           EXPECT_EQ(out, nullptr);
         }
         return result;
       }},
      {"RegisterReceiver", [](Services&) {},
       [](Services& s) -> CallPlan& { return s.udp.RegisterReceiverPlan(); },
       [](Services& s, int call) {
         return s.udp.RegisterReceiver(static_cast<uint16_t>(call), &s.receiver);
       }},
      {"UnregisterReceiver",
       [](Services& s) {
         for (uint16_t port = 1; port <= 4; ++port) {
           ASSERT_EQ(s.udp.RegisterReceiver(port, &s.receiver), S_OK);
         }
       },
       [](Services& s) -> CallPlan& { return s.udp.UnregisterReceiverPlan(); },
       [](Services& s, int call) { return s.udp.UnregisterReceiver(static_cast<uint16_t>(call)); }},
      {"PollReceived",
       [](Services& s) {
         ASSERT_EQ(s.udp.RegisterReceiver(1, &s.receiver), S_OK);
         // Every delivery queues the next datagram, so each poll has exactly one to hand out;
         // bounded, so that a fake delivering what arrives mid-poll fails instead of spinning.
         s.receiver.onDatagram = [&s] {
           if (s.receiver.received.size() < 16) s.udp.QueueDatagram(1, {0x02});
         };
         s.udp.QueueDatagram(1, {0x01});
       },
       [](Services& s) -> CallPlan& { return s.udp.PollReceivedPlan(); },
       [](Services& s, int) { return s.udp.PollReceived(); }},
      {"SendDatagram", [](Services&) {},
       [](Services& s) -> CallPlan& { return s.udp.SendDatagramPlan(); },
       [](Services& s, int) {
         const uint8_t byte = 0x42;
         return s.udp.SendDatagram(MakeIpv4Address(10, 0, 0, 1), 7000, 7001, 1, &byte, 1, 0);
       }},
      {"QueryCycleTime", [](Services&) {},
       [](Services& s) -> CallPlan& { return s.task.QueryCycleTimePlan(); },
       [](Services& s, int) {
         uint32_t out = 0;
         return s.task.QueryCycleTime(&out);
       }},
      {"QueryCurrentTime", [](Services&) {},
       [](Services& s) -> CallPlan& { return s.task.QueryCurrentTimePlan(); },
       [](Services& s, int) {
         int64_t out = 0;
         return s.task.QueryCurrentTime(&out);
       }},
  };
  constexpr int kCalls = 4;
  for (const auto& c : cases) {
    for (int n = 1; n <= kCalls; ++n) {
      SCOPED_TRACE(::testing::Message() << c.name << ", call " << n << " programmed");
      Services s;
      c.setUp(s);
      ASSERT_FALSE(::testing::Test::HasFatalFailure());
      c.plan(s).FailCall(static_cast<uint64_t>(n), kProgrammed);
      for (int call = 1; call <= kCalls; ++call) {
        SCOPED_TRACE(::testing::Message() << "call " << call);
        const std::string before = s.State();
        const HRESULT result = c.call(s, call);
        if (call == n) {
          EXPECT_EQ(result, kProgrammed);
          EXPECT_EQ(s.State(), before);
        } else {
          EXPECT_EQ(result, S_OK);
        }
      }
      EXPECT_EQ(c.plan(s).Calls(), static_cast<uint64_t>(kCalls));
    }
  }
}

TEST(FakeServicesTest, QueryInterfaceAnswersOwnInterfacesWithOneReference) {
  FakeObjectServer server;
  FakeUdpProt udp;
  FakeCycleTask task;
  const struct {
    const char* name;
    IObjectBase* object;
    std::function<int64_t()> references;
    InterfaceId iid;
    HRESULT expected;
    void* expectedOut;
  } cases[] = {
      {"server base", &server, [&] { return server.References(); }, kIidObjectBase, S_OK,
       static_cast<IObjectBase*>(&server)},
      {"server udp", &server, [&] { return server.References(); }, kIidUdpProt,
       kQueryInterfaceFailed, nullptr},
      {"udp base", &udp, [&] { return udp.References(); }, kIidObjectBase, S_OK,
       static_cast<IObjectBase*>(&udp)},
      {"udp udp", &udp, [&] { return udp.References(); }, kIidUdpProt, S_OK,
       static_cast<IUdpProt*>(&udp)},
      {"udp caller", &udp, [&] { return udp.References(); }, kIidCyclicCaller,
       kQueryInterfaceFailed, nullptr},
      {"task base", &task, [&] { return task.References(); }, kIidObjectBase, S_OK,
       static_cast<IObjectBase*>(&task)},
      {"task module", &task, [&] { return task.References(); }, kIidModuleObject,
       kQueryInterfaceFailed, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const int64_t before = c.references();
    void* out = kUntouched;
    EXPECT_EQ(c.object->QueryInterface(c.iid, &out), c.expected);
    EXPECT_EQ(out, c.expectedOut);
    EXPECT_EQ(c.references(), before + (c.expected == S_OK ? 1 : 0));
    EXPECT_EQ(c.object->QueryInterface(c.iid, nullptr), E_POINTER);
    EXPECT_EQ(c.references(), before + (c.expected == S_OK ? 1 : 0));
    if (out != nullptr) static_cast<IObjectBase*>(out)->Release();
    EXPECT_EQ(c.references(), before);
  }
}

TEST(FakeObjectServerTest, RegistryHoldsOneReferencePerEntryAndRecordsInOrder) {
  FakeObjectServer server;
  FakeCycleTask first;
  FakeUdpProt second;
  using Op = FakeObjectServer::RegistryOperation;

  EXPECT_EQ(server.RegisterObject(10, &first), S_OK);
  EXPECT_EQ(server.RegisterObject(20, &second), S_OK);
  EXPECT_EQ(server.RegisterObject(10, &second), kInvalidObjectId) << "ID taken";
  EXPECT_EQ(server.RegisterObject(30, nullptr), E_POINTER);
  EXPECT_EQ(first.References(), 1);
  EXPECT_EQ(second.References(), 1) << "a rejected entry holds nothing";
  EXPECT_EQ(server.Registered().at(10), &first);

  EXPECT_EQ(server.UnregisterObject(10), S_OK);
  EXPECT_EQ(server.UnregisterObject(10), kInvalidObjectId) << "already gone";
  EXPECT_EQ(first.References(), 0);
  EXPECT_EQ(second.References(), 1);
  EXPECT_EQ(server.Registered().count(10), 0u);
  EXPECT_EQ(server.UnregisterObject(20), S_OK);
  EXPECT_EQ(second.References(), 0);
  EXPECT_TRUE(server.Registered().empty());

  const struct {
    Op operation;
    uint32_t objectId;
    IObjectBase* object;
    HRESULT result;
  } expected[] = {
      {Op::kRegister, 10, &first, S_OK},
      {Op::kRegister, 20, &second, S_OK},
      {Op::kRegister, 10, &second, kInvalidObjectId},
      {Op::kRegister, 30, nullptr, E_POINTER},
      {Op::kUnregister, 10, nullptr, S_OK},
      {Op::kUnregister, 10, nullptr, kInvalidObjectId},
      {Op::kUnregister, 20, nullptr, S_OK},
  };
  const auto& calls = server.RegistryCalls();
  ASSERT_EQ(calls.size(), std::size(expected));
  for (size_t i = 0; i < calls.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(calls[i].operation, expected[i].operation);
    EXPECT_EQ(calls[i].objectId, expected[i].objectId);
    EXPECT_EQ(calls[i].object, expected[i].object);
    EXPECT_EQ(calls[i].result, expected[i].result);
  }
}

TEST(FakeObjectServerTest, ResolveQueriesTheTargetOrFailsWithOutNull) {
  const struct {
    const char* name;
    uint32_t objectId;
    InterfaceId iid;
    bool nullOut;
    bool programmed;
    HRESULT expected;
    bool resolvesUdp;
  } cases[] = {
      {"udp protocol", 7, kIidUdpProt, false, false, S_OK, true},
      {"udp as base", 7, kIidObjectBase, false, false, S_OK, true},
      {"interface the target lacks", 7, kIidCyclicCaller, false, false, kQueryInterfaceFailed,
       false},
      {"unknown ID", 8, kIidUdpProt, false, false, kInvalidObjectId, false},
      {"null out", 7, kIidUdpProt, true, false, E_POINTER, false},
      {"programmed", 7, kIidUdpProt, false, true, kProgrammed, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeObjectServer server;
    FakeUdpProt udp;
    server.AddObject(7, &udp);
    if (c.programmed) server.ResolveObjectInterfacePlan().FailCall(1, kProgrammed);
    void* out = kUntouched;
    EXPECT_EQ(server.ResolveObjectInterface(c.objectId, c.iid, c.nullOut ? nullptr : &out),
              c.expected);
    if (c.resolvesUdp) {
      // Both interfaces of the fake live at the same address, so either cast names it.
      EXPECT_EQ(out, static_cast<IUdpProt*>(&udp));
      EXPECT_EQ(udp.References(), 1) << "the reference that the caller now owns";
    } else {
      EXPECT_EQ(out, c.nullOut ? kUntouched : nullptr);
      EXPECT_EQ(udp.References(), 0);
    }
    ASSERT_EQ(server.ResolveCalls().size(), 1u);
    EXPECT_EQ(server.ResolveCalls()[0].objectId, c.objectId);
    EXPECT_EQ(server.ResolveCalls()[0].iid, c.iid);
    EXPECT_EQ(server.ResolveCalls()[0].result, c.expected);
  }
}

TEST(FakeObjectServerTest, LogRecordsFormattedTextClassAndEntryPoint) {
  using Entry = FakeObjectServer::LogEntryPoint;
  const std::string longText(600, 'x');
  const struct {
    const char* name;
    std::function<HRESULT(FakeObjectServer&)> log;
    uint32_t flags;
    std::string text;
    Entry entryPoint;
  } cases[] = {
      {"direct",
       [](FakeObjectServer& s) {
         return s.LogFormatted(kLogClassWarning, "axis %d: %s", 3, "limit");
       },
       kLogClassWarning, "axis 3: limit", Entry::kFormatted},
      {"list",
       [](FakeObjectServer& s) {
         return LogThroughList(s, kLogClassError, "axis %d: %s", 3, "limit");
       },
       kLogClassError, "axis 3: limit", Entry::kFormattedList},
      {"list, numbers of every width",
       [](FakeObjectServer& s) {
         return LogThroughList(s, kLogClassParameterFailure, "%08X %lld %.2f %%", 0x2Au,
                               -5000000000LL, 1.5);
       },
       kLogClassParameterFailure, "0000002A -5000000000 1.50 %", Entry::kFormattedList},
      {"direct, longer than any small buffer",
       [&](FakeObjectServer& s) {
         return s.LogFormatted(kLogClassDetail, "<%s>", longText.c_str());
       },
       kLogClassDetail, "<" + longText + ">", Entry::kFormatted},
      {"list, longer than any small buffer",
       [&](FakeObjectServer& s) {
         return LogThroughList(s, kLogClassInformation, "<%s>", longText.c_str());
       },
       kLogClassInformation, "<" + longText + ">", Entry::kFormattedList},
      {"empty", [](FakeObjectServer& s) { return LogThroughList(s, kLogClassDetail, "%s", ""); },
       kLogClassDetail, "", Entry::kFormattedList},
  };
  FakeObjectServer server;
  std::vector<std::string> texts;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.log(server), S_OK);
    ASSERT_FALSE(server.Lines().empty());
    const FakeObjectServer::LogLine& line = server.Lines().back();
    EXPECT_EQ(line.flags, c.flags);
    EXPECT_EQ(line.text, c.text);
    EXPECT_EQ(line.entryPoint, c.entryPoint);
    texts.push_back(c.text);
  }
  EXPECT_EQ(server.Texts(), texts);
  server.Clear();
  EXPECT_TRUE(server.Lines().empty());
  EXPECT_EQ(server.LogFormatted(kLogClassError, "after %s", "clear"), S_OK);
  EXPECT_EQ(server.Texts(), std::vector<std::string>{"after clear"});
}

TEST(FakeUdpProtTest, PollDeliversInOrderToThePortsReceiverAndDropsTheRest) {
  FakeUdpProt udp;
  RecordingReceiver first;
  RecordingReceiver second;
  ASSERT_EQ(udp.RegisterReceiver(100, &first), S_OK);
  ASSERT_EQ(udp.RegisterReceiver(200, &second), S_OK);
  EXPECT_EQ(udp.RegisterReceiver(100, &second), kInvalidState) << "port taken";
  EXPECT_EQ(first.refs.References(), 1);
  EXPECT_EQ(second.refs.References(), 1);
  second.answer = kInvalidData;

  const Ipv4Address hostA = MakeIpv4Address(192, 168, 1, 10);
  const Ipv4Address hostB = MakeIpv4Address(10, 0, 0, 7);
  udp.QueueDatagram(100, {0x01, 0x02}, hostA, 5000);
  udp.QueueDatagram(200, {0x03}, hostB, 5001);
  udp.QueueDatagram(300, {0x04}, hostA, 5002);
  udp.QueueDatagram(100, {}, hostB, 5003);
  udp.QueueDatagram(100, {0x05, 0x06, 0x07}, hostA, 5004);

  EXPECT_EQ(udp.PollReceived(), S_OK);

  const struct {
    RecordingReceiver* receiver;
    std::vector<RecordingReceiver::Received> expected;
  } cases[] = {
      {&first,
       {{hostA, 5000, 100, {0x01, 0x02}}, {hostB, 5003, 100, {}}, {hostA, 5004, 100, {5, 6, 7}}}},
      {&second, {{hostB, 5001, 200, {0x03}}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.receiver == &first ? "port 100" : "port 200");
    ASSERT_EQ(c.receiver->received.size(), c.expected.size());
    for (size_t i = 0; i < c.expected.size(); ++i) {
      SCOPED_TRACE(i);
      EXPECT_EQ(c.receiver->received[i].senderAddress, c.expected[i].senderAddress);
      EXPECT_EQ(c.receiver->received[i].senderPort, c.expected[i].senderPort);
      EXPECT_EQ(c.receiver->received[i].localPort, c.expected[i].localPort);
      EXPECT_EQ(c.receiver->received[i].bytes, c.expected[i].bytes);
    }
  }
  EXPECT_EQ(udp.Dropped(), 1u);
  EXPECT_EQ(udp.Queued(), 0u);
  EXPECT_EQ(udp.DeliveryResults(), (std::vector<HRESULT>{S_OK, kInvalidData, S_OK, S_OK}));

  // After unregistering, the port's datagrams are dropped and its reference is back.
  EXPECT_EQ(udp.UnregisterReceiver(100), S_OK);
  EXPECT_EQ(udp.UnregisterReceiver(100), kInvalidState) << "already gone";
  EXPECT_EQ(first.refs.References(), 0);
  udp.QueueDatagram(100, {0x08});
  EXPECT_EQ(udp.PollReceived(), S_OK);
  EXPECT_EQ(first.received.size(), 3u);
  EXPECT_EQ(udp.Dropped(), 2u);
  EXPECT_EQ(udp.Polls(), 2u);
}

TEST(FakeUdpProtTest, DatagramQueuedDuringDeliveryWaitsForTheNextPoll) {
  FakeUdpProt udp;
  RecordingReceiver receiver;
  ASSERT_EQ(udp.RegisterReceiver(100, &receiver), S_OK);
  receiver.onDatagram = [&] {
    if (receiver.received.size() == 1) udp.QueueDatagram(100, {0xBB});
  };
  udp.QueueDatagram(100, {0xAA});

  EXPECT_EQ(udp.PollReceived(), S_OK);
  ASSERT_EQ(receiver.received.size(), 1u);
  EXPECT_EQ(udp.Queued(), 1u);

  EXPECT_EQ(udp.PollReceived(), S_OK);
  ASSERT_EQ(receiver.received.size(), 2u);
  EXPECT_EQ(receiver.received[1].bytes, std::vector<uint8_t>{0xBB});
  EXPECT_EQ(udp.Queued(), 0u);
}

// Ports 100 and 200 take a few a poll each; port 300 has no receiver. A port whose receiver put
// a datagram off gets no more in that poll, the others go on.
TEST(FakeUdpProtTest, APutOffDatagramComesFirstAtTheNextPollAndOnlyItsPortWaits) {
  const std::vector<uint16_t> ports = {100, 200, 100, 300, 100, 100, 200, 100, 300, 100, 200, 100};
  const struct {
    const char* name;
    uint32_t perPoll100;  // of its 7
    uint32_t perPoll200;  // of its 3
    uint64_t polls;
    uint64_t putOff100;
    uint64_t putOff200;
  } cases[] = {
      {"one a poll each", 1, 1, 7, 6, 2},
      {"all of one, two of the other", 7, 2, 2, 0, 1},
      {"exactly what each has", 7, 3, 1, 0, 0},
      {"one short", 6, 5, 2, 1, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeUdpProt udp;
    DeferringReceiver first(c.perPoll100);
    DeferringReceiver second(c.perPoll200);
    ASSERT_EQ(udp.RegisterReceiver(100, &first), S_OK);
    ASSERT_EQ(udp.RegisterReceiver(200, &second), S_OK);
    std::map<uint16_t, std::vector<std::vector<uint8_t>>> sent;
    for (size_t i = 0; i < ports.size(); ++i) {
      udp.QueueDatagram(ports[i], {static_cast<uint8_t>(i)});
      sent[ports[i]].push_back({static_cast<uint8_t>(i)});
    }
    uint64_t polls = 0;
    while (udp.Queued() > 0 && polls < 20) {
      first.StartPoll();
      second.StartPoll();
      ASSERT_EQ(udp.PollReceived(), S_OK);
      ++polls;
    }

    EXPECT_EQ(polls, c.polls);
    for (const auto& [port, receiver] : {std::pair<uint16_t, DeferringReceiver*>{100, &first},
                                         std::pair<uint16_t, DeferringReceiver*>{200, &second}}) {
      SCOPED_TRACE(port);
      std::vector<std::vector<uint8_t>> taken;
      for (const DeferringReceiver::Datagram& d : receiver->taken) taken.push_back(d.bytes);
      EXPECT_EQ(taken, sent[port]) << "each once, in order";
      EXPECT_EQ(receiver->handedAfterPutOff, 0u);
      EXPECT_EQ(receiver->owedNotFirst, 0u);
    }
    EXPECT_EQ(first.putOff, c.putOff100);
    EXPECT_EQ(second.putOff, c.putOff200);
    EXPECT_EQ(udp.Deferred(), c.putOff100 + c.putOff200);
    EXPECT_EQ(udp.Dropped(), 2u) << "dropped in the first poll, whoever waits";
    EXPECT_EQ(udp.DeliveryResults().size(), 10 + udp.Deferred());
    EXPECT_EQ(std::count(udp.DeliveryResults().begin(), udp.DeliveryResults().end(), S_FALSE),
              static_cast<std::ptrdiff_t>(udp.Deferred()));
    ASSERT_EQ(udp.UnregisterReceiver(100), S_OK);
    ASSERT_EQ(udp.UnregisterReceiver(200), S_OK);
  }
}

// What a receiver queues while the poll hands over came later than what it put off; and a put-off
// datagram is handed again with its bytes, not the scribble a taken one gets.
TEST(FakeUdpProtTest, APutOffDatagramGoesBeforeOneQueuedDuringThePoll) {
  FakeUdpProt udp;
  RecordingReceiver receiver;
  ASSERT_EQ(udp.RegisterReceiver(100, &receiver), S_OK);
  receiver.onDatagram = [&] {
    const size_t handovers = receiver.received.size();
    if (handovers == 1) udp.QueueDatagram(100, {0xCC});
    receiver.answer = handovers == 2 ? S_FALSE : S_OK;
  };
  udp.QueueDatagram(100, {0xAA});
  udp.QueueDatagram(100, {0xBB, 0xBB});

  EXPECT_EQ(udp.PollReceived(), S_OK);
  EXPECT_EQ(udp.Queued(), 2u);
  EXPECT_EQ(udp.PollReceived(), S_OK);
  EXPECT_EQ(udp.Queued(), 0u);

  std::vector<std::vector<uint8_t>> handed;
  for (const auto& r : receiver.received) handed.push_back(r.bytes);
  EXPECT_EQ(handed,
            (std::vector<std::vector<uint8_t>>{{0xAA}, {0xBB, 0xBB}, {0xBB, 0xBB}, {0xCC}}));
  EXPECT_EQ(udp.DeliveryResults(), (std::vector<HRESULT>{S_OK, S_FALSE, S_OK, S_OK}));
  EXPECT_EQ(udp.Deferred(), 1u);
}

TEST(FakeUdpProtTest, FailedPollKeepsTheQueueForTheNextOne) {
  FakeUdpProt udp;
  RecordingReceiver receiver;
  ASSERT_EQ(udp.RegisterReceiver(100, &receiver), S_OK);
  udp.QueueDatagram(100, {0x01});
  udp.QueueDatagram(100, {0x02});
  udp.PollReceivedPlan().FailCall(1, E_FAIL);

  EXPECT_EQ(udp.PollReceived(), E_FAIL);
  EXPECT_TRUE(receiver.received.empty());
  EXPECT_EQ(udp.Queued(), 2u);

  EXPECT_EQ(udp.PollReceived(), S_OK);
  ASSERT_EQ(receiver.received.size(), 2u);
  EXPECT_EQ(receiver.received[0].bytes, std::vector<uint8_t>{0x01});
  EXPECT_EQ(receiver.received[1].bytes, std::vector<uint8_t>{0x02});
}

TEST(FakeUdpProtTest, SendDatagramRecordsACopyOfEveryArgument) {
  std::vector<uint8_t> large(1500);
  for (size_t i = 0; i < large.size(); ++i) large[i] = static_cast<uint8_t>(i * 7);
  const Ipv4Address remote = MakeIpv4Address(192, 168, 1, 10);
  const struct {
    const char* name;
    std::vector<uint8_t> payload;
    bool nullData;
    uint32_t length;
    bool programmed;
    HRESULT expected;
  } cases[] = {
      {"status datagram", {0x21, 0x53, 0x54}, false, 3, false, S_OK},
      {"large", large, false, 1500, false, S_OK},
      {"nothing", {}, true, 0, false, S_OK},
      {"null data", {}, true, 4, false, E_POINTER},
      {"refused, still recorded", {0x7F}, false, 1, true, kProgrammed},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeUdpProt udp;
    if (c.programmed) udp.SendDatagramPlan().FailCall(1, kProgrammed);
    std::vector<uint8_t> source = c.payload;
    // Unusual flags and reserved values, so that a swapped or dropped field shows.
    EXPECT_EQ(udp.SendDatagram(remote, 5000, 5001, c.length, c.nullData ? nullptr : source.data(),
                               0x81, 0xDEADBEEF),
              c.expected);
    // The caller's buffer is reused at once; the record must not share it.
    for (uint8_t& byte : source) byte = static_cast<uint8_t>(~byte);
    ASSERT_EQ(udp.Sent().size(), 1u);
    const FakeUdpProt::SentDatagram& sent = udp.Sent()[0];
    EXPECT_EQ(sent.remoteAddress, remote);
    EXPECT_EQ(sent.remotePort, 5000);
    EXPECT_EQ(sent.localPort, 5001);
    EXPECT_EQ(sent.payload, c.payload);
    EXPECT_EQ(sent.flags, 0x81);
    EXPECT_EQ(sent.reserved, 0xDEADBEEFu);
    EXPECT_EQ(sent.result, c.expected);
  }
}

TEST(FakeCycleTaskTest, QueriesReportTheSetValues) {
  FakeCycleTask task;
  uint32_t cycleTime = 0;
  int64_t now = -1;
  EXPECT_EQ(task.QueryCycleTime(&cycleTime), S_OK);
  EXPECT_EQ(task.QueryCurrentTime(&now), S_OK);
  EXPECT_EQ(cycleTime, FakeCycleTask::kDefaultCycleTimeNs);
  EXPECT_EQ(now, 0);

  task.SetCycleTimeNs(250000);
  task.SetTime(132000000000000000);
  task.Advance(2500);
  task.Advance(2500);
  EXPECT_EQ(task.QueryCycleTime(&cycleTime), S_OK);
  EXPECT_EQ(task.QueryCurrentTime(&now), S_OK);
  EXPECT_EQ(cycleTime, 250000u);
  EXPECT_EQ(now, 132000000000005000);

  EXPECT_EQ(task.QueryCycleTime(nullptr), E_POINTER);
  EXPECT_EQ(task.QueryCurrentTime(nullptr), E_POINTER);
  EXPECT_EQ(task.QueryCycleTimePlan().Calls(), 3u);
  EXPECT_EQ(task.QueryCurrentTimePlan().Calls(), 3u);
}

TEST(FakeCycleTaskTest, ProgrammedQueryWritesOnlyWhenTold) {
  const struct {
    bool write;
    uint32_t expectedCycleTime;
    int64_t expectedTime;
  } cases[] = {{false, 7, 7}, {true, 500000, 42}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.write ? "writes" : "writes nothing");
    FakeCycleTask task;
    task.SetCycleTimeNs(500000);
    task.SetTime(42);
    task.SetWriteOnProgrammedResult(c.write);
    task.QueryCycleTimePlan().FailEveryCall(kProgrammed);
    task.QueryCurrentTimePlan().FailEveryCall(kProgrammed);
    uint32_t cycleTime = 7;
    int64_t now = 7;
    EXPECT_EQ(task.QueryCycleTime(&cycleTime), kProgrammed);
    EXPECT_EQ(task.QueryCurrentTime(&now), kProgrammed);
    EXPECT_EQ(cycleTime, c.expectedCycleTime);
    EXPECT_EQ(now, c.expectedTime);
  }
}

}  // namespace
}  // namespace velmorant::testing
