#include "runtime/services/UdpProt.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <optional>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "net/Endpoint.h"
#include "runtime/realtime/ReceiveReadiness.h"
#include "tests/runtime/LoopbackHarness.h"
#include "tests/support/DeferringReceiver.h"

namespace velmorant::runtime {
namespace {

using net::CIpAddress;
using net::FromNetworkOrder;
using net::ToNetworkOrder;

constexpr Ipv4Address kLoopback = MakeIpv4Address(127, 0, 0, 1);
constexpr Ipv4Address kLoopbackTwo = MakeIpv4Address(127, 0, 0, 2);
constexpr uint32_t kLargestPayload = 65507;

/// Every datagram handed over, with its references counted.
class RecordingReceiver final : public IUdpReceiver {
 public:
  /// One OnDatagram call.
  struct Datagram {
    Ipv4Address senderAddress;
    uint16_t senderPort;
    uint16_t localPort;
    std::vector<uint8_t> bytes;
  };

  /// Adds a reference and returns the new count.
  uint32_t AddRef() override { return static_cast<uint32_t>(++references); }
  /// Answers nothing: the object under test never asks.
  HRESULT QueryInterface(const InterfaceId&, void** out) override {
    if (out != nullptr) *out = nullptr;
    return kQueryInterfaceFailed;
  }
  /// Drops a reference and returns the new count; never destroys the receiver.
  uint32_t Release() override { return static_cast<uint32_t>(--references); }
  /// Records the datagram; answers a failure, which the object under test must shrug off.
  HRESULT OnDatagram(Ipv4Address senderAddress, uint16_t senderPort, uint16_t localPort,
                     uint32_t length, const void* data) override {
    const auto* bytes = static_cast<const uint8_t*>(data);
    datagrams.push_back({senderAddress, senderPort, localPort, {bytes, bytes + length}});
    return E_FAIL;
  }

  /// What OnDatagram saw, in order.
  std::vector<Datagram> datagrams;
  /// References held now.
  int64_t references = 0;
};

/// A plain IPv4 UDP socket of the test, closed with the object.
class TestSocket {
 public:
  /// Bound to `address` on a port of the kernel's choice.
  explicit TestSocket(Ipv4Address address = kLoopback, uint16_t port = 0)
      : fd(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0)) {
    sockaddr_in local = Endpoint(address, port);
    bound = fd >= 0 && ::bind(fd, reinterpret_cast<const sockaddr*>(&local), sizeof local) == 0;
    // Bounded waits: a datagram that never comes fails the test instead of hanging it.
    const timeval timeout{5, 0};
    if (fd >= 0) ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
  }
  ~TestSocket() {
    if (fd >= 0) ::close(fd);
  }
  TestSocket(const TestSocket&) = delete;
  TestSocket& operator=(const TestSocket&) = delete;

  /// The sockaddr of `address`:`port`.
  static sockaddr_in Endpoint(Ipv4Address address, uint16_t port) {
    sockaddr_in endpoint{};
    endpoint.sin_family = AF_INET;
    endpoint.sin_port = htons(port);
    endpoint.sin_addr.s_addr = ToNetworkOrder(address);
    return endpoint;
  }

  /// Whether the socket holds its port.
  bool Bound() const { return bound; }

  /// The local port, in host order.
  uint16_t Port() const {
    sockaddr_in local{};
    socklen_t size = sizeof local;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &size);
    return ntohs(local.sin_port);
  }

  /// Sends `bytes` to `to`:`port`; true when all of them were taken.
  bool SendTo(uint16_t port, const std::vector<uint8_t>& bytes, Ipv4Address to = kLoopback) {
    const sockaddr_in remote = Endpoint(to, port);
    return ::sendto(fd, bytes.data(), bytes.size(), 0, reinterpret_cast<const sockaddr*>(&remote),
                    sizeof remote) == static_cast<ssize_t>(bytes.size());
  }

  /// One datagram and where it came from; false after the timeout.
  bool Receive(std::vector<uint8_t>& bytes, sockaddr_in& from) {
    bytes.assign(kLargestPayload + 1, 0);
    socklen_t size = sizeof from;
    const ssize_t length =
        ::recvfrom(fd, bytes.data(), bytes.size(), 0, reinterpret_cast<sockaddr*>(&from), &size);
    if (length < 0) return false;
    bytes.resize(static_cast<size_t>(length));
    return true;
  }

 private:
  int fd;
  bool bound = false;
};

/// The receive buffer the kernel grants for the request of `options`, for sizing bursts.
int GrantedReceiveBuffer(const CUdpProt::Options& options) {
  const int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
  int granted = 0;
  socklen_t size = sizeof granted;
  ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &options.receiveBufferBytes,
               sizeof options.receiveBufferBytes);
  ::getsockopt(fd, SOL_SOCKET, SO_RCVBUF, &granted, &size);
  ::close(fd);
  return granted;
}

/// Registers `receiver` on a port that was free a moment ago; another test process may take it in
/// between, so a few ports are tried.
uint16_t RegisterOnFreePort(CUdpProt& udp, IUdpReceiver& receiver) {
  for (int attempt = 0; attempt < 20; ++attempt) {
    uint16_t port = 0;
    {
      TestSocket probe(MakeIpv4Address(127, 0, 0, 1));
      port = probe.Port();
    }
    if (udp.RegisterReceiver(port, &receiver) == S_OK) return port;
  }
  ADD_FAILURE() << "no free port: " << udp.LastError();
  return 0;
}

/// Polls until `done` holds, a bounded number of times.
template <typename Done>
bool PollUntil(CUdpProt& udp, Done done) {
  for (int attempt = 0; attempt < 2000; ++attempt) {
    EXPECT_EQ(udp.PollReceived(), S_OK);
    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return done();
}

/// `size` bytes that differ from datagram to datagram, `number` first.
std::vector<uint8_t> Numbered(uint32_t number, size_t size) {
  std::vector<uint8_t> bytes(size);
  for (size_t i = 0; i < size; ++i) bytes[i] = static_cast<uint8_t>(number * 31 + i * 7);
  if (size >= 4) std::memcpy(bytes.data(), &number, 4);
  return bytes;
}

/// Whether a socket can bind 127.0.0.1:`port` now.
bool Free(uint16_t port) { return TestSocket(kLoopback, port).Bound(); }

/// Whether the polls receive themselves or hand over what a receive thread took: both must
/// deliver the same datagrams, counted alike.
enum class ReceivePath { kOwnCalls, kReceiveThread };

class UdpProtReceiveTest : public ::testing::TestWithParam<ReceivePath> {
 protected:
  void SetUp() override {
    if (GetParam() == ReceivePath::kReceiveThread) {
      ASSERT_EQ(thread.Start(nullptr), 0);
    }
  }

  /// `options` with the receive thread when the case asks for it.
  CUdpProt::Options Receiving(CUdpProt::Options options) {
    if (GetParam() == ReceivePath::kReceiveThread) options.receiveThread = &thread;
    return options;
  }

  // Before the objects of the test, which leave it as they close.
  CReceiveThread thread{CReceiveThread::Options{}};
};

INSTANTIATE_TEST_SUITE_P(Both, UdpProtReceiveTest,
                         ::testing::Values(ReceivePath::kOwnCalls, ReceivePath::kReceiveThread),
                         [](const ::testing::TestParamInfo<ReceivePath>& info) {
                           return info.param == ReceivePath::kOwnCalls ? "OwnCalls"
                                                                       : "ReceiveThread";
                         });

TEST_P(UdpProtReceiveTest, DeliversWithSenderAddressPortsAndBytes) {
  // Declared before the object, which releases them when it is destroyed.
  RecordingReceiver first;
  RecordingReceiver second;
  CUdpProt udp(Receiving({}));
  const uint16_t firstPort = RegisterOnFreePort(udp, first);
  const uint16_t secondPort = RegisterOnFreePort(udp, second);
  ASSERT_NE(firstPort, 0);
  ASSERT_NE(secondPort, 0);
  TestSocket sender;
  ASSERT_TRUE(sender.Bound());

  const std::vector<uint8_t> toFirst = {0x01, 0x02, 0x03, 0xFF};
  const std::vector<uint8_t> toSecond = {0xAB};
  ASSERT_TRUE(sender.SendTo(firstPort, toFirst));
  ASSERT_TRUE(sender.SendTo(secondPort, toSecond));
  ASSERT_TRUE(sender.SendTo(firstPort, {}));
  ASSERT_TRUE(
      PollUntil(udp, [&] { return first.datagrams.size() == 2 && !second.datagrams.empty(); }));

  ASSERT_EQ(first.datagrams.size(), 2u);
  ASSERT_EQ(second.datagrams.size(), 1u);
  EXPECT_EQ(first.datagrams[0].senderAddress, kLoopback);
  EXPECT_EQ(first.datagrams[0].senderPort, sender.Port());
  EXPECT_EQ(first.datagrams[0].localPort, firstPort);
  EXPECT_EQ(first.datagrams[0].bytes, toFirst);
  EXPECT_TRUE(first.datagrams[1].bytes.empty());
  EXPECT_EQ(second.datagrams[0].localPort, secondPort);
  EXPECT_EQ(second.datagrams[0].bytes, toSecond);
  EXPECT_EQ(udp.ReadStats().received, 3u);
  EXPECT_EQ(udp.ReadStats().refused, 0u);
  EXPECT_EQ(udp.ReadStats().receiveBufferDrops, 0u);
  // Nothing pending: a poll delivers nothing more.
  EXPECT_EQ(udp.PollReceived(), S_OK);
  EXPECT_EQ(first.datagrams.size() + second.datagrams.size(), 3u);
}

TEST_P(UdpProtReceiveTest, BurstsArriveCompleteAndInOrder) {
  const CUdpProt::Options options;
  const int granted = GrantedReceiveBuffer(options);
  const struct {
    const char* name;
    uint32_t count;
    size_t size;
    // What one queued datagram costs of the receive buffer, with room to spare.
    int cost;
  } cases[] = {
      {"small", 500, 16, 1024},
      {"full size", 40, kLargestPayload, 80 * 1024},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RecordingReceiver receiver;
    CUdpProt udp(Receiving(options));
    const uint16_t port = RegisterOnFreePort(udp, receiver);
    ASSERT_NE(port, 0);
    TestSocket sender;
    // Sent in as few bursts as the granted buffer holds without the kernel dropping any.
    const uint32_t burst =
        std::clamp<uint32_t>(static_cast<uint32_t>(granted / c.cost), 1, c.count);
    for (uint32_t start = 0; start < c.count; start += burst) {
      const uint32_t end = std::min(c.count, start + burst);
      for (uint32_t n = start; n < end; ++n) ASSERT_TRUE(sender.SendTo(port, Numbered(n, c.size)));
      ASSERT_TRUE(PollUntil(udp, [&] { return receiver.datagrams.size() >= end; }));
    }
    ASSERT_EQ(receiver.datagrams.size(), c.count);
    for (uint32_t n = 0; n < c.count; ++n) {
      ASSERT_EQ(receiver.datagrams[n].bytes, Numbered(n, c.size)) << "datagram " << n;
    }
    EXPECT_EQ(udp.ReadStats().received, c.count);
  }
}

TEST_P(UdpProtReceiveTest, AFloodIsTakenInBoundedPolls) {
  const CUdpProt::Options options;
  constexpr uint32_t kCount = CUdpProt::kMaxDatagramsPerPoll + 100;
  if (GrantedReceiveBuffer(options) < static_cast<int>(kCount * 1024)) {
    GTEST_SKIP() << "net.core.rmem_max too small to queue the flood";
  }
  RecordingReceiver receiver;
  CUdpProt udp(Receiving(options));
  const uint16_t port = RegisterOnFreePort(udp, receiver);
  ASSERT_NE(port, 0);
  TestSocket sender;
  for (uint32_t n = 0; n < kCount; ++n) ASSERT_TRUE(sender.SendTo(port, Numbered(n, 8)));

  ASSERT_EQ(udp.PollReceived(), S_OK);
  if (GetParam() == ReceivePath::kOwnCalls) {
    EXPECT_EQ(receiver.datagrams.size(), CUdpProt::kMaxDatagramsPerPoll);
  } else {
    // The thread's inbox holds fewer than the flood: the rest waits in the socket, none lost.
    EXPECT_LE(receiver.datagrams.size(), CUdpProt::kMaxDatagramsPerPoll);
  }
  ASSERT_TRUE(PollUntil(udp, [&] { return receiver.datagrams.size() >= kCount; }));
  EXPECT_EQ(udp.ReadStats().receiveBufferDrops, 0u);
  ASSERT_EQ(receiver.datagrams.size(), kCount);
  for (uint32_t n = 0; n < kCount; ++n) {
    ASSERT_EQ(receiver.datagrams[n].bytes, Numbered(n, 8)) << "datagram " << n;
  }
}

TEST_P(UdpProtReceiveTest, AllowListDecidesBySenderAddress) {
  const struct {
    const char* name;
    std::vector<Ipv4Address> allowFrom;
    bool firstDelivered;
    bool secondDelivered;
  } cases[] = {
      {"every sender", {}, true, true},
      {"only 127.0.0.1", {kLoopback}, true, false},
      {"only 127.0.0.2", {kLoopbackTwo}, false, true},
      {"both", {kLoopbackTwo, kLoopback}, true, true},
      {"neither",
       {MakeIpv4Address(127, 0, 0, 3), MakeIpv4Address(1, 0, 0, 127),
        MakeIpv4Address(2, 0, 0, 127)},
       false,
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    CUdpProt::Options options;
    for (Ipv4Address address : c.allowFrom)
      options.allowFrom.push_back(CIpAddress::FromIpv4(address));
    RecordingReceiver receiver;
    CUdpProt udp(Receiving(options));
    const uint16_t port = RegisterOnFreePort(udp, receiver);
    ASSERT_NE(port, 0);
    TestSocket fromFirst(kLoopback);
    TestSocket fromSecond(kLoopbackTwo);
    ASSERT_TRUE(fromFirst.Bound());
    ASSERT_TRUE(fromSecond.Bound());
    ASSERT_TRUE(fromFirst.SendTo(port, {1}));
    ASSERT_TRUE(fromSecond.SendTo(port, {2}));
    ASSERT_TRUE(PollUntil(udp, [&] {
      const CUdpProt::Stats stats = udp.ReadStats();
      return stats.received + stats.refused == 2;
    }));

    std::vector<RecordingReceiver::Datagram> expected;
    if (c.firstDelivered) expected.push_back({kLoopback, fromFirst.Port(), port, {1}});
    if (c.secondDelivered) expected.push_back({kLoopbackTwo, fromSecond.Port(), port, {2}});
    ASSERT_EQ(receiver.datagrams.size(), expected.size());
    for (size_t i = 0; i < expected.size(); ++i) {
      EXPECT_EQ(receiver.datagrams[i].senderAddress, expected[i].senderAddress);
      EXPECT_EQ(receiver.datagrams[i].senderPort, expected[i].senderPort);
      EXPECT_EQ(receiver.datagrams[i].bytes, expected[i].bytes);
    }
    // Refused apart from what was handed over, and not mistaken for anything else.
    const CUdpProt::Stats stats = udp.ReadStats();
    EXPECT_EQ(stats.received, expected.size());
    EXPECT_EQ(stats.refused, 2 - expected.size());
    EXPECT_EQ(stats.truncated, 0u);
    EXPECT_EQ(stats.receiveBufferDrops, 0u);
  }
}

/// Polls `udp` once for `receiver`, which starts its poll's work afresh.
HRESULT PollFor(CUdpProt& udp, testing::DeferringReceiver& receiver) {
  receiver.StartPoll();
  return udp.PollReceived();
}

// A receiver that has done its poll's work answers S_FALSE: the datagram stays with the port and
// comes first at the next poll. First every poll puts the first datagram off, while the rest
// arrive behind it (on the own-call path, a batch of them out of the kernel already); then it
// takes `perPoll` a poll. Every 3rd datagram of some cases comes from a sender not allowed.
TEST_P(UdpProtReceiveTest, APutOffDatagramComesFirstAtTheNextPollAndNoneIsLostOrRepeated) {
  const struct {
    const char* name;
    uint32_t perPoll;
    uint32_t count;
    bool refusedAmongThem;
  } cases[] = {
      {"one a poll", 1, 20, false},
      // One batch of the own calls holds 16: the rest kept is 1, then the whole batch.
      {"the last of a batch put off", 15, 40, false},
      {"the first of a fresh batch put off", 16, 40, false},
      {"more than a batch a poll", 17, 40, false},
      {"senders not allowed among them", 2, 30, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    CCycleProfile profile;
    CUdpProt::Options options;
    options.profile = &profile;
    options.allowFrom = {CIpAddress::FromIpv4(kLoopback)};
    testing::DeferringReceiver receiver(0);
    CUdpProt udp(Receiving(options));
    // The module puts datagrams off only to a host that says it keeps them.
    void* keeping = nullptr;
    ASSERT_EQ(udp.QueryInterface(kIidUdpProtKeepsPutOff, &keeping), S_OK);
    udp.Release();
    const uint16_t port = RegisterOnFreePort(udp, receiver);
    ASSERT_NE(port, 0);
    TestSocket allowed(kLoopback);
    TestSocket notAllowed(kLoopbackTwo);
    ASSERT_TRUE(notAllowed.Bound());
    std::vector<std::vector<uint8_t>> expected;
    uint64_t refused = 0;
    for (uint32_t n = 0; n < c.count; ++n) {
      const bool refuse = c.refusedAmongThem && n % 3 == 2;
      ASSERT_TRUE((refuse ? notAllowed : allowed).SendTo(port, Numbered(n, 8)));
      if (refuse) {
        ++refused;
      } else {
        expected.push_back(Numbered(n, 8));
      }
    }

    for (int attempt = 0; attempt < 2000 && receiver.putOff == 0; ++attempt) {
      ASSERT_EQ(PollFor(udp, receiver), S_OK);
      if (receiver.putOff == 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    ASSERT_EQ(receiver.putOff, 1u);
    const uint64_t receiveCalls = profile.Read().calls[CCycleProfile::kReceiveCall];
    for (int poll = 0; poll < 3; ++poll) ASSERT_EQ(PollFor(udp, receiver), S_OK);
    EXPECT_EQ(receiver.putOff, 4u) << "the same one, handed first every time";
    EXPECT_EQ(profile.Read().calls[CCycleProfile::kReceiveCall], receiveCalls)
        << "no receive call while a received datagram waits";

    receiver.perPoll = c.perPoll;
    uint64_t polls = 0;
    const auto done = [&] {
      return receiver.taken.size() == expected.size() && udp.ReadStats().refused == refused;
    };
    for (int attempt = 0; attempt < 2000 && !done(); ++attempt) {
      const size_t before = receiver.taken.size();
      ASSERT_EQ(PollFor(udp, receiver), S_OK);
      ++polls;
      if (receiver.taken.size() == before) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      }
    }
    ASSERT_EQ(PollFor(udp, receiver), S_OK);
    ASSERT_EQ(receiver.taken.size(), expected.size());
    for (size_t i = 0; i < expected.size(); ++i) {
      ASSERT_EQ(receiver.taken[i].bytes, expected[i]) << "datagram " << i;
    }
    EXPECT_EQ(receiver.handedAfterPutOff, 0u);
    EXPECT_EQ(receiver.owedNotFirst, 0u);
    EXPECT_FALSE(receiver.owed.has_value());
    const CUdpProt::Stats stats = udp.ReadStats();
    EXPECT_EQ(stats.received, expected.size());
    EXPECT_EQ(stats.deferred, receiver.putOff);
    EXPECT_EQ(stats.refused, refused) << "refused once, never put off";
    EXPECT_EQ(stats.truncated, 0u);
    if (GetParam() == ReceivePath::kOwnCalls) {
      // Everything was waiting when the receiver opened: each poll takes `perPoll` and puts the
      // next off, but the last.
      const uint64_t needed = (expected.size() + c.perPoll - 1) / c.perPoll;
      EXPECT_EQ(polls, needed);
      EXPECT_EQ(receiver.putOff, 4 + needed - 1);
    }
  }
}

TEST(UdpProtTest, SendsFromTheRegisteredPortAndAddress) {
  const struct {
    const char* name;
    Ipv4Address bindAddress;
    size_t size;
  } cases[] = {
      {"127.0.0.1, a few bytes", kLoopback, 5},
      {"127.0.0.2, a few bytes", kLoopbackTwo, 5},
      {"empty", kLoopback, 0},
      {"full size", kLoopback, kLargestPayload},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    CUdpProt::Options options;
    options.bindAddress = CIpAddress::FromIpv4(c.bindAddress);
    RecordingReceiver receiver;
    CUdpProt udp(options);
    const uint16_t port = RegisterOnFreePort(udp, receiver);
    ASSERT_NE(port, 0);
    TestSocket peer;
    const std::vector<uint8_t> payload = Numbered(7, c.size);

    EXPECT_EQ(udp.SendDatagram(kLoopback, peer.Port(), port, static_cast<uint32_t>(payload.size()),
                               c.size == 0 ? nullptr : payload.data(), 1, 0),
              S_OK);
    std::vector<uint8_t> bytes;
    sockaddr_in from{};
    ASSERT_TRUE(peer.Receive(bytes, from));
    EXPECT_EQ(bytes, payload);
    EXPECT_EQ(ntohs(from.sin_port), port);
    EXPECT_EQ(FromNetworkOrder(from.sin_addr.s_addr), c.bindAddress);
    EXPECT_EQ(udp.ReadStats().sent, 1u);
    EXPECT_EQ(udp.ReadStats().sendFailures, 0u);
  }
}

TEST(UdpProtTest, SendFailuresAreReportedAndCounted) {
  RecordingReceiver receiver;
  CUdpProt udp({});
  const uint16_t port = RegisterOnFreePort(udp, receiver);
  ASSERT_NE(port, 0);
  TestSocket peer;
  const std::vector<uint8_t> tooLarge(kLargestPayload + 1, 0x5A);
  const uint8_t few[4] = {1, 2, 3, 4};
  const struct {
    const char* name;
    uint16_t localPort;
    uint32_t length;
    const void* data;
    HRESULT expected;
  } cases[] = {
      {"unregistered local port", static_cast<uint16_t>(port + 1), 4, few, E_FAIL},
      {"local port 0", 0, 4, few, E_FAIL},
      {"larger than an IPv4 payload", port, static_cast<uint32_t>(tooLarge.size()), tooLarge.data(),
       E_FAIL},
      {"no data", port, 4, nullptr, E_POINTER},
  };
  uint64_t failures = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(udp.SendDatagram(kLoopback, peer.Port(), c.localPort, c.length, c.data, 1, 0),
              c.expected);
    EXPECT_EQ(udp.ReadStats().sendFailures, ++failures);
  }
  EXPECT_EQ(udp.ReadStats().sent, 0u);
}

/// The descriptor of this process's UDP socket bound to `port`, or -1.
int SocketOn(uint16_t port) {
  for (int fd = 0; fd < 1024; ++fd) {
    sockaddr_storage local{};
    socklen_t size = sizeof local;
    int type = 0;
    socklen_t typeSize = sizeof type;
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &size) != 0 ||
        ::getsockopt(fd, SOL_SOCKET, SO_TYPE, &type, &typeSize) != 0 || type != SOCK_DGRAM) {
      continue;
    }
    const uint16_t bound = local.ss_family == AF_INET6
                               ? ntohs(reinterpret_cast<sockaddr_in6&>(local).sin6_port)
                               : ntohs(reinterpret_cast<sockaddr_in&>(local).sin_port);
    if (bound == port) return fd;
  }
  return -1;
}

TEST(UdpProtTest, SocketsAskTheKernelForItsDropCount) {
  RecordingReceiver receiver;
  CUdpProt udp({});
  const uint16_t port = RegisterOnFreePort(udp, receiver);
  ASSERT_NE(port, 0);
  const int fd = SocketOn(port);
  ASSERT_GE(fd, 0);
  int on = 0;
  socklen_t size = sizeof on;
  ASSERT_EQ(::getsockopt(fd, SOL_SOCKET, SO_RXQ_OVFL, &on, &size), 0) << std::strerror(errno);
  EXPECT_EQ(on, 1);
}

// A receive buffer too small for the burst: what the kernel drops is counted once a datagram
// arrives after the drops, and with what was handed over it adds up to what was sent.
TEST(UdpProtTest, DatagramsDroppedForAFullReceiveBufferAreCounted) {
  CUdpProt::Options options;
  options.receiveBufferBytes = 1;  // the kernel's minimum: a datagram or two of these
  RecordingReceiver receiver;
  CUdpProt udp(options);
  const uint16_t port = RegisterOnFreePort(udp, receiver);
  ASSERT_NE(port, 0);
  TestSocket sender;
  constexpr uint32_t kBurst = 200;
  for (uint32_t n = 0; n < kBurst; ++n) ASSERT_TRUE(sender.SendTo(port, Numbered(n, 1000)));
  ASSERT_EQ(udp.PollReceived(), S_OK);
  const uint64_t queued = receiver.datagrams.size();
  EXPECT_GE(queued, 1u);
  EXPECT_LT(queued, kBurst) << "the buffer took the whole burst; nothing to count";
  EXPECT_EQ(udp.ReadStats().receiveBufferDrops, 0u)
      << "the queued datagrams came before the drops and carry none";

  const std::vector<uint8_t> marker = Numbered(kBurst, 8);
  ASSERT_TRUE(sender.SendTo(port, marker));
  ASSERT_TRUE(PollUntil(udp, [&] { return receiver.datagrams.back().bytes == marker; }));
  const CUdpProt::Stats stats = udp.ReadStats();
  EXPECT_GT(stats.receiveBufferDrops, 0u);
  EXPECT_EQ(stats.received + stats.receiveBufferDrops, kBurst + 1u);
  EXPECT_EQ(stats.refused, 0u);
  if (const std::optional<uint64_t> kernel = testing::KernelDrops(port)) {
    EXPECT_EQ(stats.receiveBufferDrops, *kernel);
  }

  // Counted once: later datagrams carry the same total.
  const std::vector<uint8_t> second = Numbered(kBurst + 1, 8);
  ASSERT_TRUE(sender.SendTo(port, second));
  ASSERT_TRUE(PollUntil(udp, [&] { return receiver.datagrams.back().bytes == second; }));
  EXPECT_EQ(udp.ReadStats().receiveBufferDrops, stats.receiveBufferDrops);
}

/// Options whose sockets bind `address` ("::", "::1").
CUdpProt::Options BoundTo(const char* address) {
  std::vector<CIpAddress> addresses;
  std::string error;
  EXPECT_TRUE(net::ParseAddress(address, addresses, error)) << error;
  CUdpProt::Options options;
  if (!addresses.empty()) options.bindAddress = addresses.front();
  return options;
}

// The receiver's interface has room for an IPv4 sender only.
TEST_P(UdpProtReceiveTest, Ipv6SocketsHandOverIpv4FormsOfTheirSenders) {
  const struct {
    const char* name;
    const char* bind;
    const char* sender;
    Ipv4Address delivered;
  } cases[] = {
      {"dual stack, IPv4 sender", "::", "127.0.0.1", kLoopback},
      {"dual stack, IPv6 sender", "::", "::1", 0},
      {"IPv6 only, IPv6 sender", "::1", "::1", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RecordingReceiver receiver;
    CUdpProt udp(Receiving(BoundTo(c.bind)));
    const uint16_t port = RegisterOnFreePort(udp, receiver);
    ASSERT_NE(port, 0);
    testing::TestSocket sender(c.sender);
    sender.SendTo(port, {9});
    ASSERT_TRUE(PollUntil(udp, [&] { return !receiver.datagrams.empty(); }));
    EXPECT_EQ(receiver.datagrams[0].senderAddress, c.delivered);
    EXPECT_EQ(receiver.datagrams[0].senderPort, sender.port);
    EXPECT_EQ(receiver.datagrams[0].bytes, std::vector<uint8_t>{9});
  }
}

TEST(UdpProtTest, Ipv6SocketsReachIpv4DestinationsOnlyInDualStack) {
  for (const char* bind : {"::", "::1"}) {
    SCOPED_TRACE(bind);
    RecordingReceiver receiver;
    CUdpProt udp(BoundTo(bind));
    const uint16_t port = RegisterOnFreePort(udp, receiver);
    ASSERT_NE(port, 0);
    TestSocket peer;
    const bool dualStack = std::string(bind) == "::";
    EXPECT_EQ(udp.SendDatagram(kLoopback, peer.Port(), port, 3, "abc", 1, 0),
              dualStack ? S_OK : E_FAIL);
    EXPECT_EQ(udp.ReadStats().sendFailures, dualStack ? 0u : 1u);
    if (!dualStack) continue;
    std::vector<uint8_t> bytes;
    sockaddr_in from{};
    ASSERT_TRUE(peer.Receive(bytes, from));
    EXPECT_EQ(bytes, (std::vector<uint8_t>{'a', 'b', 'c'}));
    EXPECT_EQ(ntohs(from.sin_port), port);
  }
}

TEST(UdpProtTest, RegistrationFailuresTakeNoReference) {
  RecordingReceiver receiver;
  CUdpProt udp({});
  TestSocket holder;
  ASSERT_TRUE(holder.Bound());
  const uint16_t held = holder.Port();

  EXPECT_EQ(udp.RegisterReceiver(held, &receiver), E_FAIL);
  EXPECT_EQ(udp.LastError(), "port " + std::to_string(held) + " is already in use");
  EXPECT_EQ(udp.RegisterReceiver(0, &receiver), kInvalidParameter);
  EXPECT_NE(udp.LastError().find("port 0"), std::string::npos);
  EXPECT_EQ(udp.RegisterReceiver(held, nullptr), E_POINTER);
  EXPECT_EQ(receiver.references, 0);

  const uint16_t port = RegisterOnFreePort(udp, receiver);
  ASSERT_NE(port, 0);
  EXPECT_EQ(receiver.references, 1);
  RecordingReceiver other;
  EXPECT_EQ(udp.RegisterReceiver(port, &other), kInvalidState);
  EXPECT_EQ(udp.RegisterReceiver(port, &receiver), kInvalidState);
  EXPECT_EQ(receiver.references, 1);
  EXPECT_EQ(other.references, 0);
  EXPECT_EQ(udp.UnregisterReceiver(held), kInvalidState);
  EXPECT_EQ(udp.UnregisterReceiver(0), kInvalidState);
  EXPECT_EQ(udp.UnregisterReceiver(port), S_OK);
  EXPECT_EQ(udp.UnregisterReceiver(port), kInvalidState);
  EXPECT_EQ(receiver.references, 0);
}

TEST_P(UdpProtReceiveTest, UnregisterAndDestructionCloseTheSocketAndRelease) {
  RecordingReceiver receiver;
  uint16_t kept = 0;
  {
    CUdpProt udp(Receiving({}));
    const uint16_t port = RegisterOnFreePort(udp, receiver);
    ASSERT_NE(port, 0);
    EXPECT_FALSE(Free(port));
    ASSERT_EQ(udp.UnregisterReceiver(port), S_OK);
    EXPECT_EQ(receiver.references, 0);
    EXPECT_TRUE(Free(port));
    // The same port again, now that it is closed.
    ASSERT_EQ(udp.RegisterReceiver(port, &receiver), S_OK);
    kept = RegisterOnFreePort(udp, receiver);
    ASSERT_NE(kept, 0);
    EXPECT_EQ(receiver.references, 2);
  }
  EXPECT_EQ(receiver.references, 0);
  EXPECT_TRUE(Free(kept));
}

// The links of one task's modules sharing one readiness check, polled in rounds as the task's
// cycles poll them; each receiver notes whether its own link's poll handed it the datagram.
class SharedCheck {
 public:
  explicit SharedCheck(size_t count) {
    CUdpProt::Options options;
    options.profile = &profile;
    options.readiness = &readiness;
    EXPECT_EQ(readiness.Open(), 0);
    for (size_t i = 0; i < count; ++i) {
      links.push_back(std::make_unique<Link>(options, *this));
      ports.push_back(RegisterOnFreePort(links.back()->udp, links.back()->receiver));
    }
  }

  // Polls every link once, in order.
  void PollRound() {
    for (auto& link : links) {
      polling = &link->udp;
      EXPECT_EQ(link->udp.PollReceived(), S_OK);
      polling = nullptr;
    }
  }
  // Rounds until `done` holds, a bounded number of them.
  template <typename Done>
  bool PollRoundsUntil(Done done) {
    for (int round = 0; round < 2000 && !done(); ++round) {
      PollRound();
      if (!done()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return done();
  }
  uint64_t Calls(CCycleProfile::Call call) const { return profile.Read().calls[call]; }
  // What link `i`'s receiver was handed, in order.
  const RecordingReceiver& ReceivedBy(size_t i) const;

  std::vector<uint16_t> ports;
  // Datagrams handed over outside their own link's poll.
  int strays = 0;

 private:
  // Notes a datagram handed over by another link's poll, or outside any.
  class OwnPollReceiver final : public IUdpReceiver {
   public:
    OwnPollReceiver(SharedCheck& check, const CUdpProt& own) : check(check), own(own) {}
    uint32_t AddRef() override { return inner.AddRef(); }
    HRESULT QueryInterface(const InterfaceId& iid, void** out) override {
      return inner.QueryInterface(iid, out);
    }
    uint32_t Release() override { return inner.Release(); }
    HRESULT OnDatagram(Ipv4Address address, uint16_t senderPort, uint16_t localPort,
                       uint32_t length, const void* data) override {
      if (check.polling != &own) ++check.strays;
      return inner.OnDatagram(address, senderPort, localPort, length, data);
    }
    RecordingReceiver inner;

   private:
    SharedCheck& check;
    const CUdpProt& own;
  };
  struct Link {
    Link(const CUdpProt::Options& options, SharedCheck& check)
        : receiver(check, udp), udp(options) {}
    // Before the link, which releases it when destroyed.
    OwnPollReceiver receiver;
    CUdpProt udp;
  };

  CCycleProfile profile;
  // Before the links, which leave it as they close.
  CReceiveReadiness readiness{&profile};
  std::vector<std::unique_ptr<Link>> links;
  const CUdpProt* polling = nullptr;
};

const RecordingReceiver& SharedCheck::ReceivedBy(size_t i) const {
  return links[i]->receiver.inner;
}

TEST(UdpProtTest, WithASharedCheckOnlyAPortWithDataIsReceivedFromAndInItsOwnPoll) {
  SharedCheck check(3);
  for (int round = 0; round < 3; ++round) check.PollRound();
  EXPECT_EQ(check.Calls(CCycleProfile::kReceiveCall), 0u) << "no data, no receive call";
  EXPECT_EQ(check.Calls(CCycleProfile::kReadinessCall), 3u);

  TestSocket sender;
  const std::vector<uint8_t> bytes = {1, 2, 3};
  ASSERT_TRUE(sender.SendTo(check.ports[1], bytes));
  ASSERT_TRUE(check.PollRoundsUntil([&] { return !check.ReceivedBy(1).datagrams.empty(); }));
  EXPECT_EQ(check.ReceivedBy(1).datagrams.size(), 1u);
  EXPECT_EQ(check.ReceivedBy(1).datagrams[0].bytes, bytes);
  EXPECT_TRUE(check.ReceivedBy(0).datagrams.empty());
  EXPECT_TRUE(check.ReceivedBy(2).datagrams.empty());
  EXPECT_EQ(check.strays, 0);
  // One short batch takes the datagram; no call only to hear that the queue is empty.
  EXPECT_EQ(check.Calls(CCycleProfile::kReceiveCall), 1u);
}

TEST(UdpProtTest, WithASharedCheckInterleavedTrafficReachesEveryPortInOrder) {
  constexpr size_t kLinks = 16;
  constexpr uint32_t kDatagrams = 800;
  SharedCheck check(kLinks);
  TestSocket sender;
  const unsigned seed = std::random_device{}();
  SCOPED_TRACE(::testing::Message() << "seed " << seed);
  std::mt19937 random(seed);
  std::vector<uint32_t> sent(kLinks, 0);
  for (uint32_t n = 0; n < kDatagrams; ++n) {
    const size_t to = random() % kLinks;
    // Each numbered by its port's own count, so that order is checked per port.
    ASSERT_TRUE(sender.SendTo(check.ports[to], Numbered(sent[to]++, 8 + to)));
    if (random() % 8 == 0) check.PollRound();
  }
  ASSERT_TRUE(check.PollRoundsUntil([&] {
    size_t received = 0;
    for (size_t i = 0; i < kLinks; ++i) received += check.ReceivedBy(i).datagrams.size();
    return received == kDatagrams;
  }));
  for (size_t i = 0; i < kLinks; ++i) {
    SCOPED_TRACE(::testing::Message() << "link " << i);
    const auto& datagrams = check.ReceivedBy(i).datagrams;
    ASSERT_EQ(datagrams.size(), sent[i]);
    for (uint32_t n = 0; n < sent[i]; ++n) {
      ASSERT_EQ(datagrams[n].localPort, check.ports[i]);
      ASSERT_EQ(datagrams[n].bytes, Numbered(n, 8 + i)) << "datagram " << n;
    }
  }
  EXPECT_EQ(check.strays, 0);
}

// The readiness check sees the socket, not what a poll took out of it: a batch whose rest was put
// off must still be handed over once the socket is empty.
TEST(UdpProtTest, WithASharedCheckAPutOffBatchIsHandedWithoutDataWaitingAndWithoutAReceive) {
  CCycleProfile profile;
  CReceiveReadiness readiness{&profile};
  ASSERT_EQ(readiness.Open(), 0);
  CUdpProt::Options options;
  options.profile = &profile;
  options.readiness = &readiness;
  testing::DeferringReceiver deferring(3);
  RecordingReceiver other;
  CUdpProt first(options);
  CUdpProt second(options);
  const uint16_t port = RegisterOnFreePort(first, deferring);
  ASSERT_NE(port, 0);
  ASSERT_NE(RegisterOnFreePort(second, other), 0);
  TestSocket sender;
  constexpr uint32_t kCount = 10;  // one batch
  for (uint32_t n = 0; n < kCount; ++n) ASSERT_TRUE(sender.SendTo(port, Numbered(n, 8)));

  for (int round = 0; round < 2000 && deferring.taken.size() < kCount; ++round) {
    ASSERT_EQ(PollFor(first, deferring), S_OK);
    ASSERT_EQ(second.PollReceived(), S_OK);
    if (deferring.taken.empty()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  ASSERT_EQ(deferring.taken.size(), kCount);
  for (uint32_t n = 0; n < kCount; ++n) {
    EXPECT_EQ(deferring.taken[n].bytes, Numbered(n, 8)) << "datagram " << n;
  }
  EXPECT_EQ(deferring.putOff, 3u);
  EXPECT_EQ(first.ReadStats().deferred, 3u);
  EXPECT_EQ(deferring.owedNotFirst, 0u);
  // One batch took all ten; its rest was handed from where it was kept.
  EXPECT_EQ(profile.Read().calls[CCycleProfile::kReceiveCall], 1u);
  EXPECT_TRUE(other.datagrams.empty());
}

TEST(UdpProtTest, QueryInterfaceAnswersBothInterfacesWithAReference) {
  CUdpProt udp({});
  for (const InterfaceId& iid : {kIidObjectBase, kIidUdpProt}) {
    void* out = nullptr;
    ASSERT_EQ(udp.QueryInterface(iid, &out), S_OK);
    EXPECT_EQ(udp.References(), 1);
    IObjectBase* base =
        iid == kIidUdpProt ? static_cast<IUdpProt*>(out) : static_cast<IObjectBase*>(out);
    EXPECT_EQ(base, static_cast<IObjectBase*>(&udp));
    EXPECT_EQ(base->Release(), 0u);
  }
  void* out = &udp;
  EXPECT_EQ(udp.QueryInterface(kIidUdpReceiver, &out), kQueryInterfaceFailed);
  EXPECT_EQ(out, nullptr);
  EXPECT_EQ(udp.QueryInterface(kIidUdpProt, nullptr), E_POINTER);
  EXPECT_EQ(udp.References(), 0);
}

}  // namespace
}  // namespace velmorant::runtime
