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
      {0, 3, 0, 1},    // surplus -3: long
      {255, 0, 1, 0},  // surplus 255: short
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
  } cases[] = {{"short", 20, BufferAction::kHold}, {"long", 2, BufferAction::kSkip}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    int32_t shortStreak = 0;
    int32_t longStreak = 0;
    for (int evaluation = 1; evaluation <= 100; ++evaluation) {
      ASSERT_EQ(EvaluateBufferLevel(c.frames, 0, shortStreak, longStreak), BufferAction::kNone)
          << "evaluation " << evaluation;
    }
    for (int evaluation = 101; evaluation <= 105; ++evaluation) {
      ASSERT_EQ(EvaluateBufferLevel(c.frames, 0, shortStreak, longStreak), c.action)
          << "evaluation " << evaluation;
    }
    // One evaluation in band starts the count again.
    EXPECT_EQ(EvaluateBufferLevel(10, 0, shortStreak, longStreak), BufferAction::kNone);
    EXPECT_EQ(EvaluateBufferLevel(c.frames, 0, shortStreak, longStreak), BufferAction::kNone);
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
  int32_t shortStreak = 0;
  int32_t longStreak = 0;
  // 0 - INT32_MIN wraps to INT32_MIN: the queue reads as long, not as short.
  EvaluateBufferLevel(0, INT32_MIN, shortStreak, longStreak);
  EXPECT_EQ(longStreak, 1);
  EXPECT_EQ(shortStreak, 0);
}

}  // namespace
}  // namespace velmorant
