#include "motion/BufferLevel.h"

#include <gtest/gtest.h>

#include <cstdint>

namespace velmorant {
namespace {

TEST(BufferLevelTest, BandEdgesAreInBand) {
  const struct {
    int32_t frames;
    int32_t before;
    int32_t expectShort;
    int32_t expectLong;
  } cases[] = {
      {15, 0, 0, 0},   // surplus 15: in band
      {10, 5, 0, 0},   // surplus 5: in band
      {16, 0, 1, 0},   // surplus 16: short
      {10, 6, 0, 1},   // surplus 4: long
      {255, 0, 1, 0},  // surplus 255: short
      {40, 35, 0, 0},  // surplus 5: in band
      {40, 36, 0, 1},  // surplus 4: long
      // Under 10 frames a message the long edge is 5 frames held, not the frame count less 5: a
      // steady stream finds one or two held.
      {1, 1, 0, 0},
      {1, 5, 0, 0},
      {1, 6, 0, 1},
      {9, 5, 0, 0},
      {9, 6, 0, 1},
      {0, 6, 0, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.frames << " frames onto " << c.before);
    int32_t shortStreak = 7;
    int32_t longStreak = 7;
    EvaluateBufferLevel(c.frames, c.before, shortStreak, longStreak);
    // A change of state resets the other streak; in band resets both.
    EXPECT_EQ(shortStreak, c.expectShort == 1 ? 8 : 0);
    EXPECT_EQ(longStreak, c.expectLong == 1 ? 8 : 0);
  }
}

TEST(BufferLevelTest, ActsFromTheHundredAndFirstEvaluationOn) {
  const struct {
    const char* name;
    int32_t frames;
    BufferAction action;
    int32_t before;
  } cases[] = {{"short", 20, BufferAction::kHold, 0}, {"long", 2, BufferAction::kSkip, 8}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    int32_t shortStreak = 0;
    int32_t longStreak = 0;
    for (int evaluation = 1; evaluation <= 100; ++evaluation) {
      ASSERT_EQ(EvaluateBufferLevel(c.frames, c.before, shortStreak, longStreak),
                BufferAction::kNone)
          << "evaluation " << evaluation;
    }
    for (int evaluation = 101; evaluation <= 105; ++evaluation) {
      ASSERT_EQ(EvaluateBufferLevel(c.frames, c.before, shortStreak, longStreak), c.action)
          << "evaluation " << evaluation;
    }
    // One evaluation in band starts the count again.
    EXPECT_EQ(EvaluateBufferLevel(10, 0, shortStreak, longStreak), BufferAction::kNone);
    EXPECT_EQ(EvaluateBufferLevel(c.frames, c.before, shortStreak, longStreak),
              BufferAction::kNone);
  }
}

TEST(BufferLevelTest, StreakSaturatesInsteadOfOverflowing) {
  int32_t shortStreak = INT32_MAX - 1;
  int32_t longStreak = 0;
  for (int i = 0; i < 5; ++i) {
    EXPECT_EQ(EvaluateBufferLevel(100, 0, shortStreak, longStreak), BufferAction::kHold);
  }
  EXPECT_GT(shortStreak, kBufferStreakLimit);
  EXPECT_LT(shortStreak, INT32_MAX);
}

TEST(BufferLevelTest, SurplusIsAWrappingDifference) {
  int32_t shortStreak = 3;
  int32_t longStreak = 3;
  // 0 - INT32_MIN wraps to INT32_MIN: the queue does not read as short.
  EvaluateBufferLevel(0, INT32_MIN, shortStreak, longStreak);
  EXPECT_EQ(shortStreak, 0);
}

// A backlog beyond twice the message's frames (at least 20) past the long edge goes at once, down
// to that edge; less is left to the gentle skip, unless it is the rest of a burst just given up.
TEST(BufferLevelTest, OnlyABacklogBeyondItsAllowanceIsGivenUp) {
  const struct {
    int32_t frames;
    int32_t before;
    int32_t givenUp;
    bool inBurst = false;
  } cases[] = {
      {10, 5, 0},                      // in band
      {10, 25, 0},                     // 20 past the edge of 5: the allowance
      {10, 26, 21},                    // one more: back to the edge
      {10, 191, 186},                  // 200 ms held at 1 kHz, delivered in a burst
      {1, 25, 0},                      // the allowance is at least 20
      {1, 26, 21},     {40, 115, 0},   // edge 35, allowance 80
      {40, 116, 81},   {255, 760, 0},  // edge 250, allowance 510
      {255, 761, 511}, {0, 0, 0},     {10, INT32_MAX, INT32_MAX - 5},
      {10, 24, 19, true},              // a burst's tail below the allowance
      {10, 5, 0, true},                // in band whatever came before
      {1, 6, 1, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.frames << " frames onto " << c.before
                                      << (c.inBurst ? " in a burst" : ""));
    EXPECT_EQ(StaleBacklog(c.frames, c.before, c.inBurst), c.givenUp);
  }
}

}  // namespace
}  // namespace velmorant
