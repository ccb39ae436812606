#include "runtime/realtime/FramePool.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <limits>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "driver/VelmorantInterfaceDriver.h"
#include "host/ClassFactory.h"
#include "host/Memory.h"
#include "hostlink/FrameRecord.h"
#include "module/VelmorantInterfaceModule.h"
#include "tests/support/ByteWriter.h"

namespace velmorant::runtime {
namespace {

using testing::ByteWriter;

constexpr size_t kFrameSize = sizeof(FrameRecord);

bool Aligned(const void* block) {
  return reinterpret_cast<std::uintptr_t>(block) % alignof(std::max_align_t) == 0;
}

// Frame blocks until the pool refuses one.
std::vector<void*> TakeAllFrames() {
  std::vector<void*> blocks;
  while (void* block = HostAllocFrame(kFrameSize)) blocks.push_back(block);
  return blocks;
}

void FreeAll(const std::vector<void*>& blocks) {
  for (void* block : blocks) HostFree(block);
}

// Every test gets a pool of its own, so counters start at zero; a pool configured by someone else
// in this process is put back afterwards.
class FramePoolTest : public ::testing::Test {
 protected:
  static constexpr size_t kBlocks = 64;

  void SetUp() override {
    previousCapacity = ReadFramePoolStats().capacity;
    ASSERT_TRUE(ResetFramePoolForTests()) << "a frame block of an earlier test is still out";
    ASSERT_TRUE(ConfigureFramePool(kBlocks));
  }

  void TearDown() override {
    EXPECT_EQ(ReadFramePoolStats().inUse, 0u);
    ASSERT_TRUE(ResetFramePoolForTests());
    if (previousCapacity != 0) {
      ASSERT_TRUE(ConfigureFramePool(previousCapacity));
    }
  }

  size_t previousCapacity = 0;
};

TEST_F(FramePoolTest, HandsOutEveryBlockOnceThenRefusesAndCounts) {
  const std::vector<void*> blocks = TakeAllFrames();
  ASSERT_EQ(blocks.size(), kBlocks);
  EXPECT_EQ(std::set<void*>(blocks.begin(), blocks.end()).size(), kBlocks);
  for (void* block : blocks) EXPECT_TRUE(Aligned(block)) << block;

  // Whole records written into every block survive: no two blocks overlap.
  for (size_t i = 0; i < blocks.size(); ++i)
    std::memset(blocks[i], static_cast<int>(i), kFrameSize);
  for (size_t i = 0; i < blocks.size(); ++i) {
    const auto* bytes = static_cast<const unsigned char*>(blocks[i]);
    EXPECT_TRUE(std::all_of(bytes, bytes + kFrameSize,
                            [i](unsigned char b) { return static_cast<size_t>(b) == i; }))
        << "block " << i;
  }

  FramePoolStats stats = ReadFramePoolStats();
  EXPECT_EQ(stats.capacity, kBlocks);
  EXPECT_EQ(stats.inUse, kBlocks);
  EXPECT_EQ(stats.peak, kBlocks);
  EXPECT_EQ(stats.exhausted, 1u);  // the refusal that ended TakeAllFrames

  EXPECT_EQ(HostAllocFrame(kFrameSize), nullptr);
  EXPECT_EQ(ReadFramePoolStats().exhausted, 2u);

  FreeAll(blocks);
  stats = ReadFramePoolStats();
  EXPECT_EQ(stats.inUse, 0u);
  EXPECT_EQ(stats.peak, kBlocks);
  EXPECT_EQ(stats.exhausted, 2u);
}

TEST_F(FramePoolTest, FreedBlocksComeBackAndNoneIsLostOrAdded) {
  const std::vector<void*> first = TakeAllFrames();
  ASSERT_EQ(first.size(), kBlocks);

  // Give back every third block, in an order other than the one they came in.
  std::set<void*> freed;
  for (size_t i = first.size(); i-- > 0;) {
    if (i % 3 == 0) freed.insert(first[i]);
  }
  for (void* block : freed) HostFree(block);
  EXPECT_EQ(ReadFramePoolStats().inUse, kBlocks - freed.size());

  const std::vector<void*> again = TakeAllFrames();
  EXPECT_EQ(std::set<void*>(again.begin(), again.end()), freed);
  EXPECT_EQ(ReadFramePoolStats().peak, kBlocks);

  for (size_t i = 0; i < first.size(); ++i) {
    if (i % 3 != 0) HostFree(first[i]);
  }
  FreeAll(again);
  const std::vector<void*> all = TakeAllFrames();
  EXPECT_EQ(std::set<void*>(all.begin(), all.end()), std::set<void*>(first.begin(), first.end()));
  FreeAll(all);
}

// A frame record's size included: only HostAllocFrame hands out frame blocks.
TEST_F(FramePoolTest, PlainBlocksOfEverySizeComeFromTheHeapEvenWithThePoolEmpty) {
  const std::vector<void*> frames = TakeAllFrames();
  ASSERT_EQ(frames.size(), kBlocks);
  const std::set<void*> poolBlocks(frames.begin(), frames.end());
  const auto [lowest, highest] = std::minmax_element(frames.begin(), frames.end());
  const FramePoolStats before = ReadFramePoolStats();

  const size_t sizes[] = {0,      1, kFrameSize - 1, kFrameSize, kFrameSize + 1, 2 * kFrameSize,
                          1 << 20};
  std::vector<void*> heap;
  for (const size_t size : sizes) {
    SCOPED_TRACE(size);
    void* block = HostAlloc(size);
    ASSERT_NE(block, nullptr);
    EXPECT_TRUE(Aligned(block));
    const auto address = reinterpret_cast<std::uintptr_t>(block);
    EXPECT_TRUE(address < reinterpret_cast<std::uintptr_t>(*lowest) ||
                address > reinterpret_cast<std::uintptr_t>(*highest))
        << "inside the pool's range";
    std::memset(block, 0x5A, size);
    heap.push_back(block);
  }
  // More than a block holds is no frame record: refused, and not counted as the pool running dry.
  EXPECT_EQ(HostAllocFrame(2 * kFrameSize), nullptr);
  const FramePoolStats after = ReadFramePoolStats();
  EXPECT_EQ(after.inUse, kBlocks);
  EXPECT_EQ(after.exhausted, before.exhausted);

  FreeAll(heap);
  HostFree(nullptr);
  // A heap block taken into the pool would show up as one block too many.
  EXPECT_EQ(HostAllocFrame(kFrameSize), nullptr);
  FreeAll(frames);
  const std::vector<void*> all = TakeAllFrames();
  EXPECT_EQ(std::set<void*>(all.begin(), all.end()), poolBlocks);
  FreeAll(all);
}

TEST_F(FramePoolTest, UnconfiguredPoolRefusesFramesAndConfiguresOnlyOnce) {
  ASSERT_TRUE(ResetFramePoolForTests());

  EXPECT_EQ(HostAllocFrame(kFrameSize), nullptr);
  EXPECT_EQ(ReadFramePoolStats().exhausted, 1u);
  void* name = HostAlloc(16);
  EXPECT_NE(name, nullptr);
  HostFree(name);

  const struct {
    const char* name;
    size_t blocks;
    bool configured;
    size_t capacity;
  } steps[] = {
      {"no blocks", 0, false, 0},
      {"more blocks than indices", std::numeric_limits<size_t>::max(), false, 0},
      {"first real configuration", 8, true, 8},
      {"second configuration", 8, false, 8},
      {"second, larger", 16, false, 8},
  };
  for (const auto& step : steps) {
    SCOPED_TRACE(step.name);
    EXPECT_EQ(ConfigureFramePool(step.blocks), step.configured);
    EXPECT_EQ(ReadFramePoolStats().capacity, step.capacity);
  }
  const std::vector<void*> blocks = TakeAllFrames();
  EXPECT_EQ(blocks.size(), 8u);
  FreeAll(blocks);
}

// A module's frames take pool blocks; its name, even one exactly a frame record's size with the
// terminator, takes none and is assigned with the pool empty.
TEST_F(FramePoolTest, ModuleFramesTakeBlocksAndANameOfAFrameRecordsSizeDoesNot) {
  CVelmorantInterfaceDriver driver;
  driver.Start();
  IClassFactory* factory = driver.ClassFactory();
  ASSERT_NE(factory, nullptr);
  ClassId classId = {};
  void* created = nullptr;
  ASSERT_EQ(factory->ClassMapQuery(kClassMapEnumerate, 0, &classId, nullptr, nullptr, nullptr),
            S_OK);
  ASSERT_EQ(
      factory->ClassMapQuery(kClassMapCreate, 0, &classId, &kIidModuleObject, &created, nullptr),
      S_OK);
  auto* module = static_cast<CVelmorantInterfaceModule*>(static_cast<IModuleObject*>(created));
  const FramePoolStats start = ReadFramePoolStats();

  for (const bool poolEmpty : {false, true}) {
    SCOPED_TRACE(poolEmpty ? "pool empty" : "blocks free");
    const std::vector<void*> held = poolEmpty ? TakeAllFrames() : std::vector<void*>();
    const FramePoolStats before = ReadFramePoolStats();
    const std::string name(kFrameSize - 1, poolEmpty ? 'e' : 'f');
    EXPECT_EQ(module->AssignObjectName(name.c_str()), S_OK);
    EXPECT_EQ(module->ObjectNameValue(), name);
    const FramePoolStats after = ReadFramePoolStats();
    EXPECT_EQ(after.inUse, before.inUse);
    EXPECT_EQ(after.peak, before.peak);
    EXPECT_EQ(after.exhausted, before.exhausted);
    FreeAll(held);
  }

  ByteWriter message;
  message.Tag("!CP_DAT#").I32(1).U16(0).U8(0).U8(4).U8(1).U8(0);
  for (int frame = 0; frame < 4; ++frame) message.U32(0).F64(frame);
  EXPECT_EQ(module->OnDatagram(0, 0, 0, static_cast<uint32_t>(message.Size()), message.Data()),
            S_OK);
  EXPECT_EQ(ReadFramePoolStats().inUse, start.inUse + 4) << "the frames come from the pool";
  EXPECT_EQ(module->Release(), 0u);
  driver.Stop();
  EXPECT_EQ(ReadFramePoolStats().inUse, start.inUse);
}

// Tasks decoding and consuming frames while configuration threads free frames of modules leaving
// OP: a block is never handed out twice, a holder's data is never touched by anyone else, and
// every block comes back.
TEST_F(FramePoolTest, ConcurrentAllocatorsAndFreersNeverShareABlock) {
  constexpr int kThreads = 8;
  constexpr int kRounds = 20000;
  constexpr size_t kMostHeld = 16;  // together more than the pool, so it runs dry now and then

  std::map<const void*, size_t> indexOf;
  {
    const std::vector<void*> blocks = TakeAllFrames();
    ASSERT_EQ(blocks.size(), kBlocks);
    for (size_t i = 0; i < blocks.size(); ++i) indexOf[blocks[i]] = i;
    FreeAll(blocks);
  }
  // 0 = free, else the thread holding the block.
  std::vector<std::atomic<int>> owner(kBlocks);
  for (auto& o : owner) o.store(0);

  struct Held {
    FrameRecord* frame;
    int thread;
    int32_t stamp;
  };
  std::mutex mailboxMutex;
  std::vector<Held> mailbox;  // handed to whichever thread frees next

  std::atomic<uint64_t> refusals{0};
  std::atomic<uint64_t> unknownBlocks{0};
  std::atomic<uint64_t> doubleHandOuts{0};
  std::atomic<uint64_t> corruptions{0};
  std::atomic<bool> go{false};

  auto release = [&](const Held& held) {
    const FrameRecord& f = *held.frame;
    if (f.sequence != held.thread || f.values[0] != held.stamp ||
        f.extraValues[kExtraValueCount - 1] != held.stamp) {
      ++corruptions;
    }
    if (owner[indexOf.at(held.frame)].exchange(0) != held.thread) ++doubleHandOuts;
    HostFree(held.frame);
  };

  auto work = [&](int thread) {
    uint32_t random = 0x9E3779B9u * static_cast<uint32_t>(thread);
    auto next = [&random] {
      random ^= random << 13;
      random ^= random >> 17;
      random ^= random << 5;
      return random;
    };
    std::vector<Held> held;
    while (!go.load()) std::this_thread::yield();
    for (int32_t round = 0; round < kRounds; ++round) {
      const uint32_t choice = next();
      if (held.size() < kMostHeld && (choice & 1) == 0) {
        auto* frame = static_cast<FrameRecord*>(HostAllocFrame(kFrameSize));
        if (frame == nullptr) {
          ++refusals;
          continue;
        }
        const auto found = indexOf.find(frame);
        if (found == indexOf.end()) {
          ++unknownBlocks;
          continue;
        }
        if (owner[found->second].exchange(thread) != 0) ++doubleHandOuts;
        frame->sequence = thread;
        frame->values[0] = round;
        frame->extraValues[kExtraValueCount - 1] = round;
        held.push_back({frame, thread, round});
      } else if (!held.empty()) {
        const size_t pick = (choice >> 1) % held.size();
        const Held taken = held[pick];
        held[pick] = held.back();
        held.pop_back();
        if ((choice & 6) == 0) {
          std::lock_guard<std::mutex> lock(mailboxMutex);
          mailbox.push_back(taken);
        } else {
          release(taken);
        }
      } else {
        std::vector<Held> handed;
        {
          std::lock_guard<std::mutex> lock(mailboxMutex);
          handed.swap(mailbox);
        }
        for (const Held& h : handed) release(h);
      }
    }
    for (const Held& h : held) release(h);
  };

  std::vector<std::thread> threads;
  for (int t = 1; t <= kThreads; ++t) threads.emplace_back(work, t);
  go.store(true);
  for (std::thread& t : threads) t.join();
  for (const Held& h : mailbox) release(h);

  EXPECT_EQ(unknownBlocks.load(), 0u);
  EXPECT_EQ(doubleHandOuts.load(), 0u);
  EXPECT_EQ(corruptions.load(), 0u);
  const FramePoolStats stats = ReadFramePoolStats();
  EXPECT_EQ(stats.inUse, 0u);
  EXPECT_LE(stats.peak, kBlocks);
  // The probe at the start refused once.
  EXPECT_EQ(stats.exhausted, refusals.load() + 1);
  const std::vector<void*> all = TakeAllFrames();
  EXPECT_EQ(all.size(), kBlocks);
  FreeAll(all);
}

}  // namespace
}  // namespace velmorant::runtime
