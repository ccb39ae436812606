#include "hostlink/ParameterMessage.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>

#include "tests/support/ByteWriter.h"

namespace velmorant {
namespace {

using testing::ByteWriter;

TEST(ParameterMessageTest, OnlyWholeRecordsCountUpToFifty) {
  const struct {
    uint32_t length;
    uint32_t records;
  } cases[] = {
      {0, 0},
      {71, 0},
      {72, 0},
      {143, 0},
      {144, 1},
      {72 + 72 + 40, 1},
      {72 + 3 * 72, 3},
      {3671, 49},
      {3672, 50},
      {72 + 60 * 72, 50},
      {0xFFFFFFFFu, 50},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.length);
    EXPECT_EQ(CountAxisRecords(c.length), c.records);
  }
  EXPECT_EQ(kFullParameterMessageSize, 3672u);
}

TEST(ParameterMessageTest, ZeroOfEitherSignBecomesBigAndNothingElseChanges) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  EXPECT_EQ(StoredLimit(0.0), kBig);
  EXPECT_EQ(StoredLimit(-0.0), kBig);
  EXPECT_TRUE(std::isnan(StoredLimit(nan)));
  EXPECT_EQ(StoredLimit(-3.0), -3.0);
  EXPECT_EQ(StoredLimit(std::numeric_limits<double>::denorm_min()),
            std::numeric_limits<double>::denorm_min());
  EXPECT_EQ(StoredLimit(-std::numeric_limits<double>::infinity()),
            -std::numeric_limits<double>::infinity());
}

// A record whose nine values are told apart by their offset: 10 * (field + 1) + axis.
void AppendRecord(ByteWriter& w, int axis) {
  for (int field = 0; field < 9; ++field) w.F64(10.0 * (field + 1) + axis);
}

struct ParameterFixture : ::testing::Test {
  uint32_t Apply(DatagramKind kind, const ByteWriter& w) {
    return ApplyParameterMessage(kind, w.Data(), w.Length(), limitSet1, limitSet0, blocks)
        .recordsApplied;
  }

  AxisLimits limitSet1[kAxisCount];
  AxisLimits limitSet0[kAxisCount];
  HostDataBlock blocks[2] = {};
};

TEST_F(ParameterFixture, RecordFieldsLandInTheirSetsAndPositionsInBoth) {
  ByteWriter w;
  w.Tag("!CP_PAR#").Fill(64, 0);
  for (int axis = 0; axis < 2; ++axis) AppendRecord(w, axis);
  ASSERT_EQ(Apply(DatagramKind::kParameters, w), 2u);
  for (int axis = 0; axis < 2; ++axis) {
    SCOPED_TRACE(axis);
    const AxisLimits& s1 = limitSet1[axis];
    const AxisLimits& s0 = limitSet0[axis];
    EXPECT_EQ(s1.maxVelocity, 10.0 + axis);
    EXPECT_EQ(s1.maxAcceleration, 20.0 + axis);
    EXPECT_EQ(s1.correctionGain, 30.0 + axis);
    EXPECT_EQ(s0.maxVelocity, 40.0 + axis);
    EXPECT_EQ(s0.maxAcceleration, 50.0 + axis);
    EXPECT_EQ(s0.correctionGain, 60.0 + axis);
    for (const AxisLimits* set : {&s1, &s0}) {
      EXPECT_EQ(set->minPosition, 70.0 + axis);
      EXPECT_EQ(set->maxPosition, 80.0 + axis);
      EXPECT_EQ(set->startPosition, 90.0 + axis);
    }
  }
  // The third axis got no record and keeps every default.
  EXPECT_EQ(limitSet1[2].maxVelocity, 0.0);
  EXPECT_EQ(limitSet0[2].correctionGain, 1.0);
  EXPECT_EQ(limitSet0[2].minPosition, kSmallestNormal);
  EXPECT_EQ(limitSet1[2].maxPosition, kBig);
}

TEST_F(ParameterFixture, ZeroReplacementOnlyForVelocityAndAccelerationLimits) {
  ByteWriter w;
  w.Tag("!CP_PAR#").Fill(64, 0);
  // set-1 velocity, acceleration, gain; set-0 velocity, acceleration, gain; min, max, start.
  w.F64(0.0).F64(-0.0).F64(0.0).F64(-7.0).F64(0.0).F64(-0.0).F64(0.0).F64(0.0).F64(-5.0);
  Apply(DatagramKind::kParameters, w);
  EXPECT_EQ(limitSet1[0].maxVelocity, kBig);
  EXPECT_EQ(limitSet1[0].maxAcceleration, kBig);
  EXPECT_EQ(limitSet1[0].correctionGain, 0.0);
  EXPECT_EQ(limitSet0[0].maxVelocity, -7.0) << "a negative limit is stored as sent";
  EXPECT_EQ(limitSet0[0].maxAcceleration, kBig);
  EXPECT_EQ(limitSet0[0].correctionGain, 0.0);
  EXPECT_TRUE(std::signbit(limitSet0[0].correctionGain)) << "a gain is stored as sent";
  EXPECT_EQ(limitSet0[0].minPosition, 0.0);
  EXPECT_EQ(limitSet1[0].maxPosition, 0.0);
  EXPECT_EQ(limitSet1[0].startPosition, -5.0);
}

// A NaN or infinite value anywhere in an axis record would remove a limit or poison the braking
// rules: the record is left out whole, the axis keeps what it had, the other axes are taken.
TEST_F(ParameterFixture, RecordWithANonFiniteValueIsRefusedWhole) {
  const double kNotFinite[] = {std::numeric_limits<double>::quiet_NaN(),
                               std::numeric_limits<double>::infinity(),
                               -std::numeric_limits<double>::infinity()};
  for (int field = 0; field < 9; ++field) {
    for (double bad : kNotFinite) {
      SCOPED_TRACE(::testing::Message() << "field " << field << " = " << bad);
      for (AxisLimits* set : {limitSet1, limitSet0}) {
        set[0] = {3.0, 4.0, 0.5, -2.0, 2.0, 1.0};
        set[1] = AxisLimits{};
      }
      ByteWriter w;
      w.Tag("!CP_PAR#").Fill(64, 0);
      for (int f = 0; f < 9; ++f) w.F64(f == field ? bad : 10.0 * (f + 1));
      AppendRecord(w, 1);
      const ParameterMessageResult result = ApplyParameterMessage(
          DatagramKind::kParameters, w.Data(), w.Length(), limitSet1, limitSet0, blocks);
      EXPECT_EQ(result.recordsApplied, 1u);
      EXPECT_EQ(result.recordsRefused, 1u);
      for (const AxisLimits* set : {limitSet1, limitSet0}) {
        EXPECT_EQ(set[0].maxVelocity, 3.0);
        EXPECT_EQ(set[0].maxAcceleration, 4.0);
        EXPECT_EQ(set[0].correctionGain, 0.5);
        EXPECT_EQ(set[0].minPosition, -2.0);
        EXPECT_EQ(set[0].maxPosition, 2.0);
        EXPECT_EQ(set[0].startPosition, 1.0);
        EXPECT_EQ(set[1].maxPosition, 80.0 + 1);
      }
    }
  }
}

// Host data blocks: which are taken for each kind and datagram length.
TEST_F(ParameterFixture, HostDataBlocksAreTakenOnlyWhole) {
  const struct {
    const char* name;
    DatagramKind kind;
    uint32_t length;
    bool block0;
    bool block1;
  } cases[] = {
      {"PAR full", DatagramKind::kParameters, 144, false, false},
      {"PA2 39 bytes", DatagramKind::kParameters2, 39, false, false},
      {"PA2 40 bytes", DatagramKind::kParameters2, 40, true, false},
      {"PA2 full", DatagramKind::kParameters2, 144, true, false},
      {"PA3 39 bytes", DatagramKind::kParameters3, 39, false, false},
      {"PA3 71 bytes", DatagramKind::kParameters3, 71, true, false},
      {"PA3 72 bytes", DatagramKind::kParameters3, 72, true, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ByteWriter w;
    w.Tag("!CP_PA3#");
    for (uint32_t i = 8; i < c.length; ++i) w.U8(static_cast<uint8_t>(i));
    std::memset(blocks, 0xEE, sizeof(blocks));
    ApplyParameterMessage(c.kind, w.Data(), c.length, limitSet1, limitSet0, blocks);
    for (int b = 0; b < 2; ++b) {
      const bool taken = b == 0 ? c.block0 : c.block1;
      for (int i = 0; i < 32; ++i) {
        const uint8_t expected = taken ? static_cast<uint8_t>(8 + 32 * b + i) : 0xEE;
        ASSERT_EQ(blocks[b].bytes[i], expected) << "block " << b << " byte " << i;
      }
    }
  }
}

TEST_F(ParameterFixture, ARecordCutShortByTheDatagramIsIgnored) {
  ByteWriter w;
  w.Tag("!CP_PAR#").Fill(64, 0);
  AppendRecord(w, 0);
  AppendRecord(w, 1);
  w.bytes.resize(w.Size() - 1);
  EXPECT_EQ(Apply(DatagramKind::kParameters, w), 1u);
  EXPECT_EQ(limitSet1[0].maxVelocity, 10.0);
  EXPECT_EQ(limitSet1[1].maxVelocity, 0.0);
}

}  // namespace
}  // namespace velmorant
