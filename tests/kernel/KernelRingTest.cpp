#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <cstring>
#include <deque>
#include <random>
#include <thread>
#include <vector>

#include "kernel/velmorant_ring.h"

// The ring between the kernel host's receive thread and its task thread, as the module builds it.
namespace {

constexpr uint32_t kCapacity = 4096;

std::vector<uint8_t> Bytes(uint32_t length, uint32_t seed) {
  std::vector<uint8_t> bytes(length);
  for (uint32_t i = 0; i < length; ++i) bytes[i] = static_cast<uint8_t>(seed * 31 + i);
  return bytes;
}

bool Push(vk_ring& ring, const std::vector<uint8_t>& bytes, uint32_t reserved, uint16_t tag) {
  uint8_t* room = vk_ring_reserve(&ring, reserved);
  if (room == nullptr) return false;
  if (!bytes.empty()) std::memcpy(room, bytes.data(), bytes.size());
  vk_ring_commit(&ring, static_cast<uint32_t>(bytes.size()), 0x0100007F, tag, 0, 0);
  return true;
}

// Pushes and pops in a seeded random order, with reserves as large as the receive thread's (more
// than is committed) and entries that wrap: each comes out once, in order, intact, and a reserve is
// refused only when the room it asks for, padding included, is not free.
TEST(KernelRingTest, EntriesComeOutOnceInOrderIntactAcrossWraps) {
  for (const uint32_t seed : {1u, 2u, 3u, 4u, 5u}) {
    SCOPED_TRACE(::testing::Message() << "seed " << seed);
    std::vector<uint8_t> storage(kCapacity);
    vk_ring ring;
    vk_ring_init(&ring, storage.data(), kCapacity);
    std::mt19937 random(seed);
    std::deque<std::vector<uint8_t>> expected;
    uint32_t pushed = 0;
    uint32_t refused = 0;
    for (int step = 0; step < 20000; ++step) {
      if (random() % 2 == 0) {
        const uint32_t length = random() % 700;
        const uint32_t reserved = length + random() % 400;
        const std::vector<uint8_t> bytes = Bytes(length, pushed);
        // The room a reserve needs: the entry, after the bytes to the end if it does not fit
        // before it.
        const uint64_t toEnd = kCapacity - ring.head % kCapacity;
        const uint64_t need = vk_ring_entry_bytes(reserved);
        const uint64_t wanted = vk_ring_used(&ring) + need + (toEnd < need ? toEnd : 0);
        if (Push(ring, bytes, reserved, static_cast<uint16_t>(pushed))) {
          EXPECT_LE(wanted, kCapacity) << "room that was not free";
          expected.push_back(bytes);
          ++pushed;
        } else {
          ++refused;
          EXPECT_GT(wanted, kCapacity) << "room was free";
        }
      } else {
        const vk_ring_entry* entry = vk_ring_front(&ring);
        if (expected.empty()) {
          EXPECT_EQ(entry, nullptr);
          continue;
        }
        ASSERT_NE(entry, nullptr);
        const auto* data = reinterpret_cast<const uint8_t*>(entry + 1);
        ASSERT_EQ(std::vector<uint8_t>(data, data + entry->length), expected.front());
        EXPECT_EQ(vk_ring_front(&ring), entry) << "a front is stable until the pop";
        vk_ring_pop(&ring);
        expected.pop_front();
      }
      ASSERT_LE(vk_ring_used(&ring), kCapacity);
    }
    EXPECT_GT(pushed, 1000u);
    EXPECT_GT(refused, 0u) << "the sweep reached a full ring";
    while (!expected.empty()) {
      const vk_ring_entry* entry = vk_ring_front(&ring);
      ASSERT_NE(entry, nullptr);
      vk_ring_pop(&ring);
      expected.pop_front();
    }
    EXPECT_EQ(vk_ring_front(&ring), nullptr);
    EXPECT_EQ(vk_ring_used(&ring), 0u);
  }
}

// The boundaries of a reserve: the largest entry fits an empty ring; one more byte never does;
// an entry that does not fit before the end goes to the start once the start is free, and not
// before.
TEST(KernelRingTest, AReserveFitsExactlyTheRoomThereIs) {
  std::vector<uint8_t> storage(kCapacity);
  vk_ring ring;
  vk_ring_init(&ring, storage.data(), kCapacity);
  const uint32_t largest = kCapacity - sizeof(vk_ring_entry);
  EXPECT_NE(vk_ring_reserve(&ring, largest), nullptr);
  EXPECT_EQ(vk_ring_reserve(&ring, largest + 1), nullptr);

  // Three quarters used, then the first half given back: 1024 bytes before the end, 2048 free at
  // the start.
  ASSERT_TRUE(Push(ring, Bytes(2048 - 16, 1), 2048 - 16, 1));
  ASSERT_TRUE(Push(ring, Bytes(1024 - 16, 2), 1024 - 16, 2));
  EXPECT_EQ(vk_ring_reserve(&ring, 1024), nullptr) << "neither before the end nor at the start";
  vk_ring_pop(&ring);
  ASSERT_TRUE(Push(ring, Bytes(1500, 3), 1500, 3)) << "at the start, past the padding";
  const vk_ring_entry* entry = vk_ring_front(&ring);
  ASSERT_NE(entry, nullptr);
  EXPECT_EQ(entry->port, 2);
  vk_ring_pop(&ring);
  entry = vk_ring_front(&ring);
  ASSERT_NE(entry, nullptr);
  EXPECT_EQ(entry->port, 3) << "the padding is skipped";
  EXPECT_EQ(reinterpret_cast<const uint8_t*>(entry), storage.data());
  vk_ring_pop(&ring);
  EXPECT_EQ(vk_ring_front(&ring), nullptr);
}

// A producer and a consumer on two threads, as the receive thread and the task are: every entry
// arrives whole and in order.
TEST(KernelRingTest, TwoThreadsHandOverEveryEntryIntact) {
  constexpr uint32_t kEntries = 200000;
  std::vector<uint8_t> storage(kCapacity);
  vk_ring ring;
  vk_ring_init(&ring, storage.data(), kCapacity);
  std::thread producer([&ring] {
    for (uint32_t n = 0; n < kEntries;) {
      if (Push(ring, Bytes(n % 300, n), 600, static_cast<uint16_t>(n))) ++n;
    }
  });
  uint32_t received = 0;
  uint32_t broken = 0;
  while (received < kEntries) {
    const vk_ring_entry* entry = vk_ring_front(&ring);
    if (entry == nullptr) continue;
    const auto* data = reinterpret_cast<const uint8_t*>(entry + 1);
    if (entry->port != static_cast<uint16_t>(received) ||
        std::vector<uint8_t>(data, data + entry->length) != Bytes(received % 300, received)) {
      ++broken;
    }
    vk_ring_pop(&ring);
    ++received;
  }
  producer.join();
  EXPECT_EQ(broken, 0u);
  EXPECT_EQ(vk_ring_front(&ring), nullptr);
}

}  // namespace
