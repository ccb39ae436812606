#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "tests/support/FakeUdpProt.h"
#include "tests/support/ModuleProbe.h"
#include "tests/support/StreamHarness.h"

namespace velmorant {
namespace {

using testing::FakeUdpProt;

constexpr uint16_t kUdpPort = 7001;
constexpr Ipv4Address kMessageAddress = MakeIpv4Address(10, 1, 2, 3);
constexpr uint16_t kMessagePort = 7100;
constexpr Ipv4Address kStatusAddress = MakeIpv4Address(192, 168, 4, 5);
constexpr uint16_t kStatusPort = 7200;
// A clock reading as the runtime gives them, far from 0 [100 ns].
constexpr int64_t kStartTime = 133000000000000000;
constexpr int64_t kMaxTime = std::numeric_limits<int64_t>::max();
constexpr int64_t kMinTime = std::numeric_limits<int64_t>::min();

// Before any parameter message a cycle runs the status step alone.
class StatusStepTest : public testing::StreamTest {
 protected:
  void SetUp() override {
    StreamTest::SetUp();
    StartOver();
  }

  // A new UDP service, link and process image, as for a module just taken to OP; lets one test
  // walk a table of cases that each need a clean start.
  void StartOver() {
    if (Probe(module).udpProt != nullptr) Probe(module).udpProt->Release();
    udp = std::make_unique<FakeUdpProt>();
    udp->AddRef();
    Probe(module).udpProt = udp.get();  // given back when the module is destroyed
    Probe(module).lastStatusSent = 0;
    Probe(module).lastStatusTime = 0;
    Probe(module).moduleInputs = {};
    Probe(module).moduleOutputs = {};
    Probe(module).registeredUdpPort = kUdpPort;
    EditLink([&](LinkParameters& l) { l.udpPort = kUdpPort; });
    EditLink([&](LinkParameters& l) { l.messageAddress = kMessageAddress; });
    EditLink([&](LinkParameters& l) { l.messagePort = kMessagePort; });
    EditLink([&](LinkParameters& l) { l.statusAddress = kStatusAddress; });
    EditLink([&](LinkParameters& l) { l.statusPort = kStatusPort; });
    EditLink([&](LinkParameters& l) { l.statusRepeatMs = int16_t{0}; });
    task.SetTime(kStartTime);
    task.SetWriteOnProgrammedResult(false);
    task.QueryCurrentTimePlan().Clear();
  }

  void Detach() {
    Probe(module).udpProt->Release();
    Probe(module).udpProt = nullptr;
  }

  LinkParameters link() { return Probe(module).Link(); }
  template <typename Change>
  void EditLink(Change change) {
    Probe(module).EditLink(change);
  }
  ModuleInputs& inputs() { return Probe(module).moduleInputs; }

  void SetRepeatMs(int16_t ms) { EditLink([&](LinkParameters& l) { l.statusRepeatMs = ms; }); }

  // A terminated text.
  void SetText(const char* text) {
    std::memset(inputs().messageText, 0, kMessageTextSize);
    std::memcpy(inputs().messageText, text, std::strlen(text));
  }

  // Runs one cycle and returns the bytes of the status datagrams it sent, refused ones included.
  std::vector<int> StatusBytesOfCycle() {
    const size_t before = udp->Sent().size();
    lastResult = Cycle();
    std::vector<int> bytes;
    for (size_t i = before; i < udp->Sent().size(); ++i) {
      const FakeUdpProt::SentDatagram& d = udp->Sent()[i];
      if (d.remotePort != link().statusPort.Get()) continue;
      EXPECT_EQ(d.payload.size(), 1u) << "a status datagram is one byte";
      if (!d.payload.empty()) bytes.push_back(d.payload[0]);
    }
    return bytes;
  }

  // Pretends the value was last sent successfully at `time`.
  void SetLastSent(uint8_t value, int64_t time) {
    inputs().statusValue = value;
    Probe(module).lastStatusSent = value;
    Probe(module).lastStatusTime = time;
  }

  uint64_t TimeQueries() { return task.QueryCurrentTimePlan().Calls(); }

  std::unique_ptr<FakeUdpProt> udp;
  HRESULT lastResult = S_OK;
};

std::vector<uint8_t> Bytes(const char* text) { return {text, text + std::strlen(text)}; }

// --- Message datagram ---

TEST_F(StatusStepTest, PendingTextGoesOutOnceFromUdpPortToTheMessageDestination) {
  SetText("hello");
  inputs().messagePending = 1;

  EXPECT_EQ(Cycle(), S_OK);
  ASSERT_EQ(udp->Sent().size(), 1u);
  const FakeUdpProt::SentDatagram& d = udp->Sent()[0];
  EXPECT_EQ(d.remoteAddress, kMessageAddress);
  EXPECT_EQ(d.remotePort, kMessagePort);
  EXPECT_EQ(d.localPort, kUdpPort);
  EXPECT_EQ(d.payload, Bytes("hello")) << "no terminator";
  EXPECT_EQ(d.flags, 1);
  EXPECT_EQ(d.reserved, 0u);
  EXPECT_EQ(inputs().messagePending, 0);
  EXPECT_EQ(outputs().messagesSent.Get(), 1);
  EXPECT_EQ(outputs().messageSendFailures.Get(), 0);

  Cycle();
  EXPECT_EQ(udp->Sent().size(), 1u) << "sent once per setting of messagePending";
  EXPECT_EQ(outputs().messagesSent.Get(), 1);
}

TEST_F(StatusStepTest, TextEndsAtItsFirstZeroByteOrAtTheEndOfTheField) {
  const struct {
    const char* name;
    uint32_t length;
  } cases[] = {{"empty", 0}, {"one byte", 1}, {"255 bytes", 255}, {"no terminator", 256}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    StartOver();
    std::vector<uint8_t> text;
    for (uint32_t i = 0; i < c.length; ++i) text.push_back(static_cast<uint8_t>('a' + i % 26));
    std::memset(inputs().messageText, 'X', kMessageTextSize);  // what follows the terminator
    std::copy(text.begin(), text.end(), inputs().messageText);
    if (c.length < kMessageTextSize) inputs().messageText[c.length] = 0;
    inputs().messagePending = 1;  // the nonzero byte right behind the field

    Cycle();
    ASSERT_EQ(udp->Sent().size(), 1u);
    EXPECT_EQ(udp->Sent()[0].payload, text);
    EXPECT_EQ(outputs().messagesSent.Get(), 1);
  }
}

TEST_F(StatusStepTest, RefusedTextIsCountedAndNotRetried) {
  // Only 0 counts as accepted, so S_FALSE is a refusal too.
  for (const HRESULT refusal : {E_FAIL, S_FALSE, kInvalidState}) {
    SCOPED_TRACE(::testing::Message() << "SendDatagram answers " << refusal);
    StartOver();
    SetText("hello");
    inputs().messagePending = 1;
    udp->SendDatagramPlan().FailCall(1, refusal);

    EXPECT_EQ(Cycle(), refusal);
    EXPECT_EQ(inputs().messagePending, 0);
    EXPECT_EQ(outputs().messageSendFailures.Get(), 1);
    EXPECT_EQ(outputs().messagesSent.Get(), 0);

    Cycle();
    EXPECT_EQ(udp->Sent().size(), 1u);
    EXPECT_EQ(outputs().messageSendFailures.Get(), 1);
  }
}

TEST_F(StatusStepTest, PendingOtherThanOneSendsNothingAndKeepsItsValue) {
  for (const uint8_t pending : {uint8_t{0}, uint8_t{2}, uint8_t{0xFF}}) {
    SCOPED_TRACE(::testing::Message() << "messagePending " << int{pending});
    StartOver();
    SetText("hello");
    inputs().messagePending = pending;

    Cycle();
    EXPECT_TRUE(udp->Sent().empty());
    EXPECT_EQ(inputs().messagePending, pending);
    EXPECT_EQ(outputs().messagesSent.Get(), 0);
    EXPECT_EQ(outputs().messageSendFailures.Get(), 0);
  }
}

TEST_F(StatusStepTest, CountersWrapAt65535) {
  for (const bool refused : {false, true}) {
    SCOPED_TRACE(refused ? "refused" : "accepted");
    StartOver();
    SetText("hello");
    inputs().messagePending = 1;
    Probe(module).moduleOutputs.messagesSent = uint16_t{65535};
    Probe(module).moduleOutputs.messageSendFailures = uint16_t{65535};
    if (refused) udp->SendDatagramPlan().FailCall(1, E_FAIL);

    Cycle();
    EXPECT_EQ(outputs().messagesSent.Get(), refused ? 65535 : 0);
    EXPECT_EQ(outputs().messageSendFailures.Get(), refused ? 0 : 65535);
  }
}

// --- Status datagram ---

TEST_F(StatusStepTest, WithoutRepeatOnlyChangesAreSent) {
  const struct {
    uint8_t value;
    std::vector<int> sent;
  } cycles[] = {{0, {}}, {3, {3}}, {3, {}}, {5, {5}}};
  for (const auto& c : cycles) {
    SCOPED_TRACE(::testing::Message() << "statusValue " << int{c.value});
    task.Advance(100000000);  // 10 s between cycles: never a repeat
    inputs().statusValue = c.value;
    EXPECT_EQ(StatusBytesOfCycle(), c.sent);
  }
  ASSERT_EQ(udp->Sent().size(), 2u);
  const FakeUdpProt::SentDatagram& d = udp->Sent()[1];
  EXPECT_EQ(d.remoteAddress, kStatusAddress);
  EXPECT_EQ(d.localPort, kUdpPort);
  EXPECT_EQ(d.flags, 1);
  EXPECT_EQ(d.reserved, 0u);
  EXPECT_EQ(Probe(module).lastStatusTime, kStartTime + 4 * 100000000) << "time of the last success";
}

// The local port is the registered one until the next entry into OP, where the receiver moves.
TEST_F(StatusStepTest, LinkParametersAreReadInEveryCycleButTheLocalPortIsTheRegisteredOne) {
  inputs().statusValue = 3;
  Cycle();
  const Ipv4Address otherAddress = MakeIpv4Address(172, 16, 0, 9);
  EditLink([&](LinkParameters& l) { l.statusAddress = otherAddress; });
  EditLink([&](LinkParameters& l) { l.statusPort = uint16_t{7300}; });
  EditLink([&](LinkParameters& l) { l.udpPort = uint16_t{7002}; });
  inputs().statusValue = 4;
  Cycle();
  ASSERT_EQ(udp->Sent().size(), 2u);
  EXPECT_EQ(udp->Sent()[1].remoteAddress, otherAddress);
  EXPECT_EQ(udp->Sent()[1].remotePort, 7300);
  EXPECT_EQ(udp->Sent()[1].localPort, kUdpPort);
}

TEST_F(StatusStepTest, RepeatGoesOutOnlyWhenStrictlyMoreThanTheIntervalHasPassed) {
  const struct {
    int16_t repeatMs;
    int64_t elapsed;
    bool sent;
  } cases[] = {
      {100, 1000000, false}, {100, 1000001, true},      {1, 10000, false},
      {1, 10001, true},      {32767, 327670000, false}, {32767, 327670001, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.repeatMs << " ms, " << c.elapsed << " ticks");
    StartOver();
    SetRepeatMs(c.repeatMs);
    SetLastSent(7, kStartTime);
    task.SetTime(kStartTime + c.elapsed);

    EXPECT_EQ(StatusBytesOfCycle(), c.sent ? std::vector<int>{7} : std::vector<int>{});
    EXPECT_EQ(Probe(module).lastStatusTime, c.sent ? kStartTime + c.elapsed : kStartTime);
  }
}

TEST_F(StatusStepTest, RepeatIntervalRestartsAtEachSuccessfulSend) {
  SetRepeatMs(100);
  inputs().statusValue = 7;
  const struct {
    int64_t time;
    std::vector<int> sent;
  } cycles[] = {
      {kStartTime, {7}},  // by the change
      {kStartTime + 1000000, {}}, {kStartTime + 1000001, {7}},
      {kStartTime + 2000001, {}}, {kStartTime + 2000002, {7}},
  };
  for (const auto& c : cycles) {
    SCOPED_TRACE(::testing::Message() << "time " << c.time - kStartTime);
    task.SetTime(c.time);
    EXPECT_EQ(StatusBytesOfCycle(), c.sent);
  }
}

TEST_F(StatusStepTest, FirstCycleAfterAResetSendsAtOnceWithARepeat) {
  const struct {
    uint8_t value;
    int16_t repeatMs;
    std::vector<int> sent;
  } cases[] = {{0, 100, {0}}, {9, 100, {9}}, {0, 0, {}}, {9, 0, {9}}};
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message()
                 << "statusValue " << int{c.value} << ", " << c.repeatMs << " ms");
    StartOver();
    SetRepeatMs(c.repeatMs);
    inputs().statusValue = c.value;
    EXPECT_EQ(StatusBytesOfCycle(), c.sent);
    EXPECT_EQ(StatusBytesOfCycle(), std::vector<int>{}) << "the next cycle";
  }
}

TEST_F(StatusStepTest, TimeDifferenceWrapsInsteadOfOverflowing) {
  const struct {
    const char* name;
    int64_t last;
    int64_t now;
    bool sent;
  } cases[] = {
      {"difference wraps to negative", -1, kMaxTime, false},
      {"difference wraps to the largest positive", 1, kMinTime, true},
      {"interval end beyond the largest time", kMaxTime - 10, kMaxTime, false},
      {"clock stepped back", kStartTime + 1, kStartTime, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    StartOver();
    SetRepeatMs(100);
    SetLastSent(7, c.last);
    task.SetTime(c.now);
    EXPECT_EQ(StatusBytesOfCycle(), c.sent ? std::vector<int>{7} : std::vector<int>{});
  }
}

TEST_F(StatusStepTest, TimeIsWhateverTheQueryDeliveredIntoZero) {
  enum class Clock { kAnswers, kFailsWritingNothing, kFailsWritingTheTime, kNoTask };
  const struct {
    const char* name;
    Clock clock;
    bool sent;
  } cases[] = {
      {"query answers", Clock::kAnswers, true},
      {"query fails and writes nothing", Clock::kFailsWritingNothing, false},
      {"query fails but writes the time", Clock::kFailsWritingTheTime, true},
      {"no task", Clock::kNoTask, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    StartOver();
    SetRepeatMs(100);
    SetLastSent(7, 0);  // any real clock reading is past the interval
    if (c.clock != Clock::kAnswers) task.QueryCurrentTimePlan().FailEveryCall(E_FAIL);
    task.SetWriteOnProgrammedResult(c.clock == Clock::kFailsWritingTheTime);
    const uint64_t queries = TimeQueries();

    const HRESULT result = c.clock == Clock::kNoTask ? module->RunCycle(nullptr) : Cycle();
    EXPECT_EQ(result, S_OK) << "the query's code is not passed on";
    EXPECT_EQ(udp->Sent().size(), c.sent ? 1u : 0u);
    EXPECT_EQ(TimeQueries() - queries, c.clock == Clock::kNoTask ? 0u : 1u);
  }
}

TEST_F(StatusStepTest, ChangeWithoutTaskIsStampedWithTimeZero) {
  SetRepeatMs(100);
  inputs().statusValue = 4;
  Probe(module).lastStatusTime = kStartTime;
  EXPECT_EQ(module->RunCycle(nullptr), S_OK);
  ASSERT_EQ(udp->Sent().size(), 1u);
  EXPECT_EQ(udp->Sent()[0].payload, std::vector<uint8_t>{4});
  EXPECT_EQ(Probe(module).lastStatusTime, 0);
}

// --- Failures and the catch-up of the status copy ---

TEST_F(StatusStepTest, FailedChangeIsCaughtUpAndLeftToTheRepeat) {
  SetRepeatMs(100);
  const struct {
    int64_t time;
    uint8_t value;
    bool refuse;
    std::vector<int> sent;
    int64_t lastStatusTime;
  } cycles[] = {
      {kStartTime, 5, false, {5}, kStartTime},
      {kStartTime + 10, 6, true, {6}, kStartTime},  // caught up: 6 is not sent again as a change
      {kStartTime + 20, 6, false, {}, kStartTime},
      {kStartTime + 1000001, 6, true, {6}, kStartTime},             // the repeat, refused too
      {kStartTime + 1000002, 6, false, {6}, kStartTime + 1000002},  // every cycle until accepted
      {kStartTime + 1000003, 6, false, {}, kStartTime + 1000002},
  };
  for (const auto& c : cycles) {
    SCOPED_TRACE(::testing::Message() << "time " << c.time - kStartTime);
    task.SetTime(c.time);
    inputs().statusValue = c.value;
    if (c.refuse) udp->SendDatagramPlan().FailCall(1, E_FAIL);
    EXPECT_EQ(StatusBytesOfCycle(), c.sent);
    EXPECT_EQ(lastResult, c.refuse ? E_FAIL : S_OK);
    EXPECT_EQ(Probe(module).lastStatusSent, c.value);
    EXPECT_EQ(Probe(module).lastStatusTime, c.lastStatusTime);
  }
}

TEST_F(StatusStepTest, FirstOctetOfTheMessageAddressDecidesWhetherAFailedChangeIsResent) {
  const struct {
    const char* name;
    Ipv4Address messageAddress;
    bool caughtUp;
  } cases[] = {
      {"first octet nonzero", MakeIpv4Address(192, 0, 0, 0), true},
      {"first octet zero, the others not", MakeIpv4Address(0, 168, 1, 20), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    StartOver();
    EditLink([&](LinkParameters& l) { l.messageAddress = c.messageAddress; });
    const LinkParameters written = link();
    const auto* linkBytes = reinterpret_cast<const uint8_t*>(&written);
    ASSERT_EQ(linkBytes[2] != 0, c.caughtUp) << "byte 2 of the link parameters";
    inputs().statusValue = 6;
    udp->SendDatagramPlan().FailCall(1, E_FAIL);

    EXPECT_EQ(StatusBytesOfCycle(), std::vector<int>{6});
    EXPECT_EQ(Probe(module).lastStatusSent, c.caughtUp ? 6 : 0);
    EXPECT_EQ(StatusBytesOfCycle(), c.caughtUp ? std::vector<int>{} : std::vector<int>{6});
    inputs().statusValue = 7;
    EXPECT_EQ(StatusBytesOfCycle(), std::vector<int>{7});
  }
}

TEST_F(StatusStepTest, RepeatFollowsAChangeInTheSameCycleOnlyAfterItFailed) {
  for (const bool refused : {false, true}) {
    SCOPED_TRACE(refused ? "change refused" : "change accepted");
    StartOver();
    SetRepeatMs(100);  // lastStatusTime 0: the interval has passed
    inputs().statusValue = 5;
    if (refused) udp->SendDatagramPlan().FailCall(1, E_FAIL);
    const uint64_t queries = TimeQueries();

    // The repeat retries the refused value itself.
    EXPECT_EQ(StatusBytesOfCycle(), (refused ? std::vector<int>{5, 5} : std::vector<int>{5}));
    EXPECT_EQ(lastResult, S_OK);
    EXPECT_EQ(TimeQueries() - queries, 1u) << "one query for both sends";
    EXPECT_EQ(Probe(module).lastStatusSent, 5);
    EXPECT_EQ(Probe(module).lastStatusTime, kStartTime);
  }
}

TEST_F(StatusStepTest, NegativeRepeatSendsNoStatusButStillTracksIt) {
  const struct {
    int16_t repeatMs;
    Ipv4Address messageAddress;
    uint8_t lastStatusSent;
  } cases[] = {
      {-1, kMessageAddress, 9},
      {-1, MakeIpv4Address(0, 1, 2, 3), 0},
      {-32768, kMessageAddress, 9},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message()
                 << c.repeatMs << " ms, message address " << std::hex << c.messageAddress);
    StartOver();
    SetRepeatMs(c.repeatMs);
    EditLink([&](LinkParameters& l) { l.messageAddress = c.messageAddress; });
    inputs().statusValue = 9;
    SetText("hi");
    inputs().messagePending = 1;
    const uint64_t queries = TimeQueries();

    EXPECT_EQ(StatusBytesOfCycle(), std::vector<int>{});
    ASSERT_EQ(udp->Sent().size(), 1u);
    EXPECT_EQ(udp->Sent()[0].remotePort, kMessagePort);
    EXPECT_EQ(outputs().messagesSent.Get(), 1);
    EXPECT_EQ(Probe(module).lastStatusSent, c.lastStatusSent);
    EXPECT_EQ(TimeQueries(), queries) << "no clock without a status datagram";
  }
}

// --- The step as a whole ---

TEST_F(StatusStepTest, WithoutUdpServiceNothingHappens) {
  Detach();
  SetRepeatMs(100);
  SetText("hello");
  inputs().messagePending = 1;
  inputs().statusValue = 4;
  const uint64_t queries = TimeQueries();

  EXPECT_EQ(Cycle(), S_OK);
  EXPECT_EQ(udp->Polls(), 0u);
  EXPECT_TRUE(udp->Sent().empty());
  EXPECT_EQ(inputs().messagePending, 1);
  EXPECT_EQ(outputs().messagesSent.Get(), 0);
  EXPECT_EQ(outputs().messageSendFailures.Get(), 0);
  EXPECT_EQ(Probe(module).lastStatusSent, 0) << "not even caught up";
  EXPECT_EQ(Probe(module).lastStatusTime, 0);
  EXPECT_EQ(TimeQueries(), queries);
}

TEST_F(StatusStepTest, OneCyclePollsOnceThenSendsTheTextThenTheStatus) {
  SetText("hello");
  inputs().messagePending = 1;
  inputs().statusValue = 2;
  Cycle();
  EXPECT_EQ(udp->Polls(), 1u);
  ASSERT_EQ(udp->Sent().size(), 2u);
  EXPECT_EQ(udp->Sent()[0].remotePort, kMessagePort);
  EXPECT_EQ(udp->Sent()[1].remotePort, kStatusPort);
}

TEST_F(StatusStepTest, ResultIsThatOfTheLastUdpOperation) {
  const struct {
    const char* name;
    HRESULT poll;
    uint8_t pending;
    uint8_t statusValue;
    int16_t repeatMs;
    std::vector<HRESULT> sends;  // in call order
    HRESULT expected;
  } cases[] = {
      {"nothing to send, poll failed", E_FAIL, 0, 0, 0, {}, E_FAIL},
      {"nothing to send, poll answered S_FALSE", S_FALSE, 0, 0, 0, {}, S_FALSE},
      {"only a catch-up, poll failed", E_FAIL, 0, 4, -1, {}, E_FAIL},
      {"poll failed, text accepted", E_FAIL, 1, 0, 0, {S_OK}, S_OK},
      {"text refused", S_OK, 1, 0, 0, {kInvalidState}, kInvalidState},
      {"text refused, status accepted", S_OK, 1, 4, 0, {E_FAIL, S_OK}, S_OK},
      {"text accepted, status refused", S_OK, 1, 4, 0, {S_OK, E_FAIL}, E_FAIL},
      {"change refused, repeat accepted", S_OK, 0, 4, 100, {E_FAIL, S_OK}, S_OK},
      {"change and repeat refused", S_OK, 0, 4, 100, {E_FAIL, kInvalidState}, kInvalidState},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    StartOver();
    SetText("hello");
    inputs().messagePending = c.pending;
    inputs().statusValue = c.statusValue;
    SetRepeatMs(c.repeatMs);
    if (c.poll != S_OK) udp->PollReceivedPlan().FailCall(1, c.poll);
    for (size_t i = 0; i < c.sends.size(); ++i) {
      if (c.sends[i] != S_OK) udp->SendDatagramPlan().FailCall(i + 1, c.sends[i]);
    }

    EXPECT_EQ(Cycle(), c.expected);
    EXPECT_EQ(udp->Sent().size(), c.sends.size());
  }
}

// Records where each datagram's bytes come from.
class PointerProbe final : public IUdpProt {
 public:
  uint32_t AddRef() override { return ++refs; }
  HRESULT QueryInterface(const InterfaceId&, void** out) override {
    *out = nullptr;
    return kQueryInterfaceFailed;
  }
  uint32_t Release() override { return --refs; }
  HRESULT RegisterReceiver(uint16_t, IUdpReceiver*) override { return S_OK; }
  HRESULT UnregisterReceiver(uint16_t) override { return S_OK; }
  HRESULT PollReceived() override { return S_OK; }
  HRESULT SendDatagram(Ipv4Address, uint16_t, uint16_t, uint32_t, const void* data, uint8_t,
                       uint32_t) override {
    sources.push_back(data);
    return S_OK;
  }

  uint32_t refs = 0;
  std::vector<const void*> sources;
};

class StatusStepSourceTest : public StatusStepTest {
 protected:
  PointerProbe probe;  // outlives the module, which releases it
};

TEST_F(StatusStepSourceTest, DatagramsAreSentFromTheImageAndTheStatusByteThemselves) {
  Detach();
  probe.AddRef();
  Probe(module).udpProt = &probe;
  SetText("hello");
  inputs().messagePending = 1;
  inputs().statusValue = 2;
  Cycle();
  ASSERT_EQ(probe.sources.size(), 2u);
  EXPECT_EQ(probe.sources[0], Probe(module).moduleInputs.messageText);
  EXPECT_EQ(probe.sources[1], &Probe(module).lastStatusSent);
}

}  // namespace
}  // namespace velmorant
