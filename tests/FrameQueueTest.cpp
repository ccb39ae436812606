/*
 * Tests a singly linked queue of frame records at three levels: the rule that judges an incoming
 * sequence number, the functions that change the queue, and the data messages of a whole module.
 * Queue tests build a held list, pass in a second chain and compare the surviving sequences with a
 * table row. Held frames carry the tag 1.0 and incoming ones 2.0, so a check can tell which record
 * survived under a sequence. Allocation goes through FakeMemory, whose count of outstanding blocks
 * must match the frames still linked.
 */
#include "hostlink/FrameQueue.h"

#include <gtest/gtest.h>

#include <cstring>
#include <limits>
#include <vector>

#include "host/Memory.h"
#include "tests/support/ByteWriter.h"
#include "tests/support/FakeMemory.h"
#include "tests/support/ModuleHarness.h"
#include "tests/support/ModuleProbe.h"

namespace velmorant {
namespace {

using testing::ByteWriter;
using testing::FakeMemory;

// The two ends of the sequence space, which sit next to each other once counting wraps. Several
// tables also use kMin to mean "no current frame", so those tables cannot express a case whose
// current frame has sequence kMin.
constexpr int32_t kMin = std::numeric_limits<int32_t>::min();
constexpr int32_t kMax = std::numeric_limits<int32_t>::max();

// The queue frees with HostFree, so its frames come from the same service. `tag` lands in
// values[0] to tell an old record from the one that replaced it.
FrameRecord* NewFrame(int32_t sequence, double tag) {
  auto* frame = static_cast<FrameRecord*>(HostAllocFrame(sizeof(FrameRecord)));
  // Zeroing also leaves next null, so each new frame ends its list until another is linked behind
  // it.
  std::memset(frame, 0, sizeof(FrameRecord));
  frame->sequence = sequence;
  frame->values[0] = tag;
  return frame;
}

// Frames first .. first + count - 1, linked in that order.
FrameRecord* Chain(int32_t first, int32_t count, double tag) {
  FrameRecord* chain = nullptr;
  // tail points at the link to fill next, first the chain pointer itself and then the next field
  // of the last frame. The first frame therefore needs no special case, and a count of 0 returns
  // null.
  FrameRecord** tail = &chain;
  for (int32_t i = 0; i < count; ++i) {
    // Wrapping, as the module counts sequences.
    *tail = NewFrame(static_cast<int32_t>(static_cast<uint32_t>(first) + static_cast<uint32_t>(i)),
                     tag);
    tail = &(*tail)->next;
  }
  return chain;
}

std::vector<int32_t> Range(int32_t first, int32_t last) {
  std::vector<int32_t> sequences;
  // Both ends are included, and last < first gives an empty vector. last must stay below the
  // largest int32_t, because ++s has to step past it to end the loop; the wrap cases list their
  // sequences by hand instead.
  for (int32_t s = first; s <= last; ++s) sequences.push_back(s);
  return sequences;
}

std::vector<int32_t> Sequences(const FrameQueue& queue) {
  std::vector<int32_t> sequences;
  // Follows the links and ignores queue.count, so comparing the two sizes is a real check of the
  // count.
  for (const FrameRecord* f = queue.head; f != nullptr; f = f->next)
    sequences.push_back(f->sequence);
  return sequences;
}

// Returns the record itself, not a copy, so tests can compare addresses and make it current. A
// sequence that is not held gives nullptr.
FrameRecord* Find(const FrameQueue& queue, int32_t sequence) {
  for (FrameRecord* f = queue.head; f != nullptr; f = f->next) {
    if (f->sequence == sequence) return f;
  }
  return nullptr;
}

// After a message of sequences 12 to 16: the newest message starts at 12, the next frame due is
// 17. Wrap-around counts on: the sequence after the largest is the smallest.
TEST(FrameQueueSequenceRuleTest, OnlyAFarLeapOrAnEmptyMessageRestarts) {
  constexpr auto kNewer = SequenceVerdict::kNewer;
  constexpr auto kOlder = SequenceVerdict::kOlder;
  constexpr auto kRestart = SequenceVerdict::kRestart;
  // The distance ahead is measured from end and the distance back from last. With last 12 and end
  // 17, both 17 + kRestartDistance and 12 - kRestartDistance are still within reach, and one step
  // further in either direction restarts. A sequence such as 13 lies before end but after last, so
  // it counts as newer, not late.
  const struct {
    const char* name;
    int32_t sequence;
    // Frame count of the message being judged, whereas last and end describe the newest message
    // before it. With 0 frames the verdict is a restart even for sequence 17, the very one that
    // was due.
    int32_t frames;
    int32_t last;
    int32_t end;
    SequenceVerdict verdict;
  } cases[] = {
      {"the next message", 17, 5, 12, 17, kNewer},
      {"one frame lost", 18, 5, 12, 17, kNewer},
      {"overlaps the newest", 13, 5, 12, 17, kNewer},
      {"gap of the restart distance", 17 + kRestartDistance, 5, 12, 17, kNewer},
      {"gap beyond it", 18 + kRestartDistance, 5, 12, 17, kRestart},
      {"repeats the newest", 12, 5, 12, 17, kOlder},
      {"a step back", 11, 5, 12, 17, kOlder},
      {"back by the restart distance", 12 - kRestartDistance, 5, 12, 17, kOlder},
      {"back beyond it", 11 - kRestartDistance, 5, 12, 17, kRestart},
      {"no frames, next", 17, 0, 12, 17, kRestart},
      {"no frames, repeat", 12, 0, 12, 17, kRestart},
      {"counts on past the largest", kMin, 255, kMax - 254, kMin, kNewer},
      {"a late one from before the wrap", kMax - 254, 255, kMin, kMin + 255, kOlder},
      {"half the sequence space ahead", kMin, 255, 0, 255, kRestart},
      {"half the sequence space back", 0, 255, kMin, kMin + 255, kRestart},
  };
  // The rows at half the sequence space use sequences 2^31 apart, where the wrapped distance is
  // equal in both directions. Neither order can be claimed there, so both rows expect a restart.
  // The rows around the wrap are only 255 apart and keep their normal verdicts.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(JudgeSequence(c.sequence, c.frames, c.last, c.end), c.verdict);
  }
}

// Owns one queue per test and ties its contents to the allocation count. Tests that run several
// cases on this queue must clear it before building the next list.
class FrameQueueTest : public ::testing::Test {
 protected:
  // Starts the counters afresh, which the checks on absolute numbers of outstanding blocks and
  // frees depend on.
  void SetUp() override { FakeMemory::Reset(); }

  void TearDown() override {
    // Clearing comes first, so whatever is still outstanding afterwards is a frame that was
    // unlinked without being freed.
    ClearFrameQueue(queue);
    EXPECT_EQ(FakeMemory::Outstanding(), 0) << "frames left behind";
  }

  // Every frame the queue does not hold has been freed, and its count is the list's length.
  void ExpectOnlyHeldFramesAllocated() const {
    // Together the two checks catch a frame unlinked but not freed, a frame freed but still
    // counted, and a count that has drifted from the links.
    EXPECT_EQ(CountQueuedFrames(queue), static_cast<int32_t>(Sequences(queue).size()));
    EXPECT_EQ(FakeMemory::Outstanding(), CountQueuedFrames(queue));
  }

  // The queue holds frames first .. first + count - 1, set up without the code under test.
  void Hold(int32_t first, int32_t count) {
    // Overwrites head without freeing anything, so the queue must be empty beforehand. current is
    // left as it was.
    queue.head = Chain(first, count, 1.0);
    queue.count = count;
  }

  FrameQueue queue;
};

TEST_F(FrameQueueTest, ClearFreesEveryFrameAndForgetsCurrent) {
  // Clearing a queue that holds nothing must work too, since the table tests do so before their
  // first case.
  ClearFrameQueue(queue);
  EXPECT_EQ(CountQueuedFrames(queue), 0);

  Hold(12, 5);
  // Points current into the middle of the list, so the clear must reset it as well or it would
  // refer to a freed record.
  queue.current = Find(queue, 14);
  EXPECT_EQ(CountQueuedFrames(queue), 5);
  ClearFrameQueue(queue);
  EXPECT_EQ(queue.head, nullptr);
  EXPECT_EQ(queue.current, nullptr);
  EXPECT_EQ(FakeMemory::Outstanding(), 0);
}

TEST_F(FrameQueueTest, MergeReplacesFromTheChainsFirstSequenceAndCarriesCurrentBySequence) {
  // Stands for "no current frame"; no case here uses this value as a real sequence.
  constexpr int32_t kNone = kMin;
  const struct {
    const char* name;
    bool empty;         // start empty instead of with 12..16
    int32_t currentAt;  // held frame made current, or kNone
    int32_t first;      // the chain's first sequence
    int32_t count;
    std::vector<int32_t> expected;
    int32_t expectedCurrent;  // or kNone
  } cases[] = {
      {"into an empty queue", true, kNone, 12, 5, Range(12, 16), kNone},
      {"overlap, current before it", false, 13, 14, 5, Range(12, 18), 13},
      {"current replaced", false, 15, 14, 2, Range(12, 15), 15},
      {"current beyond the chain's end", false, 16, 14, 2, Range(12, 15), kNone},
      {"appended", false, 16, 17, 5, Range(12, 21), 16},
      {"appended after a gap", false, 14, 20, 2, {12, 13, 14, 15, 16, 20, 21}, 14},
      {"replaces from the head", false, 12, 12, 3, Range(12, 14), 12},
      {"starts before the head", false, 14, 10, 3, Range(10, 12), kNone},
      {"wholly before the head", false, kNone, 5, 2, Range(5, 6), kNone},
  };
  // The chain's first sequence is the cut. Merging 14 and 15 into 12 to 16 keeps 12 and 13, frees
  // 14, 15 and 16, and leaves 12 to 15. A current frame at 15 moves to the new record 15, while
  // one at 16 has no successor and becomes null.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ClearFrameQueue(queue);
    if (!c.empty) Hold(12, 5);
    queue.current = c.currentAt == kNone ? nullptr : Find(queue, c.currentAt);
    FrameRecord* const oldCurrent = queue.current;

    // The result is the number of frames given up to the queue bound. Replaced frames do not count
    // towards it, so it is 0 even in rows where held frames are freed.
    EXPECT_EQ(MergeFrames(queue, Chain(c.first, c.count, 2.0)), 0);

    EXPECT_EQ(Sequences(queue), c.expected);
    for (const FrameRecord* f = queue.head; f != nullptr; f = f->next) {
      SCOPED_TRACE(f->sequence);
      // Held frames below the cut keep their tag 1.0; from the cut onwards the records must be the
      // chain's.
      EXPECT_EQ(f->values[0], f->sequence < c.first ? 1.0 : 2.0);
    }
    if (c.expectedCurrent == kNone) {
      EXPECT_EQ(queue.current, nullptr);
    } else {
      ASSERT_NE(queue.current, nullptr);
      // Comparing addresses, not just sequences, shows that current points at a record still
      // linked in the queue and not at the freed one it replaced.
      EXPECT_EQ(queue.current, Find(queue, c.expectedCurrent));
      // A current frame the chain did not replace is the very same record.
      if (c.expectedCurrent < c.first) {
        EXPECT_EQ(queue.current, oldCurrent);
      }
    }
    ExpectOnlyHeldFramesAllocated();
  }
}

TEST_F(FrameQueueTest, FreeConsumedFramesFreesOnlyWhatLiesBeforeCurrent) {
  Hold(12, 5);
  FreeConsumedFrames(queue);
  EXPECT_EQ(Sequences(queue), Range(12, 16));
  EXPECT_EQ(queue.current, nullptr);

  // Nothing lies before the head, so this call must free nothing, just like the call above without
  // a current frame.
  queue.current = queue.head;
  FreeConsumedFrames(queue);
  EXPECT_EQ(Sequences(queue), Range(12, 16));

  FrameRecord* const third = Find(queue, 14);
  queue.current = third;
  FreeConsumedFrames(queue);
  EXPECT_EQ(queue.head, third);
  EXPECT_EQ(queue.current, third);
  EXPECT_EQ(Sequences(queue), Range(14, 16));
  // Just 12 and 13 were freed. The two earlier calls in this test must therefore not have added to
  // the total.
  EXPECT_EQ(FakeMemory::Frees(), 2u);
  ExpectOnlyHeldFramesAllocated();
}

TEST_F(FrameQueueTest, BoundGivesUpTheOldestFramesButNeverCurrent) {
  // Sequences start at 0 in this test, so -1 cannot be a held frame.
  constexpr int32_t kNone = -1;
  // The queue starts full with 0 to 1023 and the chain adds 1024 to 1278, so 255 frames have to
  // go.
  const int32_t newest = kMaxQueuedFrames + kMaxFramesPerMessage - 1;
  // Expected list when current is one of the oldest frames: the kept frame, then everything from
  // `from` on. With current at 0, frames 1 to 255 go instead of 0 to 254, leaving 1 + 1023 = 1024
  // frames.
  auto keep = [&](int32_t kept, int32_t from) {
    std::vector<int32_t> expected = {kept};
    for (int32_t s : Range(from, newest)) expected.push_back(s);
    return expected;
  };
  const struct {
    const char* name;
    int32_t currentAt;
    std::vector<int32_t> expected;
  } cases[] = {
      {"no current", kNone, Range(255, newest)},
      // With current at the head, the frames right after it go instead.
      {"current at the head", 0, keep(0, 256)},
      {"current 100 frames in", 100, keep(100, 256)},
      {"current past the frames given up", 500, Range(255, newest)},
      {"current at the last held frame", kMaxQueuedFrames - 1, Range(255, newest)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ClearFrameQueue(queue);
    Hold(0, kMaxQueuedFrames);
    queue.current = c.currentAt == kNone ? nullptr : Find(queue, c.currentAt);
    FrameRecord* const oldCurrent = queue.current;

    EXPECT_EQ(MergeFrames(queue, Chain(kMaxQueuedFrames, kMaxFramesPerMessage, 2.0)),
              kMaxFramesPerMessage);

    EXPECT_EQ(CountQueuedFrames(queue), kMaxQueuedFrames);
    EXPECT_EQ(Sequences(queue), c.expected);
    // The chain replaces none of the held frames here, so current must be the same record as
    // before, or still null.
    EXPECT_EQ(queue.current, oldCurrent);
    ExpectOnlyHeldFramesAllocated();
  }
}

TEST_F(FrameQueueTest, BoundCountsWhatIsHeldAfterReplacement) {
  const struct {
    const char* name;
    int32_t held;
    int32_t first;
    int32_t count;
    int32_t givenUp;
  } cases[] = {
      {"reaches the bound exactly", kMaxQueuedFrames - 1, kMaxQueuedFrames - 1, 1, 0},
      {"one over the bound", kMaxQueuedFrames, kMaxQueuedFrames, 1, 1},
      // 1000 frames stay below the chain, so 1000 + 255 - 1024 go.
      {"replaces the last 24", kMaxQueuedFrames, 1000, kMaxFramesPerMessage, 231},
      {"replaces all but the bound's room", kMaxQueuedFrames, kMaxQueuedFrames - 255, 255, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ClearFrameQueue(queue);
    Hold(0, c.held);

    EXPECT_EQ(MergeFrames(queue, Chain(c.first, c.count, 2.0)), c.givenUp);

    const int32_t newest = c.first + c.count - 1;
    // Sequences start at 0, so newest + 1 is the length before trimming. In the row starting at
    // 1000, newest is 1254 and 1255 - 231 = 1024 frames remain.
    const int32_t held = newest + 1 - c.givenUp;
    EXPECT_EQ(Sequences(queue), Range(c.givenUp, newest));
    EXPECT_EQ(CountQueuedFrames(queue), held);
    ExpectOnlyHeldFramesAllocated();
  }
}

// A late chain keeps only the frames that are missing and still ahead of current.
TEST_F(FrameQueueTest, LateFramesFillOnlyGapsAheadOfCurrent) {
  const struct {
    const char* name;
    std::vector<int32_t> held;
    int32_t current;  // kMin: none
    int32_t first;
    int32_t count;
    int32_t kept;
    std::vector<int32_t> after;
  } cases[] = {
      {"gaps between and after", {1, 2, 3, 6, 7, 10}, 2, 1, 12, 6, Range(1, 12)},
      {"nothing missing", {4, 5, 6}, 4, 4, 3, 0, {4, 5, 6}},
      {"all behind current", {8, 9, 10}, 9, 1, 8, 0, {8, 9, 10}},
      {"no current: before the head", {5, 6}, kMin, 3, 3, 2, {3, 4, 5, 6}},
      {"into an empty queue", {}, kMin, 7, 2, 2, {7, 8}},
      {"across the wrap",
       {kMax - 1, kMin + 1},
       kMax - 1,
       kMax - 1,
       3,
       2,
       {kMax - 1, kMax, kMin, kMin + 1}},
  };
  // In the first row the chain brings 1 to 12 with current at 2. Frame 1 is behind current, and 2,
  // 3, 6, 7 and 10 are already held, so 4, 5, 8, 9, 11 and 12 are kept. The six others must be
  // freed, which the allocation check at the end confirms.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ClearFrameQueue(queue);
    // Linked by hand because the held sequences have gaps, which Chain cannot produce.
    FrameRecord** tail = &queue.head;
    for (int32_t s : c.held) {
      *tail = NewFrame(s, 1.0);
      tail = &(*tail)->next;
    }
    queue.count = static_cast<int32_t>(c.held.size());
    queue.current = c.current == kMin ? nullptr : Find(queue, c.current);
    // Starts at a value the check below rejects, so FillGaps has to write the 0 itself.
    int32_t dropped = -1;
    EXPECT_EQ(FillGaps(queue, Chain(c.first, c.count, 2.0), dropped), c.kept);
    EXPECT_EQ(dropped, 0);
    EXPECT_EQ(Sequences(queue), c.after);
    if (c.current != kMin) {
      ASSERT_NE(queue.current, nullptr);
      EXPECT_EQ(queue.current->sequence, c.current);
      EXPECT_EQ(queue.current->values[0], 1.0) << "held frames are never replaced";
    }
    ExpectOnlyHeldFramesAllocated();
  }
}

TEST_F(FrameQueueTest, GivingUpFramesKeepsCurrent) {
  Hold(10, 10);
  queue.current = Find(queue, 13);
  EXPECT_EQ(DropFramesBefore(queue, 15), 4) << "10, 11, 12 and 14; current 13 stays";
  EXPECT_EQ(Sequences(queue), (std::vector<int32_t>{13, 15, 16, 17, 18, 19}));
  EXPECT_EQ(DropFramesAfterCurrent(queue, 3), 3);
  EXPECT_EQ(Sequences(queue), (std::vector<int32_t>{13, 18, 19}));
  EXPECT_EQ(DropFramesAfterCurrent(queue, 5), 2) << "as many as follow";
  EXPECT_EQ(Sequences(queue), (std::vector<int32_t>{13}));
  ExpectOnlyHeldFramesAllocated();

  // Only frame 13 is left. Without a current frame to protect it, dropping everything before 14
  // empties the queue.
  queue.current = nullptr;
  EXPECT_EQ(DropFramesAfterCurrent(queue, 5), 0) << "nothing without a current frame";
  EXPECT_EQ(DropFramesBefore(queue, 14), 1);
  EXPECT_EQ(queue.head, nullptr);
  ExpectOnlyHeldFramesAllocated();
}

// The queue as the data messages of a module shape it.
class FrameQueueMessagesTest : public testing::ModuleTest {
 protected:
  // A data message of `frames` f64 frames with one value each, `tag`.
  void Send(int32_t sequence, int32_t frames, double tag) {
    ByteWriter w;
    // The frame count travels in a single byte, so 255 is the most one message can announce. The
    // loop below must write exactly that many frames.
    w.Tag("!CP_DAT#").I32(sequence).U16(0).U8(0).U8(static_cast<uint8_t>(frames)).U8(1).U8(0);
    for (int32_t i = 0; i < frames; ++i) w.U32(0).F64(tag);
    Deliver(w.Data(), w.Size());
  }

  std::vector<int32_t> Held() const { return Sequences(Probe(module).frameQueue); }
};

TEST_F(FrameQueueMessagesTest, SequenceRuleAndMergeKeepTheStatistics) {
  constexpr int32_t kNone = kMin;
  const struct {
    const char* name;
    int32_t currentAt;  // of the held 12..16
    int32_t sequence;
    int32_t frames;
    std::vector<int32_t> expected;
    int32_t expectedCurrent;
    uint32_t resets;
  } cases[] = {
      {"overlap keeps current", 13, 14, 5, Range(12, 18), 13, 0},
      {"current follows its sequence", 15, 14, 2, Range(12, 15), 15, 0},
      {"current dropped", 16, 14, 2, Range(12, 15), kNone, 0},
      {"leap of F appends", kNone, 17, 5, Range(12, 21), kNone, 0},
      {"a lost frame leaves a gap", 14, 18, 5, {12, 13, 14, 15, 16, 18, 19, 20, 21, 22}, 14, 0},
      {"far ahead restarts", 14, 18 + kRestartDistance, 5,
       Range(18 + kRestartDistance, 22 + kRestartDistance), kNone, 1},
      {"a repeat changes nothing", 13, 12, 3, Range(12, 16), 13, 0},
      {"a late one fills what is missing", kNone, 11, 3, Range(11, 16), kNone, 0},
      {"far back restarts", 13, 11 - kRestartDistance, 3,
       Range(11 - kRestartDistance, 13 - kRestartDistance), kNone, 1},
      {"F = 0 flushes and adds nothing", 13, 13, 0, {}, kNone, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Runs the fixture's teardown and setup by hand so that each row gets a fresh module; the
    // counters checked next must read zero resets again after a row that caused one.
    TearDown();
    SetUp();
    // Puts the last sequence just before 12, so the first message is an ordinary step forward and
    // adds no reset.
    Probe(module).lastSequence = 10;
    Send(12, 5, 1.0);
    ASSERT_EQ(Held(), Range(12, 16));
    EXPECT_EQ(Probe(module).moduleOutputs.queueResetCount.Get(), 0u);
    EXPECT_EQ(Probe(module).moduleOutputs.queueLengthBeforeInsert.Get(), 0);
    EXPECT_EQ(Probe(module).moduleOutputs.queueLengthAfterInsert.Get(), 5);
    Probe(module).frameQueue.current =
        c.currentAt == kNone ? nullptr : Find(Probe(module).frameQueue, c.currentAt);

    Send(c.sequence, c.frames, 2.0);

    EXPECT_EQ(Held(), c.expected);
    // A message starting at or before the newest is late: it only fills gaps, and what the
    // buffer rule and the process image read stays that of the newest.
    const bool late = c.frames != 0 && c.sequence <= 12 && c.sequence > 12 - kRestartDistance;
    if (c.expectedCurrent == kNone) {
      EXPECT_EQ(Probe(module).frameQueue.current, nullptr);
    } else {
      ASSERT_NE(Probe(module).frameQueue.current, nullptr);
      EXPECT_EQ(Probe(module).frameQueue.current,
                Find(Probe(module).frameQueue, c.expectedCurrent));
      // The tag is 1.0 if the current record was held before the second message, and 2.0 if that
      // message replaced it. With current at 15 and a message from 14, it is 2.0.
      EXPECT_EQ(Probe(module).frameQueue.current->values[0],
                late || c.expectedCurrent < c.sequence ? 1.0 : 2.0);
    }
    EXPECT_EQ(Probe(module).moduleOutputs.queueResetCount.Get(), c.resets);
    EXPECT_EQ(Probe(module).streamDiagnostics.restarts, c.resets);
    if (late) {
      // Still 0 from the first message, as a late one does not touch this output. The length after
      // insertion does follow, for example to 6 once frame 11 is filled in.
      EXPECT_EQ(Probe(module).moduleOutputs.queueLengthBeforeInsert.Get(), 0);
      EXPECT_EQ(Probe(module).moduleOutputs.queueLengthAfterInsert.Get(),
                static_cast<int32_t>(c.expected.size()));
      EXPECT_EQ(Probe(module).lastSequence, 12);
      EXPECT_EQ(Probe(module).framesInMessage, 5);
    } else {
      // A restart empties the queue before the length is taken, so it reads 0 there and 5
      // otherwise.
      EXPECT_EQ(Probe(module).moduleOutputs.queueLengthBeforeInsert.Get(), c.resets == 0 ? 5 : 0);
      EXPECT_EQ(Probe(module).moduleOutputs.queueLengthAfterInsert.Get(),
                static_cast<int32_t>(c.expected.size()));
      EXPECT_EQ(Probe(module).lastSequence, c.sequence);
      EXPECT_EQ(Probe(module).framesInMessage, c.frames);
    }
  }
}

TEST_F(FrameQueueMessagesTest, CountingPastTheLargestSequenceGoesOn) {
  Send(kMax, 2, 1.0);
  EXPECT_EQ(Held(), (std::vector<int32_t>{kMax, kMin}));
  // Taken as a baseline, so the check below covers the second message alone, whatever the first
  // one did to the counter.
  const uint32_t resets = Probe(module).moduleOutputs.queueResetCount.Get();

  // kMin follows kMax and is already held, so this message replaces that frame and appends kMin +
  // 1.
  Send(kMin, 2, 2.0);
  EXPECT_EQ(Probe(module).moduleOutputs.queueResetCount.Get(), resets);
  EXPECT_EQ(Held(), (std::vector<int32_t>{kMax, kMin, kMin + 1}));
  EXPECT_EQ(Probe(module).lastSequence, kMin);
}

TEST_F(FrameQueueMessagesTest, StreamingWithoutParametersStaysWithinTheBound) {
  ASSERT_EQ(Probe(module).parametersReceived, 0u);
  // Blocks outstanding before the first message are not frames and are subtracted from the counts
  // below.
  const int64_t baseline = FakeMemory::Outstanding();
  int32_t sequence = 1;
  // Twelve messages of 255 frames bring 3060 in total. The queue grows to 1020 after four of them
  // and stays at 1024 from the fifth on.
  for (int message = 0; message < 12; ++message, sequence += kMaxFramesPerMessage) {
    SCOPED_TRACE(message);
    Send(sequence, kMaxFramesPerMessage, message);
    const int32_t held = CountQueuedFrames(Probe(module).frameQueue);
    EXPECT_LE(held, kMaxQueuedFrames);
    EXPECT_EQ(FakeMemory::Outstanding() - baseline, held);
    EXPECT_EQ(Probe(module).moduleOutputs.queueLengthAfterInsert.Get(), held);
  }
  EXPECT_EQ(Probe(module).moduleOutputs.queueResetCount.Get(), 0u);
  EXPECT_EQ(Probe(module).moduleOutputs.queueLengthBeforeInsert.Get(), kMaxQueuedFrames);
  // The newest frames are the ones kept.
  const int32_t newest = sequence - 1;
  // sequence has already moved past the last message, so newest is 3060 and the range runs from
  // 2037 to 3060.
  EXPECT_EQ(Held(), Range(newest - kMaxQueuedFrames + 1, newest));
}

TEST_F(FrameQueueMessagesTest, ReleasingTheModuleFreesHeldFrames) {
  Send(1, 5, 1.0);
  Probe(module).frameQueue.current = Find(Probe(module).frameQueue, 3);
  ASSERT_EQ(CountQueuedFrames(Probe(module).frameQueue), 5);
  // A result of 0 means this was the last reference, so the module is gone and its queue must have
  // been freed with it, including the frame that was current.
  EXPECT_EQ(primary->Release(), 0u);
  // Both pointers are cleared so that nothing run afterwards uses the released module.
  primary = nullptr;
  module = nullptr;
  EXPECT_EQ(FakeMemory::Outstanding(), 0);
}

}  // namespace
}  // namespace velmorant
