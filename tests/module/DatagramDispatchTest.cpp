/*
 * Checks how incoming datagrams are told apart by their leading tag and which module state each
 * kind may change. The first test calls the classifier directly, the others hand whole messages to
 * a module from the fixture and read its internal state through the probe. Messages are built from
 * numbered, non-zero values, so an expected value shows which wire position it came from. The
 * fixture's helpers compare axis limits and host data with their defaults to prove that nothing
 * else was written.
 */
#include <gtest/gtest.h>

#include <cstring>

#include "hostlink/DatagramTag.h"
#include "hostlink/ParameterMessage.h"
#include "tests/support/ByteWriter.h"
#include "tests/support/ModuleHarness.h"
#include "tests/support/ModuleProbe.h"

namespace velmorant {
namespace {

using testing::ByteWriter;

TEST(DatagramTagTest, TagsAreMatchedByteForByte) {
  const struct {
    const char* bytes;
    uint32_t length;
    DatagramKind kind;
  } cases[] = {
      {"!CP_PAR#", 8, DatagramKind::kParameters},  {"!CP_PA2#", 8, DatagramKind::kParameters2},
      {"!CP_PA3#", 8, DatagramKind::kParameters3}, {"!CP_DAT#", 8, DatagramKind::kData},
      {"!CP_PAR#", 7, DatagramKind::kUnknown},     {"!cp_par#", 8, DatagramKind::kUnknown},
      {"!CP_PAR", 8, DatagramKind::kUnknown},      {"?CP_DAT#", 8, DatagramKind::kUnknown},
      {"!CP_PA4#", 8, DatagramKind::kUnknown},     {"", 0, DatagramKind::kUnknown},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.bytes);
    // The buffer is zeroed and the copy leaves out the terminator's meaning: "!CP_PAR" with length
    // 8 presents a zero byte where '#' belongs and must not match.
    uint8_t datagram[16] = {};
    std::memcpy(datagram, c.bytes, std::strlen(c.bytes));
    EXPECT_EQ(ClassifyDatagram(datagram, c.length), c.kind);
  }
  // The length alone would be enough for a tag here, so this result depends on the pointer being
  // checked.
  EXPECT_EQ(ClassifyDatagram(nullptr, 8), DatagramKind::kUnknown);
}

class DatagramDispatchTest : public testing::ModuleTest {
 protected:
  // A parameter message with `records` axis records, each value 1.0 + its index in the message,
  // so no value is zero.
  static ByteWriter ParameterMessage(const char (&tag)[9], int records) {
    ByteWriter w;
    w.Tag(tag);
    // Bytes 8 to 71 of the message hold 0x40 to 0x7F, which completes a 72-byte header before the
    // first record.
    for (int i = 0; i < 64; ++i) w.U8(static_cast<uint8_t>(0x40 + i));
    for (int v = 0; v < records * 9; ++v) w.F64(1.0 + v);
    return w;
  }

  bool AxisUntouched(int axis) const {
    const AxisLimits defaults;
    // A record goes to both sets, so a write to either one alone already counts as touched.
    for (const AxisLimits* set : {&Probe(module).limitSet1[axis], &Probe(module).limitSet0[axis]}) {
      if (std::memcmp(set, &defaults, sizeof(defaults)) != 0) return false;
    }
    return true;
  }

  bool NoAxisTouched() const {
    for (int axis = 0; axis < kAxisCount; ++axis) {
      if (!AxisUntouched(axis)) return false;
    }
    return true;
  }

  bool HostDataBlocksZero() const {
    const HostDataBlock zero[2] = {};
    return std::memcmp(Probe(module).hostDataBlocks, zero, sizeof(zero)) == 0;
  }
};

TEST_F(DatagramDispatchTest, UnrecognisedDatagramsChangeNothing) {
  ByteWriter full = ParameterMessage("!CP_PA3#", 3);
  // Both buffers carry non-zero host bytes and three full records, so content taken from them by
  // mistake would show in the checks below.
  ByteWriter lowerCase = full;
  std::memcpy(lowerCase.bytes.data(), "!cp_pa3#", 8);
  const struct {
    const char* name;
    const uint8_t* data;
    uint32_t length;
  } cases[] = {
      {"seven bytes of a tag", full.Data(), 7},
      {"letter case differs", lowerCase.Data(), lowerCase.Length()},
      {"empty", full.Data(), 0},
      {"null payload", nullptr, 200},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(module->OnDatagram(0, 0, 0, c.length, c.data), S_OK);
    EXPECT_EQ(Probe(module).parametersReceived, 0u);
    EXPECT_TRUE(NoAxisTouched());
    EXPECT_TRUE(HostDataBlocksZero());
  }
}

TEST_F(DatagramDispatchTest, RecordsReachOnlyTheAxesTheyCarry) {
  const struct {
    const char* name;
    uint32_t length;
    int axesWritten;
  } cases[] = {
      {"header only", 72, 0},
      {"three records", 72 + 3 * 72, 3},
      {"one record and 40 trailing bytes", 72 + 72 + 40, 1},
      {"sixty records", 72 + 60 * 72, 50},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each row needs a fresh module: axes 1 and 2 written by the three-record row would otherwise
    // still look touched in the one-record row. The pair stays balanced because the framework
    // tears down the last set-up itself.
    TearDown();
    SetUp();
    // The buffer holds 60 records in every row and only the length passed on differs, so reading
    // beyond that length would touch further axes.
    ByteWriter w = ParameterMessage("!CP_PAR#", 60);
    EXPECT_EQ(Deliver(w.Data(), c.length), S_OK);
    EXPECT_EQ(Probe(module).parametersReceived, 1u);
    for (int axis = 0; axis < kAxisCount; ++axis) {
      SCOPED_TRACE(axis);
      EXPECT_EQ(AxisUntouched(axis), axis >= c.axesWritten);
      if (axis < c.axesWritten) {
        // Wire bytes 48 to 71 of a record land in both sets.
        EXPECT_EQ(Probe(module).limitSet1[axis].minPosition,
                  Probe(module).limitSet0[axis].minPosition);
        // The start position is a record's ninth value, index 9 * axis + 8 in the message; for
        // axis 2 that is index 26, value 27.0.
        EXPECT_EQ(Probe(module).limitSet1[axis].startPosition, 9.0 + 9 * axis);
      }
    }
  }
}

// The three messages go to one module in this order, and the last checks rely on what the second
// message left behind.
TEST_F(DatagramDispatchTest, EachKindTakesItsHostDataBlocks) {
  ByteWriter pa2 = ParameterMessage("!CP_PA2#", 1);
  Deliver(pa2.Data(), pa2.Size());
  EXPECT_EQ(Probe(module).hostDataBlocks[0].bytes[0], 0x40);
  // The first block takes the first 32 host bytes, ending at 0x40 + 31 = 0x5F.
  EXPECT_EQ(Probe(module).hostDataBlocks[0].bytes[31], 0x5F);
  EXPECT_EQ(Probe(module).hostDataBlocks[1].bytes[0], 0);

  ByteWriter pa3 = ParameterMessage("!CP_PA3#", 1);
  // Changes the first byte after the tag, since 0x40 again would not show whether the first block
  // was rewritten.
  pa3.bytes[8] = 0x01;
  Deliver(pa3.Data(), pa3.Size());
  EXPECT_EQ(Probe(module).hostDataBlocks[0].bytes[0], 0x01);
  EXPECT_EQ(Probe(module).hostDataBlocks[1].bytes[0], 0x60);
  EXPECT_EQ(Probe(module).hostDataBlocks[1].bytes[31], 0x7F);

  // "!CP_PAR#" leaves both blocks as they are.
  ByteWriter par = ParameterMessage("!CP_PAR#", 1);
  par.bytes[8] = 0x02;
  Deliver(par.Data(), par.Size());
  EXPECT_EQ(Probe(module).hostDataBlocks[0].bytes[0], 0x01);
  EXPECT_EQ(Probe(module).hostDataBlocks[1].bytes[0], 0x60);
}

TEST_F(DatagramDispatchTest, DataMessageLeavesParametersAlone) {
  ByteWriter data;
  // A data message with sequence number 1, holding one frame with a single target of 3.0.
  data.Tag("!CP_DAT#").I32(1).U16(0).U8(0).U8(1).U8(1).U8(0).U32(0).F64(3.0);
  EXPECT_EQ(Deliver(data.Data(), data.Size()), S_OK);
  EXPECT_EQ(Probe(module).parametersReceived, 0u);
  EXPECT_TRUE(NoAxisTouched());
}

TEST_F(DatagramDispatchTest, LaterMessagesOverwriteWithoutMerging) {
  ByteWriter first = ParameterMessage("!CP_PAR#", 2);
  Deliver(first.Data(), first.Size());
  ByteWriter second;
  second.Tag("!CP_PAR#").Fill(64, 0);
  // One record only, -1.0 to -9.0, so the message ends before axis 1.
  for (int v = 0; v < 9; ++v) second.F64(-1.0 - v);
  Deliver(second.Data(), second.Size());
  EXPECT_EQ(Probe(module).limitSet1[0].maxVelocity, -1.0);
  EXPECT_EQ(Probe(module).limitSet0[0].startPosition, -9.0);
  // Axis 1 starts at index 9 of the first message, hence 1.0 + 9.
  EXPECT_EQ(Probe(module).limitSet1[1].maxVelocity, 10.0)
      << "axis 1 keeps the first message's record";
  // Still 1 after two messages: it marks that parameters have arrived and does not count them.
  EXPECT_EQ(Probe(module).parametersReceived, 1u);
}

}  // namespace
}  // namespace velmorant
