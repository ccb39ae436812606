#include "runtime/realtime/DatagramRing.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <random>
#include <thread>
#include <vector>

namespace velmorant::runtime {
namespace {

// `length` bytes that differ from datagram to datagram.
std::vector<uint8_t> Numbered(uint32_t number, uint32_t length) {
  std::vector<uint8_t> bytes(length);
  for (uint32_t i = 0; i < length; ++i) bytes[i] = static_cast<uint8_t>(number * 37 + i * 11);
  return bytes;
}

bool Push(CDatagramRing& ring, uint32_t number, uint32_t length, uint32_t room) {
  uint8_t* at = ring.Reserve(room);
  if (at == nullptr) return false;
  const std::vector<uint8_t> bytes = Numbered(number, length);
  if (length != 0) std::memcpy(at, bytes.data(), std::min(length, room));
  DatagramInfo info;
  info.length = length;
  info.sender.port = static_cast<uint16_t>(number);
  info.truncated = length > room;
  ring.Commit(info);
  return true;
}

void ExpectFront(CDatagramRing& ring, uint32_t number, uint32_t length) {
  DatagramInfo info;
  const uint8_t* data = nullptr;
  ASSERT_TRUE(ring.Front(info, data)) << "datagram " << number;
  EXPECT_EQ(info.sender.port, number);
  ASSERT_EQ(info.length, length) << "datagram " << number;
  EXPECT_EQ(std::vector<uint8_t>(data, data + length), Numbered(number, length))
      << "datagram " << number;
  ring.Pop();
}

// Lengths pushed and popped in step with a lag, so that entries wrap at every offset.
TEST(DatagramRingTest, EntriesComeOutWholeAndInOrderAcrossTheWrap) {
  const struct {
    const char* name;
    uint32_t capacity;
    uint32_t room;
    std::vector<uint32_t> lengths;
    uint32_t lag;
  } cases[] = {
      {"empty datagrams", 1024, 64, {0, 0, 0}, 2},
      {"one byte short and over the alignment", 1024, 128, {63, 64, 65, 1, 127}, 3},
      {"the largest room", 2048, 900, {900, 10, 900, 450}, 1},
      {"mixed", 4096, 1000, {1, 999, 500, 64, 1000, 3, 700}, 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    CDatagramRing ring(c.capacity);
    uint32_t pushed = 0;
    uint32_t popped = 0;
    // Rounds enough to wrap many times.
    for (int round = 0; round < 40; ++round) {
      for (uint32_t length : c.lengths) {
        ASSERT_TRUE(Push(ring, pushed, length, c.room)) << "datagram " << pushed;
        ++pushed;
        while (pushed - popped > c.lag) {
          ExpectFront(ring, popped, c.lengths[popped % c.lengths.size()]);
          ++popped;
        }
      }
    }
    while (popped < pushed) {
      ExpectFront(ring, popped, c.lengths[popped % c.lengths.size()]);
      ++popped;
    }
    DatagramInfo info;
    const uint8_t* data = nullptr;
    EXPECT_FALSE(ring.Front(info, data));
    EXPECT_EQ(ring.UsedBytes(), 0u);
  }
}

TEST(DatagramRingTest, AFullRingRefusesRoomUntilAnEntryIsPopped) {
  CDatagramRing ring(1024);
  uint32_t pushed = 0;
  while (Push(ring, pushed, 100, 200)) ++pushed;
  // 64 bytes of header and 128 of datagram each; the room asked for must fit behind the last.
  EXPECT_GE(pushed, 3u);
  EXPECT_LE(ring.UsedBytes(), 1024u);
  EXPECT_EQ(ring.Reserve(200), nullptr) << "asked again, still full";
  // The room must be contiguous: the oldest entries give it back, at the start.
  ExpectFront(ring, 0, 100);
  ExpectFront(ring, 1, 100);
  ASSERT_TRUE(Push(ring, pushed, 100, 200));
  for (uint32_t n = 2; n <= pushed; ++n) ExpectFront(ring, n, 100);
}

TEST(DatagramRingTest, ALongerDatagramIsKeptToItsRoom) {
  CDatagramRing ring(1024);
  ASSERT_TRUE(Push(ring, 7, 300, 100));
  DatagramInfo info;
  const uint8_t* data = nullptr;
  ASSERT_TRUE(ring.Front(info, data));
  EXPECT_TRUE(info.truncated);
  EXPECT_EQ(info.length, 100u);
  const std::vector<uint8_t> whole = Numbered(7, 300);
  EXPECT_EQ(std::vector<uint8_t>(data, data + 100),
            std::vector<uint8_t>(whole.begin(), whole.begin() + 100));
}

TEST(DatagramRingTest, ResetEmptiesIt) {
  CDatagramRing ring(1024);
  ASSERT_TRUE(Push(ring, 1, 10, 10));
  ring.Reset();
  DatagramInfo info;
  const uint8_t* data = nullptr;
  EXPECT_FALSE(ring.Front(info, data));
  ASSERT_TRUE(Push(ring, 2, 10, 10));
  ExpectFront(ring, 2, 10);
}

// One thread fills, another empties, as the receive thread and the task do.
TEST(DatagramRingTest, AProducerAndAConsumerThreadHandOverEveryDatagram) {
  constexpr uint32_t kCount = 100000;
  constexpr uint32_t kRoom = 256;
  CDatagramRing ring(4096);
  std::mt19937 lengths(1234);
  std::vector<uint32_t> length(kCount);
  for (uint32_t& l : length) l = lengths() % (kRoom + 1);
  std::thread producer([&] {
    for (uint32_t n = 0; n < kCount; ++n) {
      while (!Push(ring, n, length[n], kRoom)) std::this_thread::yield();
    }
  });
  uint32_t wrong = 0;
  // Every datagram is popped even after a wrong one, so that the producer always finishes.
  for (uint32_t n = 0; n < kCount; ++n) {
    DatagramInfo info;
    const uint8_t* data = nullptr;
    while (!ring.Front(info, data)) std::this_thread::yield();
    const std::vector<uint8_t> expected = Numbered(n, length[n]);
    if (info.sender.port != static_cast<uint16_t>(n) || info.length != length[n] ||
        !std::equal(expected.begin(), expected.end(), data)) {
      if (wrong++ == 0) ADD_FAILURE() << "datagram " << n << " came out wrong";
    }
    ring.Pop();
  }
  producer.join();
  EXPECT_EQ(wrong, 0u);
}

}  // namespace
}  // namespace velmorant::runtime
