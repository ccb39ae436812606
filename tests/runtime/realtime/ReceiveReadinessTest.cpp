/*
 * Tests a readiness check shared by several non-blocking UDP ports, using real loopback sockets.
 * The fixture opens the check before ports join, and the tests send datagrams and ask port by port
 * whether a receive is worth trying. A round's first question performs one check, whose result the
 * other ports then use; a port that asks again starts a new check. The profile's call counter
 * shows how many checks the answers cost, so the order of the questions matters in each test.
 */
#include "runtime/realtime/ReceiveReadiness.h"

#include <poll.h>

#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "net/UdpSocket.h"

namespace velmorant::runtime {
namespace {

const net::CIpAddress kLoopback = net::CIpAddress::FromIpv4(MakeIpv4Address(127, 0, 0, 1));

// Sockets of one task's ports, a sender, and the check they share; the sockets are declared first
// so that they outlive the check's membership.
class ReceiveReadinessTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(readiness.Open(), 0);
    ASSERT_EQ(sender.OpenFor(kLoopback, {}), 0);
  }
  void TearDown() override {
    // A slot may be kNoSlot here, as for a port that a test has already taken out.
    for (size_t i = 0; i < sockets.size(); ++i) readiness.Leave(slots[i], *sockets[i]);
  }

  // A port bound now, joined to the check when `join`; its index.
  size_t AddPort(bool join = true) {
    auto socket = std::make_unique<net::CUdpSocket>();
    net::CUdpSocket::Options options;
    options.nonBlocking = true;
    EXPECT_EQ(socket->Bind({kLoopback, 0}, options), 0);
    sockets.push_back(std::move(socket));
    slots.push_back(join ? readiness.Join(*sockets.back()) : CReceiveReadiness::kNoSlot);
    if (join) {
      EXPECT_NE(slots.back(), CReceiveReadiness::kNoSlot);
    }
    return sockets.size() - 1;
  }

  // One datagram to port `i`, returning once the kernel has queued it.
  void SendTo(size_t i) {
    const uint8_t byte = 0x5A;
    ASSERT_EQ(sender.SendTo(sockets[i]->LocalEndpoint(), &byte, 1), 0);
    // Polling does not consume the datagram, so the check under test still finds it waiting.
    pollfd waiting = {sockets[i]->Descriptor(), POLLIN, 0};
    ASSERT_EQ(::poll(&waiting, 1, 5000), 1) << "the datagram never arrived";
  }

  // Takes what waits on port `i`.
  void Drain(size_t i) {
    uint8_t buffer[16];
    // Ends on the first negative result, which needs the non-blocking option set in AddPort; an
    // empty datagram gives 0 and does not stop it.
    while (sockets[i]->ReceiveFrom(buffer, sizeof buffer, nullptr) >= 0) {
    }
  }

  bool MayReceive(size_t i) { return readiness.MayReceive(slots[i]); }
  uint64_t Checks() const { return profile.Read().calls[CCycleProfile::kReadinessCall]; }

  std::vector<std::unique_ptr<net::CUdpSocket>> sockets;
  std::vector<int32_t> slots;
  net::CUdpSocket sender;
  CCycleProfile profile;
  // Declared after the profile whose address it holds, so it is destroyed first.
  CReceiveReadiness readiness{&profile};
};

TEST_F(ReceiveReadinessTest, OneCheckARoundAnswersEveryPort) {
  for (int i = 0; i < 3; ++i) AddPort();
  SendTo(1);
  for (uint64_t round = 1; round <= 2; ++round) {
    SCOPED_TRACE(round);
    EXPECT_FALSE(MayReceive(0));
    // Until its datagram is taken: the check is level-triggered.
    EXPECT_TRUE(MayReceive(1));
    EXPECT_FALSE(MayReceive(2));
    EXPECT_EQ(Checks(), round);
  }
  Drain(1);
  // Port 0 starts the third check; ports 1 and 2 are answered from it.
  for (size_t i = 0; i < 3; ++i) EXPECT_FALSE(MayReceive(i)) << "port " << i;
  EXPECT_EQ(Checks(), 3u);
}

TEST_F(ReceiveReadinessTest, ADatagramAfterTheRoundsCheckWaitsOnlyForItsPortsNextPoll) {
  for (int i = 0; i < 2; ++i) AddPort();
  EXPECT_FALSE(MayReceive(0));
  SendTo(1);
  EXPECT_FALSE(MayReceive(1)) << "answered from the round's check, taken before it came";
  // Port 0 has used its answer from check 1, so this starts check 2, which finds port 1's
  // datagram.
  EXPECT_FALSE(MayReceive(0));
  EXPECT_TRUE(MayReceive(1));
  EXPECT_EQ(Checks(), 2u);
}

TEST_F(ReceiveReadinessTest, APortPolledAgainInTheSameRoundChecksAfresh) {
  for (int i = 0; i < 2; ++i) AddPort();
  EXPECT_FALSE(MayReceive(0));
  SendTo(0);
  EXPECT_TRUE(MayReceive(0));
  EXPECT_TRUE(MayReceive(0));
  EXPECT_EQ(Checks(), 3u);
}

TEST_F(ReceiveReadinessTest, ALonePortAsksForItselfUntilASecondJoins) {
  AddPort();
  // True with nothing sent: it means "try the socket", not "a datagram waits", and costs no check.
  for (int i = 0; i < 3; ++i) EXPECT_TRUE(MayReceive(0));
  EXPECT_EQ(Checks(), 0u);
  AddPort();
  EXPECT_FALSE(MayReceive(0));
  EXPECT_FALSE(MayReceive(1));
  EXPECT_EQ(Checks(), 1u);
}

TEST_F(ReceiveReadinessTest, APortJoiningAfterTheRoundsCheckIsCheckedOnItsFirstPoll) {
  for (int i = 0; i < 2; ++i) AddPort();
  EXPECT_FALSE(MayReceive(0));
  // Bound but not joined, so the datagram is already queued when Join runs.
  const size_t late = AddPort(false);
  SendTo(late);
  slots[late] = readiness.Join(*sockets[late]);
  EXPECT_TRUE(MayReceive(late));
  EXPECT_FALSE(MayReceive(1));
  EXPECT_EQ(Checks(), 2u);
}

TEST_F(ReceiveReadinessTest, ALeftPortIsNoLongerReportedAndItsSlotIsTakenAgain) {
  for (int i = 0; i < 3; ++i) AddPort();
  SendTo(1);
  const int32_t left = slots[1];
  readiness.Leave(left, *sockets[1]);
  // The next port gets this slot number, so keeping it here would make TearDown leave the same
  // slot twice.
  slots[1] = CReceiveReadiness::kNoSlot;
  EXPECT_FALSE(MayReceive(0));
  EXPECT_FALSE(MayReceive(2));
  const size_t next = AddPort();
  EXPECT_EQ(slots[next], left);
  EXPECT_FALSE(MayReceive(next)) << "the left port's datagram is not the new one's";
}

TEST(ReceiveReadinessFallbackTest, AnUnopenedCheckLeavesEveryPortToAskForItself) {
  net::CUdpSocket socket;
  net::CUdpSocket::Options options;
  options.nonBlocking = true;
  ASSERT_EQ(socket.Bind({kLoopback, 0}, options), 0);
  CReceiveReadiness readiness;
  const int32_t slot = readiness.Join(socket);
  EXPECT_EQ(slot, CReceiveReadiness::kNoSlot);
  EXPECT_TRUE(readiness.MayReceive(slot));
  readiness.Leave(slot, socket);
}

}  // namespace
}  // namespace velmorant::runtime
