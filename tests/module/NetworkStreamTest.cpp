#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <functional>
#include <set>
#include <vector>

#include "hostlink/FrameQueue.h"
#include "tests/support/ModuleProbe.h"
#include "tests/support/StreamHarness.h"

// A host streaming over a network that loses, duplicates, reorders and holds datagrams: the
// module keeps what it has, steps over what never came, drops what is stale, and says so.

namespace velmorant {
namespace {

constexpr int32_t kFirst = 1;

// What the network does to one message: delivered after `delay` further message periods less
// `early` cycles, `copies` times (0 = lost), and once more `echo` periods after that (0 = not).
struct Fate {
  int delay = 0;
  int copies = 1;
  int echo = 0;
  int early = 0;
};

// What a run of the stream showed, cycle by cycle.
struct StreamRun {
  std::vector<int32_t> applied;  // currentSequence after each cycle
  int32_t lastSent = 0;
  uint32_t resets = 0;
  // Cycles after the first applied frame that applied no new frame.
  int standstill = 0;
  int longestStandstill = 0;
  // Frames sent but never applied, up to the last one applied.
  int neverApplied = 0;
  // starvationCount when the last frame was applied.
  uint32_t starvation = 0;
};

class NetworkStreamTest : public testing::StreamTest {
 protected:
  void SetUp() override {
    StreamTest::SetUp();
    Probe(module).moduleInputs.bypassShaping = 1;  // an output tells which frame it came from
    SendLimits(AxisLimits{});
  }

  // Streams `messages` messages of `frames` frames, one every `frames / overlap` cycles, each
  // starting that many frames after the previous one; the network treats message m as
  // `fate(m)` says. Cycles on until everything delivered has had time to be applied.
  StreamRun Stream(int messages, int frames, const std::function<Fate(int)>& fate,
                   int overlap = 1) {
    const int period = frames / overlap;
    std::vector<std::vector<int32_t>> due(static_cast<size_t>(messages + 64) * period + 1);
    for (int m = 0; m < messages; ++m) {
      const Fate f = fate(m);
      for (int c = 0; c < f.copies; ++c) {
        due[static_cast<size_t>(m + f.delay) * period - f.early].push_back(kFirst + m * period);
      }
      if (f.echo != 0) {
        due[static_cast<size_t>(m + f.delay + f.echo) * period].push_back(kFirst + m * period);
      }
    }
    StreamRun run;
    run.lastSent = kFirst + (messages - 1) * period + frames - 1;
    std::set<int32_t> applied;
    int32_t previous = -1;
    int streak = 0;
    bool ended = false;
    for (size_t cycle = 0; cycle < due.size(); ++cycle) {
      for (int32_t sequence : due[cycle]) SendNumberedFrames(sequence, frames);
      Cycle();
      const int32_t current = outputs().currentSequence.Get();
      run.applied.push_back(current);
      // The stream's end is no standstill: the figures stop at its last frame.
      if (current == 0 || ended) continue;
      ended = current == run.lastSent;
      if (ended) run.starvation = outputs().starvationCount.Get();
      applied.insert(current);
      if (current == previous) {
        ++run.standstill;
        run.longestStandstill = std::max(run.longestStandstill, ++streak);
      } else {
        streak = 0;
      }
      previous = current;
    }
    for (int32_t s = kFirst; s <= *applied.rbegin(); ++s) run.neverApplied += applied.count(s) == 0;
    run.resets = outputs().queueResetCount.Get();
    return run;
  }

  const StreamDiagnostics& diagnostics() const { return Probe(module).streamDiagnostics; }
};

// Every 10th message lost: no restart; the axis stands only while the lost frames were due and
// then goes on from the next frame that came, and the counters name what was lost.
TEST_F(NetworkStreamTest, LostMessagesLeaveGapsThatTheCycleStepsOver) {
  const struct {
    const char* name;
    int frames;
    int every;
  } cases[] = {{"10 frames a message", 10, 10}, {"1 frame a message", 1, 7}, {"40 frames", 40, 5}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TearDown();
    SetUp();
    const int messages = 200;
    // The last message always comes: the figures end with it.
    auto lost = [&](int m) { return m % c.every == c.every / 2 && m < messages - 1; };
    const StreamRun run = Stream(messages, c.frames, [&](int m) {
      return Fate{0, lost(m) ? 0 : 1};
    });
    int lostMessages = 0;
    for (int m = 0; m < messages; ++m) lostMessages += lost(m);
    EXPECT_EQ(run.resets, 0u);
    EXPECT_EQ(run.neverApplied, lostMessages * c.frames);
    EXPECT_LE(run.longestStandstill, c.frames + 1);
    EXPECT_LE(run.standstill, lostMessages * c.frames + c.frames + 2);
    EXPECT_EQ(diagnostics().framesLost, static_cast<uint32_t>(run.neverApplied));
    EXPECT_EQ(diagnostics().messagesLost, static_cast<uint32_t>(lostMessages));
    EXPECT_EQ(diagnostics().restarts, 0u);
    EXPECT_EQ(outputs().skippedFrameCount.Get(), 0u);
  }
}

// Duplicates and late copies change nothing; a late message still ahead of the current frame
// fills its gap, one that comes after its frames were due is dropped as stale.
TEST_F(NetworkStreamTest, DuplicatesAndLateMessagesNeverRestartTheStream) {
  const struct {
    const char* name;
    std::function<Fate(int)> fate;
    int neverApplied;
    uint32_t stale;
  } cases[] = {
      {"every message twice",
       [](int) {
         return Fate{0, 2};
       },
       0, 200},
      {"every message again three periods later",
       [](int) {
         return Fate{0, 1, 3};
       },
       0, 200},
      // Message 5, 15, ... comes after its successor: its frames were due by then, so the cycle
      // has stepped over them.
      {"every 10th two periods late",
       [](int m) {
         return Fate{m % 10 == 5 ? 2 : 0, 1};
       },
       200, 20},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TearDown();
    SetUp();
    const StreamRun run = Stream(200, 10, c.fate);
    EXPECT_EQ(run.resets, 0u);
    EXPECT_EQ(diagnostics().restarts, 0u);
    EXPECT_EQ(run.neverApplied, c.neverApplied);
    EXPECT_EQ(diagnostics().staleMessagesDropped, c.stale);
    EXPECT_EQ(diagnostics().framesLost, static_cast<uint32_t>(c.neverApplied));
  }
}

// With a reserve of a message in the queue, a message overtaken by its successor still fills its
// gap before the cycle reaches it.
TEST_F(NetworkStreamTest, LateMessageAheadOfTheCurrentFrameFillsItsGap) {
  SendNumberedFrames(1, 10);
  SendNumberedFrames(11, 10);
  Cycles(3);  // picks frame 1, applies 1 and 2
  SendNumberedFrames(31, 10);
  SendNumberedFrames(21, 10);
  EXPECT_EQ(diagnostics().gapFramesFilled, 10u);
  std::vector<int32_t> applied;
  for (int c = 0; c < 40; ++c) {
    Cycle();
    applied.push_back(outputs().currentSequence.Get());
  }
  for (int c = 0; c < 38; ++c) EXPECT_EQ(applied[c], 3 + c);
  EXPECT_EQ(outputs().queueResetCount.Get(), 0u);
  EXPECT_EQ(diagnostics().framesLost, 0u);
}

// With every frame in two messages (overlap 2), losing one message in ten loses no frame.
TEST_F(NetworkStreamTest, OverlappingMessagesRideOutLoss) {
  const StreamRun run = Stream(
      400, 20,
      [](int m) {
        return Fate{0, m % 10 == 3 ? 0 : 1};
      },
      2);
  EXPECT_EQ(run.resets, 0u);
  EXPECT_EQ(run.neverApplied, 0);
  EXPECT_EQ(diagnostics().framesLost, 0u);
  EXPECT_LE(run.standstill, 3);
}

// An outage that holds the stream and then delivers it in a burst: the stale backlog goes at once
// (counted), and the queue is back near its usual fill within a message period, also when the
// burst's last messages land a cycle after the rest, below the allowance.
TEST_F(NetworkStreamTest, BurstAfterAnOutageIsNotPlayedBehindTheHost) {
  const struct {
    const char* name;
    int heldMessages;
    bool givesUp;
    int tail = 0;  // held messages that land with the next one, the rest a cycle before
  } cases[] = {{"200 ms", 20, true},
               {"200 ms, its last message a cycle after the rest", 20, true, 1},
               {"1.5 s, beyond the queue's bound", 150, true},
               {"20 ms: left to the gentle rule", 2, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TearDown();
    SetUp();
    // Messages 50 to 50 + held - 1 are held until the one after them is due.
    const int end = 50 + c.heldMessages;
    const StreamRun run = Stream(300, 10, [&](int m) {
      if (m < 50 || m >= end) return Fate{};
      return Fate{end - m, 1, 0, m < end - c.tail ? 1 : 0};
    });
    EXPECT_EQ(run.resets, 0u);
    const uint32_t givenUp =
        diagnostics().framesDroppedAsBacklog + diagnostics().framesDroppedAtBound;
    if (!c.givesUp) {
      EXPECT_EQ(givenUp, 0u);
      continue;
    }
    EXPECT_GT(givenUp, 0u);
    // The backlog counts among the skipped frames; the gentle rule may skip one more later.
    EXPECT_EQ(static_cast<uint32_t>(run.neverApplied),
              diagnostics().framesDroppedAtBound + outputs().skippedFrameCount.Get());
    EXPECT_GE(outputs().skippedFrameCount.Get(), diagnostics().framesDroppedAsBacklog);
    EXPECT_LE(outputs().skippedFrameCount.Get(), diagnostics().framesDroppedAsBacklog + 1);
    // From the burst's cycle on, the applied frame is behind the newest sent by no more than a
    // message and the band's long edge.
    const size_t burst = static_cast<size_t>(end) * 10;
    for (size_t cycle = burst + 1; cycle < burst + 200; ++cycle) {
      const int32_t newest = kFirst + static_cast<int32_t>(cycle / 10) * 10 + 9;
      ASSERT_LE(newest - run.applied[cycle], 10 + 5) << "cycle " << cycle;
    }
  }
}

// Frames that come before the first limits wait; once the limits come, the axes start from the
// newest message, not from the oldest frame held.
TEST_F(NetworkStreamTest, FramesBeforeTheFirstLimitsStartFromTheNewestMessage) {
  TearDown();
  StreamTest::SetUp();
  Probe(module).moduleInputs.bypassShaping = 1;
  for (int32_t s = 1; s <= 300; s += 10) {
    SendNumberedFrames(s, 10);
    Cycle();
    EXPECT_EQ(outputs().queuedFrames.Get(), s + 9) << "the count says what waits";
  }
  SendLimits(AxisLimits{});
  EXPECT_EQ(diagnostics().framesDroppedAsBacklog, 290u);
  Cycles(2);
  EXPECT_EQ(outputs().currentSequence.Get(), 291);
}

// One frame a message, one message a cycle: every cycle applies a new frame, and no counter says
// otherwise.
TEST_F(NetworkStreamTest, OneFrameAMessageIsInBand) {
  const StreamRun run = Stream(2000, 1, [](int) { return Fate{}; });
  EXPECT_EQ(run.neverApplied, 0);
  EXPECT_LE(run.starvation, 2u);
  EXPECT_EQ(outputs().skippedFrameCount.Get(), 0u);
  EXPECT_EQ(outputs().heldFrameCount.Get(), 0u);
  EXPECT_EQ(Probe(module).longBufferStreak, 0);
  EXPECT_LE(diagnostics().framesBehind, 1);
}

// After a restart empties the queue, the count says so at once.
TEST_F(NetworkStreamTest, QueuedFramesFollowAFlush) {
  SendNumberedFrames(1, 200);
  Cycles(3);
  ASSERT_EQ(outputs().queuedFrames.Get(), 199);
  EXPECT_EQ(diagnostics().framesBehind, 199 - 1);
  SendNumberedFrames(5000, 0);  // no frames: the host stops the stream
  Cycle();
  EXPECT_EQ(outputs().queuedFrames.Get(), 0);
  EXPECT_EQ(diagnostics().restarts, 1u);
  EXPECT_EQ(diagnostics().framesBehind, 0);
}

// A message of no frames ends the stream at its sequence: a stream that starts again after it,
// or far from it, is a newer one; one that starts at it or up to 1024 frames before it comes in
// as late messages, whose frames play all the same but whose limit-set selector and frame count
// (for the buffer rule) are not taken.
TEST_F(NetworkStreamTest, StreamAfterAMessageOfNoFramesPlaysWhereverItStarts) {
  const struct {
    const char* name;
    int32_t resume;
    bool newer;
    uint32_t restarts;
  } cases[] = {{"right after it", 111, true, 1},
               {"at its sequence", 101, false, 1},
               {"from 1 again", 1, false, 1},
               {"far from it", 5000, true, 2}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TearDown();
    SetUp();
    for (int32_t s = 1; s <= 91; s += 10) {
      SendNumberedFrames(s, 10);
      Cycles(10);
    }
    SendNumberedFrames(101, 0);
    Cycles(3);
    ASSERT_EQ(diagnostics().restarts, 1u);
    SendFrames(
        c.resume, 10, [](int32_t s, int) { return static_cast<double>(s); }, 1);
    EXPECT_EQ(Probe(module).framesInMessage, c.newer ? 10 : 0) << "for the buffer rule";
    Cycles(2);  // picks the first frame, then applies it
    EXPECT_EQ(outputs().currentSequence.Get(), c.resume);
    EXPECT_EQ(outputs().positions[0].Get(), c.resume);
    Cycle();
    EXPECT_EQ(outputs().currentSequence.Get(), c.resume + 1);
    EXPECT_EQ(Probe(module).limitSetRequest, c.newer ? 1 : 0);
    EXPECT_EQ(diagnostics().restarts, c.restarts);
  }
}

}  // namespace
}  // namespace velmorant
