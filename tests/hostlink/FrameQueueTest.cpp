#include "hostlink/FrameQueue.h"

#include <gtest/gtest.h>

#include <cstring>
#include <limits>
#include <vector>

#include "host/Memory.h"
#include "hostlink/SequenceRule.h"
#include "tests/support/ByteWriter.h"
#include "tests/support/FakeMemory.h"
#include "tests/support/ModuleHarness.h"
#include "tests/support/ModuleProbe.h"

namespace velmorant {
namespace {

using testing::ByteWriter;
using testing::FakeMemory;

constexpr int32_t kMin = std::numeric_limits<int32_t>::min();
constexpr int32_t kMax = std::numeric_limits<int32_t>::max();
constexpr int32_t kNone = kMin;

// The queue frees with HostFree, so its frames come from the same service. `tag` lands in
// values[0] to tell an old record from the one that replaced it.
FrameRecord* NewFrame(int32_t sequence, double tag, uint8_t messageFrames) {
  auto* frame = static_cast<FrameRecord*>(HostAllocFrame(sizeof(FrameRecord)));
  std::memset(frame, 0, sizeof(FrameRecord));
  frame->sequence = sequence;
  frame->values[0] = tag;
  frame->messageFrames = messageFrames;
  return frame;
}

// Frames first .. first + count - 1, linked in that order, as one message of `count` frames.
FrameRecord* Chain(int32_t first, int32_t count, double tag) {
  FrameRecord* chain = nullptr;
  FrameRecord** tail = &chain;
  for (int32_t i = 0; i < count; ++i) {
    *tail = NewFrame(SequenceAfter(first, i), tag, static_cast<uint8_t>(count));
    tail = &(*tail)->next;
  }
  return chain;
}

std::vector<int32_t> Range(int32_t first, int32_t last) {
  std::vector<int32_t> sequences;
  for (int32_t s = first; s <= last; ++s) sequences.push_back(s);
  return sequences;
}

std::vector<int32_t> Sequences(const FrameQueue& queue) {
  std::vector<int32_t> sequences;
  for (const FrameRecord* f = queue.head; f != nullptr; f = f->next)
    sequences.push_back(f->sequence);
  return sequences;
}

FrameRecord* Find(const FrameQueue& queue, int32_t sequence) {
  for (FrameRecord* f = queue.head; f != nullptr; f = f->next) {
    if (f->sequence == sequence) return f;
  }
  return nullptr;
}

// After a message of sequences 12 to 16: the newest message starts at 12, the next frame due is
// 17. Wrap-around counts on: the sequence after the largest is the smallest. The stream a
// restart left, where a case has one, had its newest message at 5000 and frames up to 5009.
TEST(FrameQueueSequenceRuleTest, OnlyAFarLeapOrAnEmptyMessageRestarts) {
  constexpr auto kNewer = SequenceVerdict::kNewer;
  constexpr auto kOlder = SequenceVerdict::kOlder;
  constexpr auto kRestart = SequenceVerdict::kRestart;
  constexpr auto kStale = SequenceVerdict::kStale;
  const struct {
    const char* name;
    int32_t sequence;
    int32_t frames;
    int32_t last;
    int32_t end;
    bool left;
    SequenceVerdict verdict;
  } cases[] = {
      {"the next message", 17, 5, 12, 17, false, kNewer},
      {"one frame lost", 18, 5, 12, 17, false, kNewer},
      {"overlaps the newest", 13, 5, 12, 17, false, kNewer},
      {"gap of the restart distance", 17 + kRestartDistance, 5, 12, 17, false, kNewer},
      {"gap beyond it", 18 + kRestartDistance, 5, 12, 17, false, kRestart},
      {"repeats the newest", 12, 5, 12, 17, false, kOlder},
      {"a step back", 11, 5, 12, 17, false, kOlder},
      {"back by the restart distance", 12 - kRestartDistance, 5, 12, 17, false, kOlder},
      {"back beyond it", 11 - kRestartDistance, 5, 12, 17, false, kRestart},
      {"no frames, next", 17, 0, 12, 17, false, kRestart},
      {"no frames, far", 17 + 2 * kRestartDistance, 0, 12, 17, false, kRestart},
      {"no frames, a late copy", 12, 0, 12, 17, false, kStale},
      {"no frames, further back", 2, 0, 12, 17, false, kStale},
      {"counts on past the largest", kMin, 255, kMax - 254, kMin, false, kNewer},
      {"a late one from before the wrap", kMax - 254, 255, kMin, kMin + 255, false, kOlder},
      {"half the sequence space ahead", kMin, 255, 0, 255, false, kRestart},
      {"half the sequence space back", 0, 255, kMin, kMin + 255, false, kRestart},
      {"a late copy of the stream left", 4990, 10, 12, 17, true, kStale},
      {"the left stream's newest again", 5000, 10, 12, 17, true, kStale},
      {"no frames, of the stream left", 5000, 0, 12, 17, true, kStale},
      {"beyond the left stream's newest", 5001, 10, 12, 17, true, kRestart},
      {"far behind the left stream too", 5000 - 2 * kRestartDistance, 10, 12, 17, true, kRestart},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    LeftStream left;
    left.known = c.left;
    left.marks = {5000, 5010};
    EXPECT_EQ(JudgeSequence(c.sequence, c.frames, {c.last, c.end}, left), c.verdict);
  }
}

class FrameQueueTest : public ::testing::Test {
 protected:
  void SetUp() override { FakeMemory::Reset(); }

  void TearDown() override {
    ClearFrameQueue(queue);
    EXPECT_EQ(FakeMemory::Outstanding(), 0) << "frames left behind";
  }

  // Every frame the queue does not hold has been freed, its count is the list's length, its tail
  // the last frame, and every frame is found at its sequence.
  void ExpectConsistent() {
    const std::vector<int32_t> held = Sequences(queue);
    EXPECT_EQ(CountQueuedFrames(queue), static_cast<int32_t>(held.size()));
    EXPECT_EQ(FakeMemory::Outstanding(), CountQueuedFrames(queue));
    const FrameRecord* last = nullptr;
    int32_t indexed = 0;
    for (const FrameRecord* f = queue.head; f != nullptr; f = f->next) last = f;
    EXPECT_EQ(queue.tail, last);
    for (const FrameRecord* slot : queue.bySequence) indexed += slot != nullptr ? 1 : 0;
    EXPECT_EQ(indexed, CountQueuedFrames(queue));
    for (const FrameRecord* f = queue.head; f != nullptr; f = f->next) {
      EXPECT_EQ(queue.bySequence[static_cast<uint32_t>(f->sequence) % kMaxQueuedFrames], f);
    }
  }

  // The queue holds `held`, runs of consecutive sequences each brought as one message, with the
  // stream at `current`: applied already, or next to apply. Built through the queue's own merge.
  void Hold(const std::vector<int32_t>& held, int32_t current = kNone, bool applied = false) {
    ClearFrameQueue(queue);
    for (size_t i = 0; i < held.size();) {
      size_t run = 1;
      while (i + run < held.size() && held[i + run] == SequenceAfter(held[i + run - 1], 1)) ++run;
      PassedFrames bound;
      MergeNewer(queue, Chain(held[i], static_cast<int32_t>(run), 1.0), bound);
      i += run;
    }
    if (current == kNone) return;
    queue.current = Find(queue, current);
    queue.started = true;
    queue.settled = applied ? current : SequenceAfter(current, -1);
  }

  FrameQueue queue;
};

TEST_F(FrameQueueTest, ClearFreesEveryFrameAndCountsThoseNotApplied) {
  EXPECT_EQ(ClearFrameQueue(queue), 0);
  const struct {
    const char* name;
    int32_t current;
    bool applied;
    int32_t notApplied;
  } cases[] = {
      {"stream not started", kNone, false, 5},
      {"current next to apply", 14, false, 3},
      {"current applied", 14, true, 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Hold(Range(12, 16), c.current, c.applied);
    EXPECT_EQ(ClearFrameQueue(queue), c.notApplied);
    EXPECT_EQ(queue.head, nullptr);
    EXPECT_EQ(queue.current, nullptr);
    EXPECT_FALSE(queue.started);
    ExpectConsistent();
  }
}

TEST_F(FrameQueueTest, NewerChainReplacesFromItsFirstFrameTheStreamHasNotPassed) {
  const struct {
    const char* name;
    std::vector<int32_t> held;
    int32_t current;
    bool applied;
    int32_t first;
    int32_t count;
    int32_t taken;
    std::vector<int32_t> expected;
    int32_t expectedCurrent;
  } cases[] = {
      {"into an empty queue", {}, kNone, false, 12, 5, 5, Range(12, 16), kNone},
      {"overlap, current before it", Range(12, 16), 13, false, 14, 5, 5, Range(12, 18), 13},
      {"current replaced by its new version", Range(12, 16), 15, false, 14, 2, 1, Range(12, 15),
       15},
      // The stream never goes back: what it passed is dropped from the chain, and a frame beyond
      // the chain's end that is current stays.
      {"starts behind the applied current", Range(12, 16), 15, true, 14, 4, 2, Range(12, 17), 15},
      {"ends before current: changes nothing", Range(12, 20), 18, false, 14, 3, 0, Range(12, 20),
       18},
      {"ends at the applied current", Range(12, 20), 18, true, 14, 5, 0, Range(12, 20), 18},
      {"takes back what follows its end", Range(12, 20), 13, false, 15, 2, 2, Range(12, 16), 13},
      {"appended", Range(12, 16), 16, false, 17, 5, 5, Range(12, 21), 16},
      {"appended after a gap", Range(12, 16), 14, false, 20, 2, 2,
       {12, 13, 14, 15, 16, 20, 21}, 14},
      {"not started: replaces from the head", Range(12, 16), kNone, false, 12, 3, 3, Range(12, 14),
       kNone},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Hold(c.held, c.current, c.applied);
    FrameRecord* const oldCurrent = queue.current;
    PassedFrames bound;

    EXPECT_EQ(MergeNewer(queue, Chain(c.first, c.count, 2.0), bound), c.taken);

    EXPECT_EQ(bound.givenUp + bound.lost, 0);
    EXPECT_EQ(Sequences(queue), c.expected);
    for (const FrameRecord* f = queue.head; f != nullptr; f = f->next) {
      SCOPED_TRACE(f->sequence);
      const bool fromChain = c.taken > 0 && f->sequence >= c.first &&
                             f->sequence < c.first + c.count &&
                             (c.current == kNone || f->sequence > c.current ||
                              (f->sequence == c.current && !c.applied));
      EXPECT_EQ(f->values[0], fromChain ? 2.0 : 1.0);
    }
    if (c.expectedCurrent == kNone) {
      EXPECT_EQ(queue.current, nullptr);
    } else {
      ASSERT_NE(queue.current, nullptr);
      EXPECT_EQ(queue.current->sequence, c.expectedCurrent);
      if (queue.current->values[0] == 1.0) {
        EXPECT_EQ(queue.current, oldCurrent);
      }
    }
    ExpectConsistent();
  }
}

// The bound keeps the newest frame and the 1023 sequence numbers before it. What it gives up
// the stream has passed: frames not yet applied count as given up, numbers without a frame as
// lost, frames applied go silently. A current frame it passes makes the oldest frame kept
// current.
TEST_F(FrameQueueTest, BoundKeepsTheNewestSpanAndPassesTheStreamOverTheRest) {
  const int32_t newest = kMaxQueuedFrames + kMaxFramesPerMessage - 1;
  const int32_t firstKept = newest - kMaxQueuedFrames + 1;
  std::vector<int32_t> gappy = Range(0, 99);
  for (int32_t s : Range(200, kMaxQueuedFrames - 1)) gappy.push_back(s);
  const struct {
    const char* name;
    std::vector<int32_t> held;
    int32_t current;
    bool applied;
    int32_t givenUp;
    int32_t lost;
    int32_t expectedCurrent;
  } cases[] = {
      {"not started", Range(0, kMaxQueuedFrames - 1), kNone, false, firstKept, 0, kNone},
      {"current at the head, next to apply", Range(0, kMaxQueuedFrames - 1), 0, false, firstKept,
       0, firstKept},
      {"current applied, one consumed before it", Range(0, kMaxQueuedFrames - 1), 1, true,
       firstKept - 2, 0, firstKept},
      {"current beyond what goes, applied frames only", Range(0, kMaxQueuedFrames - 1), 500, false,
       0, 0, 500},
      {"a gap among what goes", gappy, 0, false, firstKept - 100, 100, firstKept},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Hold(c.held, c.current, c.applied);
    PassedFrames bound;

    EXPECT_EQ(MergeNewer(queue, Chain(kMaxQueuedFrames, kMaxFramesPerMessage, 2.0), bound),
              kMaxFramesPerMessage);

    EXPECT_EQ(bound.givenUp, c.givenUp);
    EXPECT_EQ(bound.lost, c.lost);
    const int32_t oldest = c.expectedCurrent == kNone ? firstKept : std::min(c.expectedCurrent, firstKept);
    EXPECT_EQ(Sequences(queue).front(), oldest);
    EXPECT_EQ(Sequences(queue).back(), newest);
    EXPECT_LE(CountQueuedFrames(queue), kMaxQueuedFrames);
    if (c.expectedCurrent == kNone) {
      EXPECT_EQ(queue.current, nullptr);
    } else {
      ASSERT_NE(queue.current, nullptr);
      EXPECT_EQ(queue.current->sequence, c.expectedCurrent);
      EXPECT_EQ(queue.settled, c.expectedCurrent - 1);
    }
    ExpectConsistent();
  }
}

// A late chain keeps only the frames that are missing and that the stream has not passed.
TEST_F(FrameQueueTest, LateFramesFillOnlyWhatIsMissingAheadOfTheStream) {
  const struct {
    const char* name;
    std::vector<int32_t> held;
    int32_t current;
    bool applied;
    int32_t first;
    int32_t count;
    int32_t filled;
    int32_t extended;
    std::vector<int32_t> after;
  } cases[] = {
      {"gaps between and after", {1, 2, 3, 6, 7, 10}, 2, false, 1, 12, 4, 2, Range(1, 12)},
      {"nothing missing", {4, 5, 6}, 4, false, 4, 3, 0, 0, {4, 5, 6}},
      {"all behind current", {8, 9, 10}, 9, false, 1, 8, 0, 0, {8, 9, 10}},
      {"not started: before the head", {5, 6}, kNone, false, 3, 3, 0, 2, {3, 4, 5, 6}},
      {"into an empty queue", {}, kNone, false, 7, 2, 0, 2, {7, 8}},
      {"across the wrap", {kMax - 1, kMin + 1}, kMax - 1, false, kMax - 1, 3, 2, 0,
       {kMax - 1, kMax, kMin, kMin + 1}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Hold(c.held, c.current, c.applied);
    PassedFrames bound;
    const LateFrames late = FillLate(queue, Chain(c.first, c.count, 2.0), bound);
    EXPECT_EQ(late.filled, c.filled);
    EXPECT_EQ(late.extended, c.extended);
    EXPECT_EQ(bound.givenUp + bound.lost, 0);
    EXPECT_EQ(Sequences(queue), c.after);
    if (c.current != kNone) {
      ASSERT_NE(queue.current, nullptr);
      EXPECT_EQ(queue.current->sequence, c.current);
      EXPECT_EQ(queue.current->values[0], 1.0) << "held frames are never replaced";
    }
    ExpectConsistent();
  }
}

// The stream passes one sequence number a cycle: a missing frame costs its cycle, counted lost,
// and its messages are counted in the frame count of the message that ends the gap.
TEST_F(FrameQueueTest, AdvancePassesOneSequenceACycleAndCountsGapsAtTheFrameAfterThem) {
  Hold({10});
  PassedFrames unused;
  MergeNewer(queue, Chain(14, 4, 1.0), unused);  // 11, 12, 13 missing; 14..17 of a 4-frame message
  PickFirstFrame(queue);
  PassedFrames passed;
  ASSERT_TRUE(SettleCurrent(queue, passed));
  EXPECT_FALSE(SettleCurrent(queue, passed)) << "applying it again is no new frame";
  for (int32_t missing : {11, 12, 13}) {
    SCOPED_TRACE(missing);
    EXPECT_EQ(AdvanceCurrent(queue, passed), AdvanceResult::kPassedLost);
    EXPECT_EQ(queue.current->sequence, 10);
    EXPECT_EQ(queue.settled, missing);
  }
  EXPECT_EQ(passed.lost, 3);
  EXPECT_EQ(passed.messagesLost, 0) << "counted when the gap ends";
  // What the stream passed stays passed: a late copy of it does not go in.
  PassedFrames bound;
  EXPECT_EQ(FillLate(queue, Chain(11, 3, 2.0), bound).filled, 0);
  EXPECT_EQ(AdvanceCurrent(queue, passed), AdvanceResult::kMoved);
  FreeConsumedFrames(queue);
  ASSERT_TRUE(SettleCurrent(queue, passed));
  EXPECT_EQ(passed.messagesLost, 1) << "3 frames over the 4 of the message after the gap";

  // A skip passes the next number too; giving up after current passes up to the last given up.
  EXPECT_EQ(PassNextSequence(queue).givenUp, 1);
  EXPECT_EQ(Sequences(queue), (std::vector<int32_t>{14, 16, 17}));
  const PassedFrames rest = GiveUpAfterCurrent(queue, 5);
  EXPECT_EQ(rest.givenUp, 2) << "as many as follow";
  EXPECT_EQ(queue.settled, 17);
  EXPECT_EQ(AdvanceCurrent(queue, passed), AdvanceResult::kStarved);
  ExpectConsistent();
}

TEST_F(FrameQueueTest, FramesBeforeTheFirstLimitsAreGivenUpUpToTheNewestMessage) {
  Hold({1, 2, 3, 6, 7, 8, 9});
  const PassedFrames passed = GiveUpBefore(queue, 7);
  EXPECT_EQ(passed.givenUp, 4);
  EXPECT_EQ(passed.lost, 2);
  EXPECT_EQ(Sequences(queue), (std::vector<int32_t>{7, 8, 9}));
  EXPECT_EQ(GiveUpBefore(queue, 7).givenUp, 0) << "only once";
  // The stream has passed 6: a late copy of it no longer goes in.
  PassedFrames bound;
  EXPECT_EQ(FillLate(queue, Chain(4, 3, 2.0), bound).extended, 0);
  EXPECT_EQ(PickFirstFrame(queue).lost, 0);
  EXPECT_EQ(queue.current->sequence, 7);
  ExpectConsistent();
}

TEST_F(FrameQueueTest, FreeConsumedFramesFreesOnlyWhatLiesBeforeCurrent) {
  Hold(Range(12, 16));
  FreeConsumedFrames(queue);
  EXPECT_EQ(Sequences(queue), Range(12, 16));
  Hold(Range(12, 16), 14);
  FrameRecord* const third = queue.current;
  const uint64_t freesBefore = FakeMemory::Frees();
  FreeConsumedFrames(queue);
  EXPECT_EQ(queue.head, third);
  EXPECT_EQ(Sequences(queue), Range(14, 16));
  EXPECT_EQ(FakeMemory::Frees() - freesBefore, 2u);
  ExpectConsistent();
}

// The queue as the data messages of a module shape it.
class FrameQueueMessagesTest : public testing::ModuleTest {
 protected:
  // A data message of `frames` f64 frames with one value each, `tag`.
  void Send(int32_t sequence, int32_t frames, double tag) {
    ByteWriter w;
    w.Tag("!CP_DAT#").I32(sequence).U16(0).U8(0).U8(static_cast<uint8_t>(frames)).U8(1).U8(0);
    for (int32_t i = 0; i < frames; ++i) w.U32(0).F64(tag);
    Deliver(w.Data(), w.Size());
  }

  std::vector<int32_t> Held() const { return Sequences(Probe(module).frameQueue); }
};

TEST_F(FrameQueueMessagesTest, SequenceRuleAndMergeKeepTheStatistics) {
  const struct {
    const char* name;
    int32_t currentAt;  // of the held 12..16, next to apply
    int32_t sequence;
    int32_t frames;
    std::vector<int32_t> expected;
    int32_t expectedCurrent;
    uint32_t resets;
    bool late;  // taken as late: only what is missing went in
  } cases[] = {
      {"overlap keeps current", 13, 14, 5, Range(12, 18), 13, 0, false},
      {"current follows its sequence", 15, 14, 2, Range(12, 15), 15, 0, false},
      {"ends before current: changes nothing", 16, 14, 2, Range(12, 16), 16, 0, true},
      {"leap of F appends", kNone, 17, 5, Range(12, 21), kNone, 0, false},
      {"a lost frame leaves a gap", 14, 18, 5, {12, 13, 14, 15, 16, 18, 19, 20, 21, 22}, 14, 0,
       false},
      {"far ahead restarts", 14, 18 + kRestartDistance, 5,
       Range(18 + kRestartDistance, 22 + kRestartDistance), kNone, 1, false},
      {"a repeat changes nothing", 13, 12, 3, Range(12, 16), 13, 0, true},
      {"a late one fills what is missing", kNone, 11, 3, Range(11, 16), kNone, 0, true},
      {"far back restarts", 13, 11 - kRestartDistance, 3,
       Range(11 - kRestartDistance, 13 - kRestartDistance), kNone, 1, false},
      {"F = 0 flushes and adds nothing", 13, 13, 0, {}, kNone, 1, false},
      {"F = 0 at or before the newest is a late copy", 13, 12, 0, Range(12, 16), 13, 0, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TearDown();
    SetUp();
    Probe(module).lastSequence = 10;
    Send(12, 5, 1.0);
    ASSERT_EQ(Held(), Range(12, 16));
    EXPECT_EQ(Probe(module).moduleOutputs.queueResetCount.Get(), 0u);
    EXPECT_EQ(Probe(module).moduleOutputs.queueLengthBeforeInsert.Get(), 0);
    EXPECT_EQ(Probe(module).moduleOutputs.queueLengthAfterInsert.Get(), 5);
    FrameQueue& queue = Probe(module).frameQueue;
    if (c.currentAt != kNone) {
      queue.current = Find(queue, c.currentAt);
      queue.started = true;
      queue.settled = c.currentAt - 1;
    }

    Send(c.sequence, c.frames, 2.0);

    EXPECT_EQ(Held(), c.expected);
    if (c.expectedCurrent == kNone) {
      EXPECT_EQ(queue.current, nullptr);
    } else {
      ASSERT_NE(queue.current, nullptr);
      EXPECT_EQ(queue.current, Find(queue, c.expectedCurrent));
      EXPECT_EQ(queue.current->values[0],
                c.late || c.expectedCurrent < c.sequence ? 1.0 : 2.0);
    }
    EXPECT_EQ(Probe(module).moduleOutputs.queueResetCount.Get(), c.resets);
    EXPECT_EQ(Probe(module).streamDiagnostics.restarts, c.resets);
    EXPECT_EQ(Probe(module).moduleOutputs.queueLengthAfterInsert.Get(),
              static_cast<int32_t>(c.expected.size()));
    // What the buffer rule and the process image read stays that of the newest message.
    if (c.late) {
      EXPECT_EQ(Probe(module).moduleOutputs.queueLengthBeforeInsert.Get(), 0);
      EXPECT_EQ(Probe(module).lastSequence, 12);
      EXPECT_EQ(Probe(module).framesInMessage, 5);
    } else {
      EXPECT_EQ(Probe(module).moduleOutputs.queueLengthBeforeInsert.Get(), c.resets == 0 ? 5 : 0);
      EXPECT_EQ(Probe(module).lastSequence, c.sequence);
      EXPECT_EQ(Probe(module).framesInMessage, c.frames);
    }
  }
}

TEST_F(FrameQueueMessagesTest, CountingPastTheLargestSequenceGoesOn) {
  Send(kMax, 2, 1.0);
  EXPECT_EQ(Held(), (std::vector<int32_t>{kMax, kMin}));
  const uint32_t resets = Probe(module).moduleOutputs.queueResetCount.Get();

  Send(kMin, 2, 2.0);
  EXPECT_EQ(Probe(module).moduleOutputs.queueResetCount.Get(), resets);
  EXPECT_EQ(Held(), (std::vector<int32_t>{kMax, kMin, kMin + 1}));
  EXPECT_EQ(Probe(module).lastSequence, kMin);
}

TEST_F(FrameQueueMessagesTest, StreamingWithoutParametersStaysWithinTheBound) {
  ASSERT_EQ(Probe(module).parametersReceived, 0u);
  const int64_t baseline = FakeMemory::Outstanding();
  int32_t sequence = 1;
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
  EXPECT_EQ(Held(), Range(newest - kMaxQueuedFrames + 1, newest));
}

TEST_F(FrameQueueMessagesTest, ReleasingTheModuleFreesHeldFrames) {
  Send(1, 5, 1.0);
  ASSERT_EQ(CountQueuedFrames(Probe(module).frameQueue), 5);
  EXPECT_EQ(primary->Release(), 0u);
  primary = nullptr;
  module = nullptr;
  EXPECT_EQ(FakeMemory::Outstanding(), 0);
}

}  // namespace
}  // namespace velmorant
