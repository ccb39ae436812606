#include "hostlink/FrameStream.h"

#include <gtest/gtest.h>

#include <vector>

#include "host/SharedTypes.h"
#include "tests/support/ByteWriter.h"
#include "tests/support/FakeMemory.h"

namespace velmorant {
namespace {

using testing::ByteWriter;
using testing::FakeMemory;

// A binary64 data message that declares `declared` frames and carries `carried` of them whole.
std::vector<uint8_t> DataMessage(int32_t sequence, int declared, int carried, uint8_t select = 0) {
  ByteWriter w;
  w.Tag("!CP_DAT#").I32(sequence).U16(0).U8(select).U8(static_cast<uint8_t>(declared));
  w.U8(kAxisCount).U8(0);
  for (int i = 0; i < carried; ++i) w.U32(0).Fill(kAxisCount * 8, 0);
  return {w.Data(), w.Data() + w.Size()};
}

class FrameStreamTest : public ::testing::Test {
 protected:
  void SetUp() override { FakeMemory::Reset(); }
  void TearDown() override {
    ClearFrameQueue(queue);
    EXPECT_EQ(FakeMemory::Outstanding(), 0);
  }

  DataMessageReceipt Receive(const std::vector<uint8_t>& message) {
    return ReceiveDataMessage(message.data(), static_cast<uint32_t>(message.size()), queue,
                              lastSequence);
  }

  FrameQueue queue;
  int32_t lastSequence = 0;
};

// What the receipt reports for a message after a first one of sequences 1 to 10. The step from
// one message's first sequence to the next may not exceed the new message's frame count.
TEST_F(FrameStreamTest, ReceiptReportsWhatTheMessageDidToTheQueue) {
  struct Case {
    const char* name;
    std::vector<uint8_t> message;
    bool taken;
    bool queueReset;
    int32_t framesInMessage;
    int32_t after;
    int32_t lastSequence;
  };
  const std::vector<uint8_t> full = DataMessage(11, 10, 10);
  const Case cases[] = {
      {"header cut short", std::vector<uint8_t>(full.begin(), full.begin() + 17), false, false, 0,
       10, 1},
      {"the next message", full, true, false, 10, 20, 11},
      {"declares more than it carries", DataMessage(11, 10, 2), true, false, 10, 12, 11},
      {"overlaps the held frames", DataMessage(5, 10, 10), true, false, 10, 14, 5},
      {"repeats the previous first sequence", DataMessage(1, 3, 3), true, true, 3, 3, 1},
      {"leaps by more than its own count", DataMessage(100, 4, 4), true, true, 4, 4, 100},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ClearFrameQueue(queue);
    lastSequence = 0;
    ASSERT_TRUE(Receive(DataMessage(1, 10, 10)).taken);

    const DataMessageReceipt receipt = Receive(c.message);
    EXPECT_EQ(receipt.taken, c.taken);
    EXPECT_EQ(receipt.queueReset, c.queueReset);
    EXPECT_EQ(receipt.framesInMessage, c.framesInMessage);
    if (c.taken) {
      EXPECT_EQ(receipt.queueLengthBeforeInsert, c.queueReset ? 0 : 10);
    }
    EXPECT_EQ(receipt.queueLengthAfterInsert, c.taken ? c.after : 0);
    EXPECT_EQ(CountQueuedFrames(queue), c.after);
    EXPECT_EQ(lastSequence, c.lastSequence);
    EXPECT_EQ(receipt.framesDropped, 0);
  }
}

TEST_F(FrameStreamTest, ReceiptCountsTheFramesGivenUpAtTheBound) {
  int32_t sequence = 1;
  while (CountQueuedFrames(queue) < kMaxQueuedFrames) {
    ASSERT_EQ(Receive(DataMessage(sequence, 8, 8)).framesDropped, 0);
    sequence += 8;
  }
  const DataMessageReceipt receipt = Receive(DataMessage(sequence, 8, 8));
  EXPECT_EQ(receipt.framesDropped, 8);
  EXPECT_EQ(receipt.queueLengthAfterInsert, kMaxQueuedFrames);
}

}  // namespace
}  // namespace velmorant
