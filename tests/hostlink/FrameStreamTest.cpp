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
                              marks);
  }

  FrameQueue queue;
  ReceiveMarks marks;
  int32_t& lastSequence = marks.stream.lastSequence;
  int32_t& receivedEnd = marks.stream.receivedEnd;
};

// What the receipt reports for a message after a first one of sequences 1 to 10.
TEST_F(FrameStreamTest, ReceiptReportsWhatTheMessageDidToTheQueue) {
  struct Case {
    const char* name;
    std::vector<uint8_t> message;
    bool taken;
    bool late;
    bool stale;
    bool queueReset;
    int32_t after;
    int32_t lastSequence;
    int32_t receivedEnd;
  };
  const std::vector<uint8_t> full = DataMessage(11, 10, 10);
  const Case cases[] = {
      {"header cut short", std::vector<uint8_t>(full.begin(), full.begin() + 17), false, false,
       false, false, 10, 1, 11},
      {"the next message", full, true, false, false, false, 20, 11, 21},
      {"declares more than it carries", DataMessage(11, 10, 2), true, false, false, false, 12, 11,
       21},
      {"overlaps the held frames", DataMessage(5, 10, 10), true, false, false, false, 14, 5, 15},
      {"after a lost message", DataMessage(21, 10, 10), true, false, false, false, 20, 21, 31},
      {"a duplicate", DataMessage(1, 10, 10), true, true, true, false, 10, 1, 11},
      // Beyond the newest frame is no gap: it goes in, and is no gap filled.
      {"a late copy that brings one frame more", DataMessage(1, 11, 11), true, true, false, false,
       11, 1, 12},
      {"a restart far ahead", DataMessage(2000, 4, 4), true, false, false, true, 4, 2000, 2004},
      {"a restart far back", DataMessage(-2000, 4, 4), true, false, false, true, 4, -2000, -1996},
      {"no frames", DataMessage(11, 0, 0), true, false, false, true, 0, 11, 11},
      {"no frames, a late copy", DataMessage(1, 0, 0), true, true, true, false, 10, 1, 11},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ClearFrameQueue(queue);
    marks = {};
    ASSERT_TRUE(Receive(DataMessage(1, 10, 10)).taken);

    const DataMessageReceipt receipt = Receive(c.message);
    EXPECT_EQ(receipt.taken, c.taken);
    EXPECT_EQ(receipt.late, c.late);
    EXPECT_EQ(receipt.stale, c.stale);
    EXPECT_EQ(receipt.queueReset, c.queueReset);
    // A message that changed nothing sets no length.
    EXPECT_EQ(receipt.queueLengthAfterInsert, c.taken && !c.stale ? c.after : 0);
    if (c.taken && !c.late) {
      EXPECT_EQ(receipt.queueLengthBeforeInsert, c.queueReset ? 0 : 10);
    }
    EXPECT_EQ(receipt.framesFilled, 0);
    EXPECT_EQ(receipt.framesDroppedAtRestart, c.queueReset ? 10 : 0);
    EXPECT_EQ(CountQueuedFrames(queue), c.after);
    EXPECT_EQ(lastSequence, c.lastSequence);
    EXPECT_EQ(receivedEnd, c.receivedEnd);
    EXPECT_EQ(receipt.droppedAtBound.givenUp, 0);
  }
}

// A datagram the network held back past a restart is a late copy of the stream left: it
// changes nothing, while the new stream goes on.
TEST_F(FrameStreamTest, LateCopiesOfTheStreamLeftAtARestartChangeNothing) {
  ASSERT_TRUE(Receive(DataMessage(5000, 10, 10)).taken);
  ASSERT_TRUE(Receive(DataMessage(1, 10, 10)).queueReset);
  for (int32_t copy : {5000, 4990, 4500}) {
    SCOPED_TRACE(copy);
    const DataMessageReceipt receipt = Receive(DataMessage(copy, 10, 10));
    EXPECT_TRUE(receipt.stale);
    EXPECT_FALSE(receipt.queueReset);
  }
  EXPECT_FALSE(Receive(DataMessage(11, 10, 10)).queueReset);
  EXPECT_EQ(CountQueuedFrames(queue), 20);
  EXPECT_EQ(lastSequence, 11);
  // Beyond the stream left's newest message it is news again: a restart.
  EXPECT_TRUE(Receive(DataMessage(5011, 10, 10)).queueReset);
}

// A late gap fill: the frames between held ones are what it counts.
TEST_F(FrameStreamTest, LateFramesIntoAGapAreCountedAsFilled) {
  ASSERT_TRUE(Receive(DataMessage(1, 10, 10)).taken);
  ASSERT_FALSE(Receive(DataMessage(21, 10, 10)).late);
  const DataMessageReceipt receipt = Receive(DataMessage(11, 10, 10));
  EXPECT_TRUE(receipt.late);
  EXPECT_EQ(receipt.framesFilled, 10);
  EXPECT_EQ(receipt.queueLengthAfterInsert, 30);
}

TEST_F(FrameStreamTest, ReceiptCountsTheFramesGivenUpAtTheBound) {
  int32_t sequence = 1;
  while (CountQueuedFrames(queue) < kMaxQueuedFrames) {
    ASSERT_EQ(Receive(DataMessage(sequence, 8, 8)).droppedAtBound.givenUp, 0);
    sequence += 8;
  }
  const DataMessageReceipt receipt = Receive(DataMessage(sequence, 8, 8));
  EXPECT_EQ(receipt.droppedAtBound.givenUp, 8);
  EXPECT_EQ(receipt.queueLengthAfterInsert, kMaxQueuedFrames);
}

}  // namespace
}  // namespace velmorant
