#include "runtime/run/ModuleIndex.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

namespace velmorant::runtime {
namespace {

// Addresses only: the index never calls the modules. `stride` apart, as objects of one size lie.
std::vector<const ICyclicModule*> Modules(size_t count, uintptr_t stride) {
  std::vector<const ICyclicModule*> modules;
  for (size_t i = 0; i < count; ++i) {
    modules.push_back(reinterpret_cast<const ICyclicModule*>(0x7f0000100000 + i * stride));
  }
  return modules;
}

TEST(ModuleIndexTest, EveryModuleIsFoundAtItsOwnIndex) {
  const struct {
    size_t count;
    uintptr_t stride;
  } cases[] = {{1, 64}, {2, 64}, {64, 16}, {128, 64}, {128, 4096}, {128, 1 << 20}, {100, 48}};
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.count << " modules " << c.stride << " bytes apart");
    const std::vector<const ICyclicModule*> modules = Modules(c.count, c.stride);
    CModuleIndex index;
    index.Build(modules);
    for (size_t i = 0; i < c.count; ++i) ASSERT_EQ(index.Find(modules[i]), i) << "module " << i;
    // Between two modules and past the last: not one of them.
    EXPECT_EQ(index.Find(reinterpret_cast<const ICyclicModule*>(
                  reinterpret_cast<uintptr_t>(modules[0]) + c.stride / 2)),
              CModuleIndex::kNotFound);
    EXPECT_EQ(index.Find(Modules(c.count + 1, c.stride).back()), CModuleIndex::kNotFound);
    EXPECT_EQ(index.Find(nullptr), CModuleIndex::kNotFound);
  }
}

TEST(ModuleIndexTest, ARebuildForgetsTheModulesLeftOutAndSkipsNullEntries) {
  std::vector<const ICyclicModule*> modules = Modules(128, 64);
  CModuleIndex index;
  EXPECT_EQ(index.Find(modules[0]), CModuleIndex::kNotFound) << "nothing built yet";
  index.Build(modules);
  modules.resize(3);
  modules[1] = nullptr;
  index.Build(modules);
  EXPECT_EQ(index.Find(modules[0]), 0u);
  EXPECT_EQ(index.Find(modules[2]), 2u);
  EXPECT_EQ(index.Find(Modules(128, 64)[1]), CModuleIndex::kNotFound);
  EXPECT_EQ(index.Find(Modules(128, 64)[100]), CModuleIndex::kNotFound);
}

}  // namespace
}  // namespace velmorant::runtime
