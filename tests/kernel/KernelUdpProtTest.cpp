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

// The kernel's side of the shim, scripted: each port's inbox holds the datagrams the test gave it
// and counts the peeks and drops made on it; the outbox keeps what was sent, up to a room the test
// sets.
namespace {

struct ScriptedDatagram {
  std::vector<uint8_t> bytes;
  bool truncated;
};

struct ScriptedInbox {
  std::deque<ScriptedDatagram> waiting;
  // The receive thread's error, reported once by the next peek.
  int error = 0;
  uint64_t peeks = 0;
  uint64_t drops = 0;
};

struct SentDatagram {
  void* channel;
  uint32_t address;
  uint16_t port;
  std::vector<uint8_t> bytes;
};

constexpr uint32_t kSenderAddress = 0x0100007F;  // 127.0.0.1 as the kernel stores it
constexpr uint16_t kSenderPort = 49152;
constexpr int kNoBuffers = -105;  // -ENOBUFS

std::map<uint16_t, std::unique_ptr<ScriptedInbox>> inboxes;
std::vector<SentDatagram> outbox;
size_t outboxRoom = SIZE_MAX;

}  // namespace

extern "C" {

void* vk_alloc(size_t size) { return std::malloc(size); }

void vk_free(void* block) { std::free(block); }

void* vk_udp_open(uint16_t port, int* /*error*/) {
  inboxes[port] = std::make_unique<ScriptedInbox>();
  return inboxes[port].get();
}

void vk_udp_close(void* channel) {
  for (auto entry = inboxes.begin(); entry != inboxes.end(); ++entry) {
    if (entry->second.get() == channel) {
      inboxes.erase(entry);
      return;
    }
  }
}

int vk_udp_peek(void* channel, vk_datagram* datagram) {
  auto* inbox = static_cast<ScriptedInbox*>(channel);
  ++inbox->peeks;
  if (inbox->error != 0) {
    const int error = inbox->error;
    inbox->error = 0;
    return error;
  }
  if (inbox->waiting.empty()) return 0;
  const ScriptedDatagram& front = inbox->waiting.front();
  datagram->data = front.truncated ? nullptr : front.bytes.data();
  datagram->length = front.truncated ? 0 : static_cast<uint32_t>(front.bytes.size());
  datagram->sender_address = kSenderAddress;
  datagram->sender_port = kSenderPort;
  datagram->truncated = front.truncated ? 1 : 0;
  return 1;
}

void vk_udp_drop(void* channel) {
  auto* inbox = static_cast<ScriptedInbox*>(channel);
  ++inbox->drops;
  if (!inbox->waiting.empty()) inbox->waiting.pop_front();
}

int vk_udp_send(void* channel, uint32_t address, uint16_t port, const void* data, uint32_t length) {
  if (outbox.size() >= outboxRoom) return kNoBuffers;
  const auto* first = static_cast<const uint8_t*>(data);
  outbox.push_back({channel, address, port, std::vector<uint8_t>(first, first + length)});
  return 0;
}

}  // extern "C"

namespace velmorant::kernel {
namespace {

using testing::DeferringReceiver;

constexpr uint16_t kPort = 48898;
constexpr uint16_t kOtherPort = 48899;

class KernelUdpProtTest : public ::testing::Test {
 protected:
  void TearDown() override {
    inboxes.clear();
    outbox.clear();
    outboxRoom = SIZE_MAX;
  }

  static ScriptedInbox& Inbox(uint16_t port) { return *inboxes.at(port); }

  // Polls once, each receiver's work begun afresh.
  static HRESULT Poll(CKernelUdpProt& udp, std::initializer_list<DeferringReceiver*> receivers) {
    for (DeferringReceiver* receiver : receivers) receiver->StartPoll();
    return udp.PollReceived();
  }
};

// What the receiver put off stays first in its port's inbox; the next poll hands it before any
// other. First every poll puts the first datagram off, then the receiver takes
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
      Inbox(kPort).waiting.push_back({bytes, truncated});
      if (!truncated) expected.push_back(bytes);
    }

    for (uint8_t poll = 0; poll < 3; ++poll) {
      Inbox(kOtherPort).waiting.push_back({{poll}, false});
      ASSERT_EQ(Poll(udp, {&receiver, &other}), S_OK);
    }
    EXPECT_EQ(receiver.putOff, 3u);
    EXPECT_TRUE(receiver.taken.empty());
    EXPECT_EQ(Inbox(kPort).drops, 0u) << "a datagram put off is never given up";
    EXPECT_EQ(Inbox(kPort).peeks, 3u) << "one look a poll at the one put off";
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
    // Each given up once it was taken or found truncated, and none left behind.
    EXPECT_EQ(Inbox(kPort).drops, c.count);
    EXPECT_TRUE(Inbox(kPort).waiting.empty());

    ASSERT_EQ(udp.UnregisterReceiver(kPort), S_OK);
    ASSERT_EQ(udp.UnregisterReceiver(kOtherPort), S_OK);
    EXPECT_EQ(receiver.references, 0);
  }
}

// A datagram put off belongs to its registration: the port's next receiver starts from its own
// channel.
TEST_F(KernelUdpProtTest, APutOffDatagramLeavesWithItsRegistration) {
  DeferringReceiver leaving(0);
  DeferringReceiver next(1);
  CKernelUdpProt udp;
  ASSERT_EQ(udp.RegisterReceiver(kPort, &leaving), S_OK);
  Inbox(kPort).waiting.push_back({{0xAA}, false});
  ASSERT_EQ(Poll(udp, {&leaving}), S_OK);
  ASSERT_EQ(leaving.putOff, 1u);
  ASSERT_EQ(udp.UnregisterReceiver(kPort), S_OK);

  ASSERT_EQ(udp.RegisterReceiver(kPort, &next), S_OK);
  Inbox(kPort).waiting.push_back({{0xBB}, false});
  ASSERT_EQ(Poll(udp, {&next}), S_OK);
  ASSERT_EQ(next.taken.size(), 1u);
  EXPECT_EQ(next.taken[0].bytes, std::vector<uint8_t>{0xBB});
  EXPECT_EQ(next.putOff, 0u);
  ASSERT_EQ(udp.UnregisterReceiver(kPort), S_OK);
}

// A socket error the receive thread saw fails the poll once; the port's datagrams are handed again
// from the next poll on, and another port is served in the same poll.
TEST_F(KernelUdpProtTest, AChannelErrorFailsOnePollAndHoldsUpNoOtherPort) {
  DeferringReceiver receiver(UINT32_MAX);
  DeferringReceiver other(UINT32_MAX);
  CKernelUdpProt udp;
  ASSERT_EQ(udp.RegisterReceiver(kPort, &receiver), S_OK);
  ASSERT_EQ(udp.RegisterReceiver(kOtherPort, &other), S_OK);
  Inbox(kPort).waiting.push_back({{1}, false});
  Inbox(kPort).error = -104;  // -ECONNRESET
  Inbox(kOtherPort).waiting.push_back({{2}, false});

  EXPECT_EQ(Poll(udp, {&receiver, &other}), E_FAIL);
  EXPECT_TRUE(receiver.taken.empty());
  EXPECT_EQ(other.taken.size(), 1u);
  EXPECT_EQ(Poll(udp, {&receiver, &other}), S_OK);
  ASSERT_EQ(receiver.taken.size(), 1u);
  EXPECT_EQ(receiver.taken[0].bytes, std::vector<uint8_t>{1});
  ASSERT_EQ(udp.UnregisterReceiver(kPort), S_OK);
  ASSERT_EQ(udp.UnregisterReceiver(kOtherPort), S_OK);
}

// A send is a copy into the outbox for the channel of its local port; what the outbox or the
// arguments refuse is E_FAIL or E_POINTER, and nothing is queued for it.
TEST_F(KernelUdpProtTest, ASendIsQueuedForTheChannelOfItsLocalPort) {
  const uint8_t status[3] = {7, 8, 9};
  const struct {
    const char* name;
    uint16_t localPort;
    const void* data;
    uint32_t length;
    size_t room;
    HRESULT expected;
  } cases[] = {
      {"queued", kPort, status, 3, SIZE_MAX, S_OK},
      {"from the other port", kOtherPort, status, 3, SIZE_MAX, S_OK},
      {"empty", kPort, nullptr, 0, SIZE_MAX, S_OK},
      {"outbox full", kPort, status, 3, 0, E_FAIL},
      {"port not registered", 1234, status, 3, SIZE_MAX, E_FAIL},
      {"null data", kPort, nullptr, 3, SIZE_MAX, E_POINTER},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    DeferringReceiver receiver(0);
    DeferringReceiver other(0);
    CKernelUdpProt udp;
    ASSERT_EQ(udp.RegisterReceiver(kPort, &receiver), S_OK);
    ASSERT_EQ(udp.RegisterReceiver(kOtherPort, &other), S_OK);
    outbox.clear();
    outboxRoom = c.room;
    const Ipv4Address remote = 0x0200007F;
    EXPECT_EQ(udp.SendDatagram(remote, 6002, c.localPort, c.length, c.data, 0, 0), c.expected);
    if (c.expected == S_OK) {
      ASSERT_EQ(outbox.size(), 1u);
      EXPECT_EQ(outbox[0].channel, &Inbox(c.localPort));
      EXPECT_EQ(outbox[0].address, remote);
      EXPECT_EQ(outbox[0].port, 6002);
      const auto* first = static_cast<const uint8_t*>(c.data);
      EXPECT_EQ(outbox[0].bytes, std::vector<uint8_t>(first, first + c.length));
    } else {
      EXPECT_TRUE(outbox.empty());
    }
    outboxRoom = SIZE_MAX;
    ASSERT_EQ(udp.UnregisterReceiver(kPort), S_OK);
    ASSERT_EQ(udp.UnregisterReceiver(kOtherPort), S_OK);
  }
}

}  // namespace
}  // namespace velmorant::kernel
