// The client's encoder against the module's decoder: every message of the table goes out through
// client::EncodeDataMessage (or, for shapes the client refuses, through the core encoder it
// wraps), is cut or patched the way a network or a faulty host would, and is decoded as the
// module decodes it. What comes back is compared with what the table says the module keeps,
// worked out here from the values sent, not from the codec.

#include <gtest/gtest.h>

#include <cctype>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include "client/VelmorantClient.h"
#include "hostlink/DataMessage.h"
#include "hostlink/FrameQueue.h"
#include "hostlink/ParameterMessage.h"
#include "hostlink/WireCodec.h"
#include "tests/support/FakeMemory.h"

namespace velmorant {
namespace {

using Bytes = std::vector<uint8_t>;
using Frames = std::vector<std::vector<double>>;

constexpr double kNan = std::numeric_limits<double>::quiet_NaN();
constexpr int32_t kSequence = 2147483646;  // the third frame wraps

uint64_t Bits(double value) {
  uint64_t bits;
  std::memcpy(&bits, &value, sizeof bits);
  return bits;
}

// Value j of frame i in each encoding: distinct, signed, at the ends of int16 and, for binary32,
// one that rounds.
double Source(uint8_t encoding, uint32_t i, uint32_t j) {
  if (encoding == kEncodingInt16) {
    if (j == 0) return -32768.0;
    if (j == 1) return 32767.0;
    return (j % 2 == 0 ? 1.0 : -1.0) * (100.0 * i + j);
  }
  if (j == 0) return 0.1 * (i + 1);  // not exact in binary32
  if (j == 1 && encoding == kEncodingBinary64) return -kNan;
  return (j % 2 == 0 ? 1.0 : -1.0) * (100.0 * i + j + 0.5);
}

// The double the module keeps of a value sent in `encoding`.
double Kept(uint8_t encoding, double sent) {
  return encoding == kEncodingBinary32 ? static_cast<double>(static_cast<float>(sent)) : sent;
}

uint32_t Width(uint8_t encoding) {
  return encoding == 0 ? 8 : encoding == 1 ? 4 : encoding == 2 ? 2 : 0;
}

struct Case {
  const char* name;
  uint8_t encoding;
  uint32_t frames;
  uint32_t values;
  // Bytes kept of the well-formed message: -1 all, otherwise 18 + keepFrames * S + keepExtra.
  int keepFrames;
  int keepExtra;
  // Patches after encoding: frame count and encoding byte, -1 for none.
  int declaredFrames;
  int patchedEncoding;
};

const Case kCases[] = {
    {"binary64 x 50", 0, 3, 50, -1, 0, -1, -1},
    {"binary32 x 50", 1, 3, 50, -1, 0, -1, -1},
    {"int16 x 50", 2, 3, 50, -1, 0, -1, -1},
    {"binary64 x 3, axes beyond get 0", 0, 2, 3, -1, 0, -1, -1},
    {"no values", 1, 4, 0, -1, 0, -1, -1},
    {"75 values", 0, 2, 75, -1, 0, -1, -1},
    {"more than 75 values: skipped, still in the stride", 1, 3, 80, -1, 0, -1, -1},
    {"255 values of int16", 2, 2, 255, -1, 0, -1, -1},
    {"255 frames", 2, 255, 4, -1, 0, -1, -1},
    {"exactly two of three frames", 0, 3, 50, 2, 0, -1, -1},
    {"a byte short of three frames", 0, 3, 50, 2, 403, -1, -1},
    {"a byte short of one frame", 1, 3, 50, 0, 203, -1, -1},
    {"header only", 2, 3, 50, 0, 0, -1, -1},
    {"more frames declared than sent", 1, 3, 10, -1, 0, 9, -1},
    {"unknown encoding: all declared frames, all 0.0", 0, 3, 50, -1, 0, -1, 7},
    {"unknown encoding, header only", 2, 5, 50, 0, 0, -1, 255},
    {"unknown encoding declares more frames", 1, 2, 5, -1, 0, 200, 3},
    {"zero frames", 0, 0, 50, -1, 0, -1, -1},
};

// The message of `c` before cutting and patching. The client refuses zero frames and more than
// 75 values; those go through the core encoder it wraps.
Bytes Encode(const Case& c) {
  Frames frames(c.frames);
  for (uint32_t i = 0; i < c.frames; ++i) {
    for (uint32_t j = 0; j < c.values; ++j) frames[i].push_back(Source(c.encoding, i, j));
  }
  Bytes out;
  std::string error;
  const bool clientTakes = c.frames > 0 && c.values <= client::kMaxValuesPerFrame;
  const bool encoded = client::EncodeDataMessage(
      kSequence, 1, static_cast<client::Encoding>(c.encoding), frames, out, &error);
  EXPECT_EQ(encoded, clientTakes) << error;
  if (clientTakes) return out;

  const DataMessageHeader header = {kSequence, 1, static_cast<uint8_t>(c.frames),
                                    static_cast<uint8_t>(c.values), c.encoding};
  out.assign(DataMessageSize(header), 0xEE);
  EXPECT_EQ(EncodeDataHeader(header, out.data(), static_cast<uint32_t>(out.size())),
            EncodeStatus::kOk);
  for (uint32_t i = 0; i < c.frames; ++i) {
    EXPECT_EQ(EncodeFrame(header, i, frames[i].data(), out.data(),
                          static_cast<uint32_t>(out.size()), nullptr),
              EncodeStatus::kOk);
  }
  return out;
}

class WireCodecTest : public ::testing::TestWithParam<Case> {
 protected:
  void SetUp() override { testing::FakeMemory::Reset(); }
};

TEST_P(WireCodecTest, ModuleDecodesWhatTheClientSent) {
  const Case& c = GetParam();
  Bytes message = Encode(c);
  const uint32_t stride = 4 + c.values * Width(c.encoding);
  ASSERT_EQ(message.size(), 18 + c.frames * stride);
  if (c.keepFrames >= 0) message.resize(18 + c.keepFrames * stride + c.keepExtra);
  if (c.declaredFrames >= 0) message[15] = static_cast<uint8_t>(c.declaredFrames);
  if (c.patchedEncoding >= 0) message[17] = static_cast<uint8_t>(c.patchedEncoding);
  const uint8_t encoding = message[17];
  const uint32_t declared = message[15];
  // A copy of exactly the datagram's size, so that a read past it shows under the sanitizers.
  const Bytes datagram(message);
  const auto length = static_cast<uint32_t>(datagram.size());

  DataMessageHeader header = {};
  ASSERT_TRUE(ReadDataMessageHeader(datagram.data(), length, header));
  EXPECT_EQ(header.sequence, kSequence);
  EXPECT_EQ(header.limitSetSelect, 1);
  EXPECT_EQ(header.frameCount, declared);
  EXPECT_EQ(header.valuesPerFrame, c.values);
  EXPECT_EQ(header.valueEncoding, encoding);

  const bool known = Width(encoding) != 0;
  const uint32_t fit = (length - 18) / stride;
  const uint32_t expectedFrames = !known ? declared : fit < declared ? fit : declared;
  ASSERT_EQ(DecodableFrames(header, length), expectedFrames);

  FrameRecord* chain = DecodeFrames(header, datagram.data(), length);
  const FrameRecord* record = chain;
  for (uint32_t i = 0; i < expectedFrames; ++i, record = record->next) {
    SCOPED_TRACE(::testing::Message() << "frame " << i);
    ASSERT_NE(record, nullptr);
    EXPECT_EQ(record->sequence, static_cast<int32_t>(static_cast<uint32_t>(kSequence) + i));
    double values[kDecodedFrameValues];
    ASSERT_TRUE(DecodeFrameValues(header, datagram.data(), length, i, values));
    for (uint32_t j = 0; j < kDecodedFrameValues; ++j) {
      const double expected =
          known && j < c.values ? Kept(encoding, Source(c.encoding, i, j)) : 0.0;
      const double fromRecord =
          j < kAxisCount ? record->values[j] : record->extraValues[j - kAxisCount];
      ASSERT_EQ(Bits(values[j]), Bits(expected)) << "value " << j;
      ASSERT_EQ(Bits(fromRecord), Bits(expected)) << "value " << j << " of the record";
    }
  }
  EXPECT_EQ(record, nullptr) << "no frame beyond those that fit";
  FreeFrameChain(chain);

  double beyond[kDecodedFrameValues];
  beyond[0] = 1.0;
  EXPECT_FALSE(DecodeFrameValues(header, datagram.data(), length, expectedFrames, beyond));
  EXPECT_EQ(Bits(beyond[0]), 0u);
}

INSTANTIATE_TEST_SUITE_P(Table, WireCodecTest, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<Case>& info) {
                           std::string name;
                           for (const char* p = info.param.name; *p != '\0'; ++p) {
                             name += std::isalnum(static_cast<unsigned char>(*p)) ? *p : '_';
                           }
                           return name;
                         });

TEST(WireCodecEncodeTest, RefusesWhatTheEncodingCannotCarryNamingTheValue) {
  const struct {
    uint8_t encoding;
    double value;
    bool encodable;
  } cases[] = {
      {kEncodingInt16, -32768.0, true},
      {kEncodingInt16, 32767.0, true},
      {kEncodingInt16, -0.0, true},
      {kEncodingInt16, 32768.0, false},
      {kEncodingInt16, -32769.0, false},
      {kEncodingInt16, 0.5, false},
      {kEncodingInt16, kNan, false},
      {kEncodingBinary32, 3.5e38, false},
      {kEncodingBinary32, -3.5e38, false},
      {kEncodingBinary32, 3.4e38, true},
      {kEncodingBinary32, kNan, true},
      {kEncodingBinary32, std::numeric_limits<double>::infinity(), true},
      {kEncodingBinary64, 1e308, true},
      {7, 0.0, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << "encoding " << int{c.encoding} << ", " << c.value);
    EXPECT_EQ(EncodableValue(c.encoding, c.value), c.encodable);
    const DataMessageHeader header = {0, 0, 1, 3, c.encoding};
    uint8_t out[18 + 4 + 3 * 8] = {};
    const double values[3] = {1.0, c.value, 2.0};
    uint32_t bad = 99;
    const EncodeStatus status = EncodeFrame(header, 0, values, out, sizeof out, &bad);
    if (c.encoding == 7) {
      EXPECT_EQ(status, EncodeStatus::kUnknownEncoding);
    } else if (c.encodable) {
      EXPECT_EQ(status, EncodeStatus::kOk);
    } else {
      EXPECT_EQ(status, EncodeStatus::kValueNotEncodable);
      EXPECT_EQ(bad, 1u);
    }
  }
}

TEST(WireCodecEncodeTest, WritesNothingBeyondTheBuffer) {
  const DataMessageHeader header = {5, 0, 2, 2, kEncodingBinary64};
  ASSERT_EQ(DataMessageSize(header), 18u + 2 * 20);
  uint8_t out[18 + 2 * 20 + 1];
  std::memset(out, 0xAB, sizeof out);
  const double values[2] = {1.0, 2.0};
  EXPECT_EQ(EncodeDataHeader(header, out, 17), EncodeStatus::kShortBuffer);
  EXPECT_EQ(EncodeFrame(header, 1, values, out, 18 + 2 * 20 - 1, nullptr),
            EncodeStatus::kShortBuffer);
  EXPECT_EQ(EncodeFrame(header, 2, values, out, sizeof out, nullptr),
            EncodeStatus::kFrameOutOfRange);
  EXPECT_EQ(EncodeFrame(header, 1, values, out, 18 + 2 * 20, nullptr), EncodeStatus::kOk);
  EXPECT_EQ(out[18 + 2 * 20], 0xAB) << "the byte after the frame";
  EXPECT_EQ(out[0], 0xAB) << "a frame leaves the header alone";

  const uint8_t block[32] = {};
  EXPECT_EQ(EncodeParameterHeader(DatagramKind::kData, block, block, out, sizeof out),
            EncodeStatus::kUnknownKind);
  EXPECT_EQ(EncodeParameterHeader(DatagramKind::kParameters, block, block, out, 71),
            EncodeStatus::kShortBuffer);
  const AxisParamValues record = {};
  EXPECT_EQ(EncodeAxisRecord(0, record, out, 143), EncodeStatus::kShortBuffer);
  EXPECT_EQ(EncodeAxisRecord(0xFFFFFFFFu, record, out, 0xFFFFFFFFu), EncodeStatus::kShortBuffer)
      << "the record's offset does not wrap";
}

// Parameter messages both ways: the client's records land in both limit sets, and the host data
// blocks only where the tag carries them.
TEST(WireCodecParameterTest, ModuleAppliesWhatTheClientSent) {
  const struct {
    client::ParameterTag tag;
    size_t records;
    bool block0;
    bool block1;
  } cases[] = {
      {client::ParameterTag::kPar, 0, false, false},
      {client::ParameterTag::kPa2, 1, true, false},
      {client::ParameterTag::kPa3, 3, true, true},
      {client::ParameterTag::kPa3, client::kMaxAxes, true, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message()
                 << "tag " << static_cast<int>(c.tag) << ", " << c.records << " records");
    std::vector<client::AxisRecord> axes(c.records);
    for (size_t k = 0; k < c.records; ++k) {
      const double base = 10.0 * (k + 1);
      axes[k] = {base + 1, base + 2, base + 3, base + 4, 0.0, base + 6, -base, base + 8, base + 9};
    }
    client::HostDataBlock block0, block1;
    for (int i = 0; i < 32; ++i) {
      block0.bytes[i] = static_cast<uint8_t>(0x10 + i);
      block1.bytes[i] = static_cast<uint8_t>(0x80 + i);
    }
    Bytes message;
    std::string error;
    ASSERT_TRUE(client::EncodeParameterMessage(c.tag, axes, block0, block1, message, &error))
        << error;
    const auto length = static_cast<uint32_t>(message.size());

    AxisLimits set1[kAxisCount];
    AxisLimits set0[kAxisCount];
    HostDataBlock blocks[2] = {};
    const DatagramKind kind = ClassifyDatagram(message.data(), length);
    ASSERT_TRUE(IsParameterKind(kind));
    EXPECT_EQ(
        ApplyParameterMessage(kind, message.data(), length, set1, set0, blocks).recordsApplied,
        c.records);
    EXPECT_EQ(std::memcmp(blocks[0].bytes, block0.bytes, 32) == 0, c.block0);
    EXPECT_EQ(std::memcmp(blocks[1].bytes, block1.bytes, 32) == 0, c.block1);
    for (size_t k = 0; k < c.records; ++k) {
      const client::AxisRecord& a = axes[k];
      EXPECT_EQ(set1[k].maxVelocity, a.set1MaxVelocity);
      EXPECT_EQ(set1[k].maxAcceleration, a.set1MaxAcceleration);
      EXPECT_EQ(set1[k].correctionGain, a.set1CorrectionGain);
      EXPECT_EQ(set0[k].maxVelocity, a.set0MaxVelocity);
      EXPECT_EQ(set0[k].maxAcceleration, kBig) << "a zero limit is stored as no limit";
      EXPECT_EQ(set0[k].correctionGain, a.set0CorrectionGain);
      EXPECT_EQ(set1[k].minPosition, a.minPosition);
      EXPECT_EQ(set0[k].maxPosition, a.maxPosition);
      EXPECT_EQ(set0[k].startPosition, a.startPosition);
    }
  }
}

}  // namespace
}  // namespace velmorant
