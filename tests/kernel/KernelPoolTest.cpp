#include "kernel/velmorant_pool.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <set>
#include <vector>

// The frame pool's bookkeeping of velmorant.ko: what comes back out of it after gives in any
// order, right or wrong.
namespace {

constexpr size_t kCount = 5;
constexpr size_t kStride = 48;

class KernelPoolTest : public ::testing::Test {
 protected:
  void SetUp() override {
    vk_pool_init(&pool, Block(0), freeStack.data(), isFree.data(), kCount, kStride);
  }

  // The pool's area with a block's room on either side, so that addresses just outside it exist.
  uint8_t* Block(size_t index) { return area.data() + (index + 1) * kStride; }

  // Takes everything the pool holds; every block must be distinct and a block's start.
  std::vector<uint8_t*> TakeAll() {
    std::vector<uint8_t*> taken;
    while (void* block = vk_pool_pop(&pool)) taken.push_back(static_cast<uint8_t*>(block));
    std::set<uint8_t*> distinct(taken.begin(), taken.end());
    EXPECT_EQ(distinct.size(), taken.size()) << "a block handed out twice";
    for (uint8_t* block : taken) EXPECT_EQ((block - Block(0)) % kStride, 0);
    return taken;
  }

  std::vector<uint8_t> area = std::vector<uint8_t>((kCount + 2) * kStride);
  std::vector<uint32_t> freeStack = std::vector<uint32_t>(kCount);
  std::vector<uint8_t> isFree = std::vector<uint8_t>(kCount);
  vk_pool pool{};
};

TEST_F(KernelPoolTest, HandsOutEveryBlockOnceThenNone) {
  const std::vector<uint8_t*> taken = TakeAll();
  ASSERT_EQ(taken.size(), kCount);
  EXPECT_EQ(taken.front(), Block(0));
  EXPECT_EQ(vk_pool_pop(&pool), nullptr);
}

TEST_F(KernelPoolTest, RefusesWhatIsNotATakenBlockAndKeepsTheStackIntact) {
  struct Case {
    const char* name;
    std::vector<size_t> taken;  // blocks to take first (by order of taking)
    std::vector<const void*> gives;
    std::vector<vk_pool_give_result> results;
  };
  uint8_t outside = 0;
  const Case cases[] = {
      {"a block given back twice", {0, 1}, {Block(0), Block(0)}, {VK_POOL_GIVEN, VK_POOL_REFUSED}},
      {"a free block never taken", {0}, {Block(3)}, {VK_POOL_REFUSED}},
      {"every block given twice, interleaved",
       {0, 1, 2, 3, 4},
       {Block(4), Block(4), Block(0), Block(4), Block(0)},
       {VK_POOL_GIVEN, VK_POOL_REFUSED, VK_POOL_GIVEN, VK_POOL_REFUSED, VK_POOL_REFUSED}},
      {"inside a block, not its start",
       {0, 1},
       {Block(1) + 1, Block(0) + kStride - 1},
       {VK_POOL_REFUSED, VK_POOL_REFUSED}},
      {"the last byte of the area", {0, 1, 2, 3, 4}, {Block(4) + kStride - 1}, {VK_POOL_REFUSED}},
      {"just past the area", {0}, {Block(0) + kCount * kStride}, {VK_POOL_NOT_OURS}},
      {"just before the area", {0}, {Block(0) - 1}, {VK_POOL_NOT_OURS}},
      {"elsewhere", {0}, {&outside}, {VK_POOL_NOT_OURS}},
      {"null", {0}, {nullptr}, {VK_POOL_NOT_OURS}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SetUp();
    for (size_t i = 0; i < c.taken.size(); ++i) ASSERT_EQ(vk_pool_pop(&pool), Block(i));
    std::set<const void*> given;
    for (size_t i = 0; i < c.gives.size(); ++i) {
      const vk_pool_give_result result = vk_pool_push(&pool, c.gives[i]);
      EXPECT_EQ(result, c.results[i]) << "give " << i;
      if (result == VK_POOL_GIVEN) given.insert(c.gives[i]);
    }
    // What is free afterwards is what was never taken plus what was given once: no block twice,
    // none lost.
    const std::vector<uint8_t*> afterwards = TakeAll();
    EXPECT_EQ(afterwards.size(), kCount - c.taken.size() + given.size());
    for (const void* block : given) {
      EXPECT_NE(std::find(afterwards.begin(), afterwards.end(), block), afterwards.end());
    }
  }
}

TEST_F(KernelPoolTest, AnyOrderOfGivesRestoresTheWholePool) {
  const uint32_t seed = 20260105;
  uint32_t state = seed;
  for (int round = 0; round < 200; ++round) {
    SCOPED_TRACE(::testing::Message() << "seed " << seed << " round " << round);
    std::vector<uint8_t*> taken = TakeAll();
    ASSERT_EQ(taken.size(), kCount);
    for (size_t i = taken.size(); i > 1; --i) {
      state = state * 1103515245u + 12345u;
      std::swap(taken[i - 1], taken[(state >> 16) % i]);
    }
    for (uint8_t* block : taken) {
      ASSERT_EQ(vk_pool_push(&pool, block), VK_POOL_GIVEN);
      ASSERT_EQ(vk_pool_push(&pool, block), VK_POOL_REFUSED);
    }
    EXPECT_EQ(pool.top, kCount);
  }
}

}  // namespace
