#include "runtime/realtime/ReceiveThread.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "net/UdpSocket.h"

namespace velmorant::runtime {
namespace {

const net::CIpAddress kLoopback = net::CIpAddress::FromIpv4(MakeIpv4Address(127, 0, 0, 1));

struct Received {
  net::Endpoint sender;
  std::vector<uint8_t> bytes;
  bool truncated;
};

// Ports bound on loopback, a sender, and a thread receiving for them; the sockets are declared
// first so that they outlive the thread's membership.
class ReceiveThreadTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_EQ(sender.Bind({kLoopback, 0}, {}), 0); }
  void TearDown() override {
    for (size_t i = 0; i < sockets.size(); ++i) thread->Leave(inboxes[i], *sockets[i]);
  }

  void StartThread(const CReceiveThread::Options& options) {
    thread = std::make_unique<CReceiveThread>(options);
    ASSERT_EQ(thread->Start(nullptr), 0);
  }

  // A port bound now and joined; its index.
  size_t AddPort() {
    auto socket = std::make_unique<net::CUdpSocket>();
    net::CUdpSocket::Options options;
    options.nonBlocking = true;
    options.receiveBufferBytes = 4 * 1024 * 1024;
    options.countDrops = true;
    EXPECT_EQ(socket->Bind({kLoopback, 0}, options), 0);
    sockets.push_back(std::move(socket));
    inboxes.push_back(thread->Join(*sockets.back()));
    EXPECT_NE(inboxes.back(), nullptr);
    return sockets.size() - 1;
  }

  void SendTo(size_t i, uint32_t number, size_t length) {
    std::vector<uint8_t> bytes(length, static_cast<uint8_t>(number));
    if (length >= 4) std::memcpy(bytes.data(), &number, 4);
    ASSERT_EQ(sender.SendTo(sockets[i]->LocalEndpoint(), bytes.data(), bytes.size()), 0);
  }

  // Pops what inbox `i` holds into `into` until it holds `count`, for up to five seconds, taking
  // at most `perRound` a millisecond.
  bool Collect(size_t i, std::vector<Received>& into, size_t count, size_t perRound = 1000) {
    for (int round = 0; round < 5000 && into.size() < count; ++round) {
      DatagramInfo info;
      const uint8_t* data = nullptr;
      for (size_t n = 0; n < perRound && inboxes[i]->ring.Front(info, data); ++n) {
        into.push_back(
            {info.sender, std::vector<uint8_t>(data, data + info.length), info.truncated});
        EXPECT_FALSE(info.hasDropCount && info.dropCount != 0) << "the kernel dropped some";
        inboxes[i]->ring.Pop();
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return into.size() == count;
  }

  static uint32_t Number(const Received& r) {
    uint32_t number = 0;
    std::memcpy(&number, r.bytes.data(), 4);
    return number;
  }

  net::CUdpSocket sender;
  std::vector<std::unique_ptr<net::CUdpSocket>> sockets;
  std::vector<PortInbox*> inboxes;
  std::unique_ptr<CReceiveThread> thread;
};

TEST_F(ReceiveThreadTest, EachPortsDatagramsReachItsInboxInOrderWithTheirSender) {
  StartThread({});
  for (int i = 0; i < 3; ++i) AddPort();
  constexpr uint32_t kEach = 50;
  for (uint32_t n = 0; n < kEach; ++n) {
    for (size_t i = 0; i < 3; ++i) SendTo(i, n, 8 + 100 * i);
  }
  for (size_t i = 0; i < 3; ++i) {
    SCOPED_TRACE(i);
    std::vector<Received> got;
    ASSERT_TRUE(Collect(i, got, kEach));
    for (uint32_t n = 0; n < kEach; ++n) {
      EXPECT_EQ(Number(got[n]), n);
      EXPECT_EQ(got[n].bytes.size(), 8 + 100 * i);
      EXPECT_EQ(got[n].sender.port, sender.LocalEndpoint().port);
      EXPECT_FALSE(got[n].truncated);
    }
  }
}

// An inbox of three datagrams against a burst of hundreds, emptied slowly: the rest waits in the
// socket and comes on as room is made.
TEST_F(ReceiveThreadTest, AFullInboxLosesNothingAndResumes) {
  CReceiveThread::Options options;
  options.maxDatagramBytes = 1024;
  options.inboxBytes = 4 * (1024 + 64);
  StartThread(options);
  AddPort();
  constexpr uint32_t kBurst = 300;
  for (uint32_t n = 0; n < kBurst; ++n) SendTo(0, n, 1000);
  std::vector<Received> got;
  ASSERT_TRUE(Collect(0, got, kBurst, 2));
  for (uint32_t n = 0; n < kBurst; ++n) ASSERT_EQ(Number(got[n]), n);
}

TEST_F(ReceiveThreadTest, ALongerDatagramArrivesTruncatedToTheLargestTakenWhole) {
  CReceiveThread::Options options;
  options.maxDatagramBytes = 100;
  StartThread(options);
  AddPort();
  SendTo(0, 1, 300);
  SendTo(0, 2, 100);
  std::vector<Received> got;
  ASSERT_TRUE(Collect(0, got, 2));
  EXPECT_TRUE(got[0].truncated);
  EXPECT_EQ(got[0].bytes.size(), 100u);
  EXPECT_FALSE(got[1].truncated);
  EXPECT_EQ(Number(got[1]), 2u);
}

// A port that leaves while the thread runs takes nothing more; the next port to join gets an
// empty inbox, whatever its predecessor left in it.
TEST_F(ReceiveThreadTest, APortLeavesWhileRunningAndTheNextJoinsEmpty) {
  StartThread({});
  AddPort();
  SendTo(0, 1, 8);
  std::vector<Received> none;
  // Not popped: it stays in the inbox when the port leaves.
  for (int i = 0; i < 5000 && inboxes[0]->ring.UsedBytes() == 0; ++i) {
    std::this_thread::sleep_for(std::chrono::microseconds(200));
  }
  ASSERT_NE(inboxes[0]->ring.UsedBytes(), 0u);
  thread->Leave(inboxes[0], *sockets[0]);
  const uint32_t left = inboxes[0]->ring.UsedBytes();
  SendTo(0, 2, 8);
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_EQ(inboxes[0]->ring.UsedBytes(), left) << "received for a port that left";
  inboxes[0] = nullptr;

  const size_t next = AddPort();
  EXPECT_EQ(inboxes[next]->ring.UsedBytes(), 0u);
  SendTo(next, 3, 8);
  std::vector<Received> got;
  ASSERT_TRUE(Collect(next, got, 1));
  EXPECT_EQ(Number(got[0]), 3u);
}

TEST_F(ReceiveThreadTest, StopsAndStartsAgainWithItsPorts) {
  StartThread({});
  AddPort();
  thread->Stop();
  thread->Stop();
  SendTo(0, 1, 8);
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_EQ(inboxes[0]->ring.UsedBytes(), 0u) << "received while stopped";
  ASSERT_EQ(thread->Start(nullptr), 0);
  std::vector<Received> got;
  ASSERT_TRUE(Collect(0, got, 1));
  EXPECT_EQ(Number(got[0]), 1u);
}

// A refused placement is one warning, naming the thread, and the thread still receives.
TEST_F(ReceiveThreadTest, RefusedPlacementsWarnAndTheThreadRunsWithout) {
  const struct {
    const char* name;
    int rtPriority;
    int avoidCpu;
    std::vector<std::string> warnings;
  } cases[] = {
      {"priority out of range", 1000, -1, {"receive thread: real-time priority 1000 refused"}},
      // Nothing to keep off: no warning.
      {"no such CPU to avoid", 0, 100000, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    CReceiveThread::Options options;
    options.rtPriority = c.rtPriority;
    options.avoidCpu = c.avoidCpu;
    CReceiveThread receiving(options);
    std::vector<std::string> warnings;
    ASSERT_EQ(receiving.Start(&warnings), 0);
    ASSERT_EQ(warnings.size(), c.warnings.size());
    for (size_t i = 0; i < warnings.size(); ++i) {
      EXPECT_EQ(warnings[i].rfind(c.warnings[i], 0), 0u) << warnings[i];
    }
    net::CUdpSocket socket;
    net::CUdpSocket::Options socketOptions;
    socketOptions.nonBlocking = true;
    ASSERT_EQ(socket.Bind({kLoopback, 0}, socketOptions), 0);
    PortInbox* inbox = receiving.Join(socket);
    ASSERT_NE(inbox, nullptr);
    const uint8_t byte = 7;
    ASSERT_EQ(sender.SendTo(socket.LocalEndpoint(), &byte, 1), 0);
    for (int i = 0; i < 5000 && inbox->ring.UsedBytes() == 0; ++i) {
      std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    EXPECT_NE(inbox->ring.UsedBytes(), 0u) << "nothing received";
    receiving.Leave(inbox, socket);
  }
}

}  // namespace
}  // namespace velmorant::runtime
