/*
 * Tests the checks that judge a run's cycle records, and the conversion of such records from and
 * to bytes. Two builders make runs that pass their checks; each parameterised case damages its own
 * run through `fault`, and one shared helper compares the verdict with the start of the text the
 * case expects. The cycle, frame and axis numbers in those texts follow from the builders' values,
 * so a change to a builder means reworking the cases. The decoding test stands apart and writes
 * its input bytes by hand.
 */
#include "kernel/vmtest/CycleRecords.h"

#include <gtest/gtest.h>

#include <algorithm>

#include <cmath>
#include <cstring>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include "host/LittleEndian.h"

namespace velmorant::vmtest {
namespace {

constexpr int32_t kFirst = 1;
constexpr int32_t kLast = 40;

// A clean unshaped run: five cycles before the stream, one frame a cycle, then starvation on the
// last frame.
std::vector<CycleRecord> BypassRun() {
  std::vector<CycleRecord> records;
  for (uint64_t cycle = 0; cycle < 50; ++cycle) {
    CycleRecord record;
    record.cycle = cycle;
    // From cycle 5 on, cycle n applies frame n - 4: cycle 5 gives frame 1, cycle 17 frame 13 and
    // cycle 44 frame 40. Cycles 45 to 49 repeat frame 40.
    const int32_t sequence =
        cycle < 5 ? 0 : std::min<int32_t>(kFirst + static_cast<int32_t>(cycle - 5), kLast);
    record.outputs.currentSequence = sequence;
    for (int axis = 0; axis < kAxisCount; ++axis) {
      record.outputs.positions[axis] = sequence == 0 ? 0.0 : TargetOf(sequence, axis);
    }
    records.push_back(record);
  }
  return records;
}

// Drops records [from, to) as a full ring would, counting them in the records after.
void Lose(std::vector<CycleRecord>& records, size_t from, size_t to) {
  // The count is cumulative, so every later record gets it, not just the first after the gap. This
  // runs before the erase, while `to` still indexes the first surviving record.
  for (size_t i = to; i < records.size(); ++i) records[i].recordsLost += to - from;
  records.erase(records.begin() + from, records.begin() + to);
}

struct Case {
  // Also the suffix of the generated test's name, so it must be unique within its suite and hold
  // only characters GoogleTest accepts there.
  const char* name;
  std::function<void(std::vector<CycleRecord>&)> fault;
  const char* failure;  // start of the verdict, "" for a pass
};

// Puts the case's fault into `run` and holds `check`'s verdict on it to the case's failure.
void ExpectVerdict(const Case& faulted, std::vector<CycleRecord> run,
                   Verdict (*check)(const std::vector<CycleRecord>&)) {
  faulted.fault(run);
  const Verdict verdict = check(run);
  const std::string expected = faulted.failure;
  if (expected.empty()) {
    EXPECT_TRUE(verdict.Passed()) << verdict.failure;
  } else {
    // Only the start has to match, so a case can leave out the measured values that may follow. A
    // verdict that passed has an empty failure and does not match, so an undetected fault fails
    // the test.
    EXPECT_EQ(verdict.failure.compare(0, expected.size(), expected), 0) << verdict.failure;
  }
}

class BypassCheckTest : public ::testing::TestWithParam<Case> {};

TEST_P(BypassCheckTest, CatchesWhatBreaksTheStream) {
  ExpectVerdict(GetParam(), BypassRun(), [](const std::vector<CycleRecord>& records) {
    // Order is judged first, so a gap or a shrinking lost count is reported as such and not as a
    // fault of the stream.
    const Verdict order = CheckRecordOrder(records);
    return order.Passed() ? CheckBypass(records, kFirst, kLast) : order;
  });
}

INSTANTIATE_TEST_SUITE_P(
    Faults, BypassCheckTest,
    ::testing::Values(
        Case{"Clean", [](auto&) {}, ""},
        Case{"LostRecordsCountedAcrossTheGap", [](auto& r) { Lose(r, 20, 23); }, ""},
        Case{"PositionOffByOneUlp",
             [](auto& r) {
               // The smallest change a double can show must be caught: bypassed positions are
               // compared exactly, without a tolerance.
               r[17].outputs.positions[49] =
                   std::nextafter(r[17].outputs.positions[49].Get(), 1e9);
             },
             "bypass: cycle 17 frame 13 axis 49"},
        // The buffer rule may hold or skip a frame when the emulated task misses periods.
        Case{"HeldFrame",
             [](auto& r) {
               for (size_t i = 30; i < r.size(); ++i) {
                 const int32_t s = r[i].outputs.currentSequence - 1;
                 if (r[i].outputs.currentSequence.Get() == kLast && i < 45) continue;
                 r[i].outputs.currentSequence = s;
                 for (int a = 0; a < kAxisCount; ++a) r[i].outputs.positions[a] = TargetOf(s, a);
               }
             },
             ""},
        Case{"SkippedFrame",
             [](auto& r) {
               // Cycle 12 would apply frame 8. Frame 9 now comes one cycle early and again in
               // cycle 13, so frame 8 is never applied.
               r[12].outputs.currentSequence = 9;
               for (int a = 0; a < kAxisCount; ++a) r[12].outputs.positions[a] = TargetOf(9, a);
             },
             ""},
        Case{"FrameComesBack",
             [](auto& r) {
               // Cycle 11 applied frame 7. The positions match frame 5, so only the step back can
               // fail the check.
               r[12].outputs.currentSequence = 5;
               for (int a = 0; a < kAxisCount; ++a) r[12].outputs.positions[a] = TargetOf(5, a);
             },
             "bypass: cycle 12 applied frame 5 after frame 7"},
        Case{"StreamNeverStarted",
             [](auto& r) { r.resize(5); }, "bypass: no cycle applied frame 1"},
        Case{"LastFrameNeverApplied",
             [](auto& r) { r.resize(30); }, "bypass: last frame 40 never applied"},
        Case{"GapWithoutLostRecords",
             [](auto& r) { r.erase(r.begin() + 20, r.begin() + 22); }, "record order: cycle 22"},
        Case{"LostCountShrinks", [](auto& r) {
               // With cycles 20 and 21 gone, index 30 holds cycle 32; its count of 1 follows the 2
               // of cycle 31.
               Lose(r, 20, 22);
               r[30].recordsLost = 1;
             },
             "record order: cycle 32"}),
    [](const auto& info) { return std::string(info.param.name); });

// A shaped run that sits on every limit exactly in one cycle or another.
std::vector<CycleRecord> ShapedRun() {
  std::vector<CycleRecord> records(20);
  for (size_t i = 0; i < records.size(); ++i) {
    records[i].cycle = i;
    records[i].outputs.currentSequence = static_cast<int32_t>(i + 1);
    for (int axis = 0; axis < kAxisCount; ++axis) {
      // The sign alternates by cycle and by axis, so both the positive and the negative side of
      // each limit are reached.
      const double sign = (i + axis) % 2 ? 1 : -1;
      records[i].outputs.velocities[axis] = sign * 100.0;
      records[i].outputs.accelerations[axis] = -sign * 1000.0;
      records[i].outputs.positions[axis] = sign * 1000.0;
    }
  }
  return records;
}

class ShapedCheckTest : public ::testing::TestWithParam<Case> {};

TEST_P(ShapedCheckTest, CatchesEveryLimitOverrun) {
  ExpectVerdict(GetParam(), ShapedRun(), [](const std::vector<CycleRecord>& records) {
    // The last frame is 20, the velocity limit 100, and acceleration and position are both limited
    // to 1000. With the tolerance of 1e-9, a velocity excess of 1e-10 passes and one of 1e-4
    // fails.
    return CheckShaped(records, 20, 100, 1000, 1000, 1e-9);
  });
}

INSTANTIATE_TEST_SUITE_P(
    Faults, ShapedCheckTest,
    ::testing::Values(
        Case{"OnTheLimits", [](auto&) {}, ""},
        Case{"WithinTolerance",
             [](auto& r) { r[3].outputs.velocities[0] = 100.0 * (1 + 1e-12); }, ""},
        Case{"VelocityBeyondTolerance",
             [](auto& r) { r[3].outputs.velocities[7] = -100.0 * (1 + 1e-6); },
             "shaped: cycle 3 axis 7 velocity"},
        Case{"AccelerationBeyond",
             [](auto& r) { r[19].outputs.accelerations[49] = 1000.01; },
             "shaped: cycle 19 axis 49 acceleration"},
        Case{"AccelerationNotANumber",
             [](auto& r) {
               // Every ordered comparison with NaN is false, so a plain "greater than the limit"
               // test would let it through.
               r[0].outputs.accelerations[0] = std::numeric_limits<double>::quiet_NaN();
             },
             "shaped: cycle 0 axis 0 acceleration"},
        Case{"PositionBeyondItsLimit",
             [](auto& r) { r[5].outputs.positions[2] = -1000.5; },
             "shaped: cycle 5 axis 2 position"},
        Case{"StreamNotApplied", [](auto& r) { r.resize(10); },
             "shaped: last frame 20 never applied"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(CycleRecordDecodingTest, FieldsSitAtTheirOffsetsLittleEndian) {
  // Two whole records and 100 bytes of a third: the decoder must leave the tail and return its
  // length. The zero fill gives the fields not stored below a known value.
  uint8_t bytes[2 * kCycleRecordSize + 100] = {};
  // Eight different bytes, so a wrong byte order cannot decode to the same number.
  StoreLittleEndian<uint64_t>(bytes, 0x0102030405060708ULL);
  StoreLittleEndian<uint64_t>(bytes + 8, 3);
  StoreLittleEndian<int32_t>(bytes + 16, -7);                      // currentSequence
  StoreLittleEndian<double>(bytes + 16 + 40 + 8 * 49, 2.5);         // positions[49]
  StoreLittleEndian<double>(bytes + 16 + 840, -4.0);                // velocities[0]
  StoreLittleEndian<uint64_t>(bytes + kCycleRecordSize, 1);         // the second record's cycle
  std::vector<CycleRecord> records;
  EXPECT_EQ(AppendCycleRecords(bytes, sizeof bytes, records), 100u);
  ASSERT_EQ(records.size(), 2u);
  EXPECT_EQ(records[0].cycle, 0x0102030405060708ULL);
  EXPECT_EQ(records[0].recordsLost, 3u);
  EXPECT_EQ(records[0].outputs.currentSequence.Get(), -7);
  EXPECT_EQ(records[0].outputs.positions[49].Get(), 2.5);
  EXPECT_EQ(records[0].outputs.velocities[0].Get(), -4.0);
  EXPECT_EQ(records[1].cycle, 1u);

  uint8_t again[kCycleRecordSize];
  EncodeCycleRecord(records[0], again);
  // Comparing the whole record also covers the fields not checked one by one above.
  EXPECT_EQ(std::memcmp(again, bytes, kCycleRecordSize), 0);
}

}  // namespace
}  // namespace velmorant::vmtest
