#include "runtime/realtime/SnapshotCell.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <thread>

namespace velmorant::runtime {
namespace {

// Many words, and not a whole number of them: room for a torn read to show.
struct Wide {
  uint64_t words[31];
  uint32_t tail;
};

Wide Filled(uint64_t value) {
  Wide w;
  for (uint64_t& word : w.words) word = value;
  w.tail = static_cast<uint32_t>(value);
  return w;
}

TEST(SnapshotCellTest, AReaderNeverSeesTwoPublishesMixed) {
  CSnapshotCell<Wide> cell(Filled(0));
  std::atomic<bool> done{false};
  std::thread writer([&] {
    for (uint64_t i = 1; i <= 1000000; ++i) cell.Publish(Filled(i));
    done.store(true);
  });
  uint64_t reads = 0;
  uint64_t previous = 0;
  while (!done.load()) {
    const Wide w = cell.Read();
    ++reads;
    for (uint64_t word : w.words) ASSERT_EQ(word, w.words[0]) << "read " << reads;
    ASSERT_EQ(w.tail, static_cast<uint32_t>(w.words[0]));
    ASSERT_GE(w.words[0], previous) << "never an older publish after a newer one";
    previous = w.words[0];
  }
  writer.join();
  EXPECT_EQ(cell.Read().words[0], 1000000u) << "the latest";
}

}  // namespace
}  // namespace velmorant::runtime
