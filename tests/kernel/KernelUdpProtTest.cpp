#include "kernel/KernelUdpProt.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <initializer_list>
#include <map>
#include <memory>
#include <vector>

#include "kernel/KernelShim.h"
#include "tests/support/DeferringReceiver.h"

// The kernel's side of the shim, scripted: each port's socket holds the datagrams the test gave
// it and counts the receive calls made on it.
namespace {

struct ScriptedDatagram {
  std::vector<uint8_t> bytes;
  bool truncated;
};

struct ScriptedSocket {
  std::deque<ScriptedDatagram> waiting;
  uint64_t receiveCalls = 0;
};

constexpr uint32_t kSenderAddress = 0x0100007F;  // 127.0.0.1 as the kernel stores it
constexpr uint16_t kSenderPort = 49152;
constexpr int kAgain = -11;

std::map<uint16_t, std::unique_ptr<ScriptedSocket>> sockets;

}  // namespace

extern "C" {

void* vk_alloc(size_t size) { return std::malloc(size); }

void vk_free(void* block) { std::free(block); }

void* vk_udp_open(uint16_t port, int* /*error*/) {
  sockets[port] = std::make_unique<ScriptedSocket>();
  return sockets[port].get();
}

void vk_udp_close(void* socket) {
  for (auto entry = sockets.begin(); entry != sockets.end(); ++entry) {
    if (entry->second.get() == socket) {
      sockets.erase(entry);
      return;
    }
  }
}

int vk_udp_receive(void* socket, void* buffer, uint32_t capacity, uint32_t* sender_address,
                   uint16_t* sender_port, int* truncated) {
  auto* scripted = static_cast<ScriptedSocket*>(socket);
  ++scripted->receiveCalls;
  if (scripted->waiting.empty()) return kAgain;
  const ScriptedDatagram datagram = scripted->waiting.front();
  scripted->waiting.pop_front();
  const uint32_t length =
      std::min<uint32_t>(static_cast<uint32_t>(datagram.bytes.size()), capacity);
  if (length > 0) std::memcpy(buffer, datagram.bytes.data(), length);
  *sender_address = kSenderAddress;
  *sender_port = kSenderPort;
  *truncated = datagram.truncated ? 1 : 0;
  return static_cast<int>(length);
}

int vk_udp_send(void*, uint32_t, uint16_t, const void*, uint32_t) { return 0; }

}  // extern "C"

namespace velmorant::kernel {
namespace {

using testing::DeferringReceiver;

constexpr uint16_t kPort = 48898;
constexpr uint16_t kOtherPort = 48899;

class KernelUdpProtTest : public ::testing::Test {
 protected:
  void TearDown() override { sockets.clear(); }

  static ScriptedSocket& Socket(uint16_t port) { return *sockets.at(port); }

  // Polls once, each receiver's work begun afresh.
  static HRESULT Poll(CKernelUdpProt& udp, std::initializer_list<DeferringReceiver*> receivers) {
    for (DeferringReceiver* receiver : receivers) receiver->StartPoll();
    return udp.PollReceived();
  }
};

// The port's one buffer holds what its receiver put off; the next poll hands it before it
// receives again. First every poll puts the first datagram off, then the receiver takes
// `perPoll` a poll; a truncated datagram is dropped unseen, so it is never put off. Another port
// is handed its datagrams in every poll meanwhile.
TEST_F(KernelUdpProtTest, APutOffDatagramComesFirstAtTheNextPollBeforeAnyReceive) {
  const struct {
    const char* name;
    uint32_t perPoll;
    uint32_t count;
    bool truncatedAmongThem;  // every 3rd
  } cases[] = {
      {"one a poll", 1, 6, false},
      {"three a poll", 3, 10, false},
      {"truncated among them", 2, 9, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    DeferringReceiver receiver(0);
    DeferringReceiver other(UINT32_MAX);
    CKernelUdpProt udp;
    // The module puts datagrams off only to a host that says it keeps them.
    void* keeping = nullptr;
    ASSERT_EQ(udp.QueryInterface(kIidUdpProtKeepsPutOff, &keeping), S_OK);
    udp.Release();
    ASSERT_EQ(udp.RegisterReceiver(kPort, &receiver), S_OK);
    ASSERT_EQ(udp.RegisterReceiver(kOtherPort, &other), S_OK);
    std::vector<std::vector<uint8_t>> expected;
    for (uint32_t n = 0; n < c.count; ++n) {
      const bool truncated = c.truncatedAmongThem && n % 3 == 2;
      const std::vector<uint8_t> bytes(n + 1, static_cast<uint8_t>(n));
      Socket(kPort).waiting.push_back({bytes, truncated});
      if (!truncated) expected.push_back(bytes);
    }

    for (uint8_t poll = 0; poll < 3; ++poll) {
      Socket(kOtherPort).waiting.push_back({{poll}, false});
      ASSERT_EQ(Poll(udp, {&receiver, &other}), S_OK);
    }
    EXPECT_EQ(receiver.putOff, 3u);
    EXPECT_TRUE(receiver.taken.empty());
    EXPECT_EQ(Socket(kPort).receiveCalls, 1u) << "no receive while the buffer holds one";
    EXPECT_EQ(other.taken.size(), 3u) << "the other port is not held up";

    receiver.perPoll = c.perPoll;
    uint64_t polls = 0;
    while (receiver.taken.size() < expected.size() && polls < 100) {
      ASSERT_EQ(Poll(udp, {&receiver}), S_OK);
      ++polls;
    }
    ASSERT_EQ(receiver.taken.size(), expected.size());
    for (size_t i = 0; i < expected.size(); ++i) {
      EXPECT_EQ(receiver.taken[i].bytes, expected[i]) << "datagram " << i;
      EXPECT_EQ(receiver.taken[i].senderAddress, kSenderAddress);
      EXPECT_EQ(receiver.taken[i].senderPort, kSenderPort);
      EXPECT_EQ(receiver.taken[i].localPort, kPort);
    }
    const uint64_t needed = (expected.size() + c.perPoll - 1) / c.perPoll;
    EXPECT_EQ(polls, needed);
    EXPECT_EQ(receiver.putOff, 3 + needed - 1);
    EXPECT_EQ(udp.Deferred(), receiver.putOff);
    EXPECT_EQ(receiver.handedAfterPutOff, 0u);
    EXPECT_EQ(receiver.owedNotFirst, 0u);
    // Each received once, and the last poll's receive that found none.
    EXPECT_EQ(Socket(kPort).receiveCalls, c.count + 1u);

    ASSERT_EQ(udp.UnregisterReceiver(kPort), S_OK);
    ASSERT_EQ(udp.UnregisterReceiver(kOtherPort), S_OK);
    EXPECT_EQ(receiver.references, 0);
  }
}

// A datagram put off belongs to its registration: the port's next receiver starts from its own
// socket.
TEST_F(KernelUdpProtTest, APutOffDatagramLeavesWithItsRegistration) {
  DeferringReceiver leaving(0);
  DeferringReceiver next(1);
  CKernelUdpProt udp;
  ASSERT_EQ(udp.RegisterReceiver(kPort, &leaving), S_OK);
  Socket(kPort).waiting.push_back({{0xAA}, false});
  ASSERT_EQ(Poll(udp, {&leaving}), S_OK);
  ASSERT_EQ(leaving.putOff, 1u);
  ASSERT_EQ(udp.UnregisterReceiver(kPort), S_OK);

  ASSERT_EQ(udp.RegisterReceiver(kPort, &next), S_OK);
  Socket(kPort).waiting.push_back({{0xBB}, false});
  ASSERT_EQ(Poll(udp, {&next}), S_OK);
  ASSERT_EQ(next.taken.size(), 1u);
  EXPECT_EQ(next.taken[0].bytes, std::vector<uint8_t>{0xBB});
  EXPECT_EQ(next.putOff, 0u);
  ASSERT_EQ(udp.UnregisterReceiver(kPort), S_OK);
}

}  // namespace
}  // namespace velmorant::kernel
