/*
 * Pins the byte layout of the module's input and output images and checks the two helpers that
 * work on them, the host data copy and the text length. Output fields are written by name and
 * compared as raw bytes; input fields go the other way, from raw bytes to names. A moved, resized
 * or reordered field fails here even where code that uses only the names would still agree with
 * itself.
 */
#include "motion/ProcessImage.h"

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <vector>

namespace velmorant {
namespace {

// The bytes a field must occupy, written through its name and read back by offset.
struct FieldCase {
  const char* name;
  size_t offset;
  // The number of bytes is also the expected width of the field, since everything outside this
  // range must stay zero.
  std::vector<uint8_t> bytes;
  std::function<void(ModuleOutputs&)> write;
};

std::vector<uint8_t> DoubleBytes(double value) {
  uint8_t raw[8];
  std::memcpy(raw, &value, 8);  // this host is little-endian, like the wire
  return {raw, raw + 8};
}

TEST(ProcessImageTest, OutputFieldsLandAtTheirByteOffsets) {
  // The first and last elements of an array together fix its start and spacing: positions begin at
  // 40, so element 49 lies at 40 + 49 * 8 = 432 and the next array starts at 440. Accelerations
  // come before velocities.
  const FieldCase cases[] = {
      {"currentSequence",
       0,
       {0x78, 0x56, 0x34, 0x12},
       [](auto& o) { o.currentSequence = 0x12345678; }},
      {"sequenceStep", 4, {0xFF, 0xFF, 0xFF, 0xFF}, [](auto& o) { o.sequenceStep = -1; }},
      {"queueResetCount", 8, {2, 0, 0, 0}, [](auto& o) { o.queueResetCount = 2u; }},
      {"starvationCount", 12, {3, 1, 0, 0}, [](auto& o) { o.starvationCount = 0x103u; }},
      {"queueLengthBeforeInsert", 16, {4, 0, 0, 0}, [](auto& o) { o.queueLengthBeforeInsert = 4; }},
      {"queueLengthAfterInsert", 20, {5, 0, 0, 0}, [](auto& o) { o.queueLengthAfterInsert = 5; }},
      {"queuedFrames", 24, {6, 0, 0, 0}, [](auto& o) { o.queuedFrames = 6; }},
      {"skippedFrameCount", 28, {7, 0, 0, 0}, [](auto& o) { o.skippedFrameCount = 7u; }},
      {"heldFrameCount", 32, {8, 0, 0, 0}, [](auto& o) { o.heldFrameCount = 8u; }},
      {"messagesSent", 36, {0xFF, 0xFF}, [](auto& o) { o.messagesSent = uint16_t{65535}; }},
      {"messageSendFailures", 38, {1, 2}, [](auto& o) { o.messageSendFailures = uint16_t{0x201}; }},
      {"positions[0]", 40, DoubleBytes(1.5), [](auto& o) { o.positions[0] = 1.5; }},
      {"positions[49]", 432, DoubleBytes(-2.0), [](auto& o) { o.positions[49] = -2.0; }},
      {"accelerations[0]", 440, DoubleBytes(3.25), [](auto& o) { o.accelerations[0] = 3.25; }},
      {"accelerations[49]", 832, DoubleBytes(4.0), [](auto& o) { o.accelerations[49] = 4.0; }},
      {"velocities[0]", 840, DoubleBytes(5.5), [](auto& o) { o.velocities[0] = 5.5; }},
      {"velocities[49]", 1232, DoubleBytes(6.0), [](auto& o) { o.velocities[49] = 6.0; }},
  };
  for (const FieldCase& c : cases) {
    SCOPED_TRACE(c.name);
    ModuleOutputs outputs = {};
    c.write(outputs);
    const auto* raw = reinterpret_cast<const uint8_t*>(&outputs);
    // Walks the whole image, not just the field, so a write that spills into a neighbour fails as
    // well.
    for (size_t i = 0; i < sizeof(outputs); ++i) {
      const bool inField = i >= c.offset && i < c.offset + c.bytes.size();
      ASSERT_EQ(raw[i], inField ? c.bytes[i - c.offset] : 0) << "byte " << i;
    }
  }
}

TEST(ProcessImageTest, InputFieldsAreReadFromTheirByteOffsets) {
  // The marked bytes sit at field edges: the text fills 11 to 266, the pending flag follows at
  // 267, and the last position starts at 268 + 49 * 8 = 660, ending right before the status value
  // at 668.
  uint8_t raw[kInputsSize] = {};
  raw[0] = 1;
  raw[10] = 2;
  raw[11] = 'A';
  raw[266] = 'Z';
  raw[267] = 1;
  const std::vector<uint8_t> first = DoubleBytes(7.5);
  const std::vector<uint8_t> last = DoubleBytes(-8.5);
  std::memcpy(raw + 268, first.data(), 8);
  std::memcpy(raw + 268 + 49 * 8, last.data(), 8);
  raw[668] = 9;

  ModuleInputs inputs;
  std::memcpy(&inputs, raw, sizeof(raw));
  EXPECT_EQ(inputs.bypassShaping, 1);
  EXPECT_EQ(inputs.useActualPositions, 2);
  EXPECT_EQ(inputs.messageText[0], 'A');
  EXPECT_EQ(inputs.messageText[255], 'Z');
  EXPECT_EQ(inputs.messagePending, 1);
  EXPECT_EQ(inputs.actualPositions[0].Get(), 7.5);
  EXPECT_EQ(inputs.actualPositions[49].Get(), -8.5);
  EXPECT_EQ(inputs.statusValue, 9);
}

TEST(ProcessImageTest, HostDataCopiesBytes0To30AndNeverByte31) {
  HostDataBlock blocks[2];
  for (int b = 0; b < 2; ++b) {
    // Block 0 holds 0x10 to 0x2F and block 1 holds 0x20 to 0x3F, so equal indexes differ between
    // blocks and swapped blocks would show. Byte 31 is nonzero in both, so copying it would show
    // too.
    for (int i = 0; i < 32; ++i) blocks[b].bytes[i] = static_cast<uint8_t>(0x10 * (b + 1) + i);
  }
  ModuleOutputs outputs = {};
  outputs.hostData[1].bytes[31] = 0x5A;  // whatever is there stays
  CopyHostData(blocks, outputs);
  for (int b = 0; b < 2; ++b) {
    SCOPED_TRACE(b);
    EXPECT_EQ(std::memcmp(outputs.hostData[b].bytes, blocks[b].bytes, 31), 0);
  }
  EXPECT_EQ(outputs.hostData[0].bytes[31], 0);
  EXPECT_EQ(outputs.hostData[1].bytes[31], 0x5A);
  const auto* raw = reinterpret_cast<const uint8_t*>(&outputs);
  // The velocities end at 840 + 50 * 8 = 1240, where the host data starts; the second block
  // follows 32 bytes later.
  EXPECT_EQ(raw[1240], blocks[0].bytes[0]);
  EXPECT_EQ(raw[1272], blocks[1].bytes[0]);
  EXPECT_EQ(raw[1239], 0) << "nothing written before hostData";
}

TEST(ProcessImageTest, MessageTextEndsAtTheFirstZeroOrTheFieldsEnd) {
  const struct {
    const char* name;
    size_t filled;  // characters before the first zero
    uint32_t length;
  } cases[] = {{"empty", 0, 0}, {"five", 5, 5}, {"255", 255, 255}, {"unterminated", 256, 256}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ModuleInputs inputs = {};
    // With 256 characters the field has no zero left, so the length must stop at the field's size.
    std::memset(inputs.messageText, 'x', c.filled);
    inputs.messagePending = 'y';  // right behind the field: never counted
    EXPECT_EQ(MessageTextLength(inputs), c.length);
  }
}

}  // namespace
}  // namespace velmorant
