#include "client/VelmorantClient.h"

#include <gtest/gtest.h>

#include <cfloat>
#include <cmath>
#include <cstring>
#include <initializer_list>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "tests/support/FakeUdpProt.h"
#include "tests/support/ModuleHarness.h"
#include "tests/support/ModuleProbe.h"
#include "tests/support/StreamHarness.h"

namespace velmorant {
namespace {

using Bytes = std::vector<uint8_t>;
using Frames = std::vector<std::vector<double>>;

constexpr double kNan = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

// "12 AB 00" -> {0x12, 0xAB, 0x00}.
Bytes Hex(const char* text) {
  Bytes bytes;
  for (const char* p = text; *p != '\0';) {
    if (*p == ' ') {
      ++p;
      continue;
    }
    bytes.push_back(static_cast<uint8_t>(std::stoi(std::string(p, 2), nullptr, 16)));
    p += 2;
  }
  return bytes;
}

Bytes Zeros(size_t count) { return Bytes(count, 0); }

double FromBits(uint64_t bits) {
  double value;
  std::memcpy(&value, &bits, sizeof value);
  return value;
}

Bytes Join(std::initializer_list<Bytes> parts) {
  Bytes all;
  for (const Bytes& part : parts) all.insert(all.end(), part.begin(), part.end());
  return all;
}

client::HostDataBlock Block(uint8_t first) {
  client::HostDataBlock block;
  for (int i = 0; i < 32; ++i) block.bytes[i] = static_cast<uint8_t>(first + i);
  return block;
}

// Shows the first differing offset, which a plain vector comparison would bury.
void ExpectBytes(const Bytes& actual, const Bytes& expected) {
  ASSERT_EQ(actual.size(), expected.size());
  for (size_t i = 0; i < expected.size(); ++i) {
    ASSERT_EQ(int{actual[i]}, int{expected[i]}) << "byte " << i;
  }
}

Bytes EncodeParameters(client::ParameterTag tag, const std::vector<client::AxisRecord>& axes,
                       const client::HostDataBlock& block0, const client::HostDataBlock& block1) {
  Bytes out;
  std::string error;
  EXPECT_TRUE(client::EncodeParameterMessage(tag, axes, block0, block1, out, &error)) << error;
  return out;
}

Bytes EncodeData(int32_t sequence, uint8_t limitSetSelect, client::Encoding encoding,
                 const Frames& frames) {
  Bytes out;
  std::string error;
  EXPECT_TRUE(client::EncodeDataMessage(sequence, limitSetSelect, encoding, frames, out, &error))
      << error;
  return out;
}

// --- Parameter messages ---

TEST(ClientParameterMessageTest, ParCarriesNineLittleEndianDoublesInRecordOrder) {
  client::AxisRecord axis;
  axis.set1MaxVelocity = 1.5;
  axis.set1MaxAcceleration = 2.25;
  axis.set1CorrectionGain = -3.0;
  axis.set0MaxVelocity = 0.5;
  axis.set0MaxAcceleration = 10.0;
  axis.set0CorrectionGain = 0.1;
  axis.minPosition = -100.0;
  axis.maxPosition = 1000.0;
  axis.startPosition = -0.25;

  // The blocks are given but a "!CP_PAR#" carries none.
  const Bytes out = EncodeParameters(client::ParameterTag::kPar, {axis}, Block(0x10), Block(0xA0));
  ExpectBytes(out, Join({Hex("21 43 50 5F 50 41 52 23"), Zeros(64),
                         Hex("00 00 00 00 00 00 F8 3F"),     // set-1 max velocity 1.5
                         Hex("00 00 00 00 00 00 02 40"),     // set-1 max acceleration 2.25
                         Hex("00 00 00 00 00 00 08 C0"),     // set-1 gain -3
                         Hex("00 00 00 00 00 00 E0 3F"),     // set-0 max velocity 0.5
                         Hex("00 00 00 00 00 00 24 40"),     // set-0 max acceleration 10
                         Hex("9A 99 99 99 99 99 B9 3F"),     // set-0 gain 0.1
                         Hex("00 00 00 00 00 00 59 C0"),     // min position -100
                         Hex("00 00 00 00 00 40 8F 40"),     // max position 1000
                         Hex("00 00 00 00 00 00 D0 BF")}));  // start position -0.25
  EXPECT_EQ(out.size(), 144u);
}

TEST(ClientParameterMessageTest, Pa3CarriesBothBlocksAndRecordKStartsAt72Plus72K) {
  client::AxisRecord moved;  // the defaults, but for the start position
  moved.startPosition = -2.0;

  const Bytes out = EncodeParameters(client::ParameterTag::kPa3, {client::AxisRecord{}, moved},
                                     Block(0x10), Block(0xA0));
  const Bytes defaults = Join({Zeros(16), Hex("00 00 00 00 00 00 F0 3F"),  // unlimited, gain 1
                               Zeros(16), Hex("00 00 00 00 00 00 F0 3F"),
                               Hex("FF FF FF FF FF FF EF FF"),    // the most negative double
                               Hex("FF FF FF FF FF FF EF 7F")});  // the largest double
  ExpectBytes(out, Join({Hex("21 43 50 5F 50 41 33 23"),
                         Hex("10 11 12 13 14 15 16 17 18 19 1A 1B 1C 1D 1E 1F"
                             "20 21 22 23 24 25 26 27 28 29 2A 2B 2C 2D 2E 2F"),
                         Hex("A0 A1 A2 A3 A4 A5 A6 A7 A8 A9 AA AB AC AD AE AF"
                             "B0 B1 B2 B3 B4 B5 B6 B7 B8 B9 BA BB BC BD BE BF"),
                         defaults, Zeros(8), defaults, Hex("00 00 00 00 00 00 00 C0")}));
  EXPECT_EQ(out.size(), 72u + 2 * 72u);
}

TEST(ClientParameterMessageTest, Pa2CarriesBlockZeroOnlyAndTheHeaderIsAlwaysWhole) {
  const Bytes out = EncodeParameters(client::ParameterTag::kPa2, {}, Block(0x40), Block(0xA0));
  ExpectBytes(out, Join({Hex("21 43 50 5F 50 41 32 23"),
                         Hex("40 41 42 43 44 45 46 47 48 49 4A 4B 4C 4D 4E 4F"
                             "50 51 52 53 54 55 56 57 58 59 5A 5B 5C 5D 5E 5F"),
                         Zeros(32)}));
}

TEST(ClientParameterMessageTest, FiftyAxesFillAFullMessage) {
  const std::vector<client::AxisRecord> axes(client::kMaxAxes);
  const Bytes out = EncodeParameters(client::ParameterTag::kPar, axes, {}, {});
  EXPECT_EQ(out.size(), 3672u);
  EXPECT_EQ(out.size(), client::kFullParameterMessageSize);
}

// --- Data messages ---

TEST(ClientDataMessageTest, EachEncodingLaysOutHeaderFramesAndValuesByteForByte) {
  const struct {
    const char* name;
    client::Encoding encoding;
    Frames frames;
    Bytes expected;
  } cases[] = {
      {"binary64",
       client::Encoding::kBinary64,
       {{1.5, -2.25, 0.1}, {-0.0, 1000.0, FromBits(0x7FF8000000000123)}},
       Join({Hex("21 43 50 5F 44 41 54 23  FE FF FF FF  00 00  01  02  03  00"), Hex("00 00 00 00"),
             Hex("00 00 00 00 00 00 F8 3F  00 00 00 00 00 00 02 C0  9A 99 99 99 99 99 B9 3F"),
             Hex("00 00 00 00"),
             Hex("00 00 00 00 00 00 00 80  00 00 00 00 00 40 8F 40  23 01 00 00 00 00 F8 7F")})},
      {"binary32",
       client::Encoding::kBinary32,
       // 0.1 rounds to nearest; 1 + 2^-24 and 1 + 3 * 2^-24 are halfway cases, which go to the
       // even neighbour, down and up.
       {{1.5, 0.1, -kInf}, {1.0 + std::ldexp(1.0, -24), 1.0 + 3 * std::ldexp(1.0, -24), FLT_MAX}},
       Join({Hex("21 43 50 5F 44 41 54 23  FE FF FF FF  00 00  01  02  03  01"), Hex("00 00 00 00"),
             Hex("00 00 C0 3F  CD CC CC 3D  00 00 80 FF"), Hex("00 00 00 00"),
             Hex("00 00 80 3F  02 00 80 3F  FF FF 7F 7F")})},
      {"int16",
       client::Encoding::kInt16,
       {{-2, 32767, -32768}, {1, 256, -0.0}},
       Join({Hex("21 43 50 5F 44 41 54 23  FE FF FF FF  00 00  01  02  03  02"), Hex("00 00 00 00"),
             Hex("FE FF  FF 7F  00 80"), Hex("00 00 00 00"), Hex("01 00  00 01  00 00")})},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ExpectBytes(EncodeData(-2, 1, c.encoding, c.frames), c.expected);
  }
}

TEST(ClientDataMessageTest, HeaderFieldsTakeTheirRanges) {
  const struct {
    int32_t sequence;
    uint8_t limitSetSelect;
    size_t frames;
    size_t values;
    Bytes expected;  // bytes 8 to 17
  } cases[] = {
      {0x01020304, 0, 1, 0, Hex("04 03 02 01  00 00  00  01  00  02")},
      {std::numeric_limits<int32_t>::min(), 0xFF, 255, 75,
       Hex("00 00 00 80  00 00  FF  FF  4B  02")},
      {std::numeric_limits<int32_t>::max(), 0x80, 16, 50,
       Hex("FF FF FF 7F  00 00  80  10  32  02")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.sequence);
    const Frames frames(c.frames, std::vector<double>(c.values, 0.0));
    const Bytes out = EncodeData(c.sequence, c.limitSetSelect, client::Encoding::kInt16, frames);
    ASSERT_GE(out.size(), 18u);
    ExpectBytes(Bytes(out.begin() + 8, out.begin() + 18), c.expected);
  }
}

TEST(ClientDataMessageTest, LengthIs18PlusFramesTimesStride) {
  const struct {
    client::Encoding encoding;
    size_t frames;
    size_t values;
    size_t length;
  } cases[] = {
      {client::Encoding::kBinary64, 1, 1, 30},
      {client::Encoding::kBinary64, 3, 0, 30},  // frames of their 4-byte prefix alone
      {client::Encoding::kBinary64, 255, 75, 154038},
      {client::Encoding::kBinary32, 255, 75, 77538},
      {client::Encoding::kInt16, 255, 75, 39288},
      {client::Encoding::kInt16, 1, 50, 122},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message()
                 << "encoding " << int(c.encoding) << ", F " << c.frames << ", C " << c.values);
    // A value with no zero byte in any encoding (-1 = FF FF, 0.1 = CD CC CC 3D and
    // 9A 99 99 99 99 99 B9 3F), so that the zeros of the frame prefixes stand out.
    const double value = c.encoding == client::Encoding::kInt16 ? -1.0 : 0.1;
    const Frames frames(c.frames, std::vector<double>(c.values, value));
    const Bytes out = EncodeData(7, 0, c.encoding, frames);
    ASSERT_EQ(out.size(), c.length);
    const size_t stride = (c.length - 18) / c.frames;
    for (size_t i = 0; i < c.frames; ++i) {
      for (size_t b = 0; b < stride; ++b) {
        const bool prefix = b < 4;
        ASSERT_EQ(out[18 + i * stride + b] == 0, prefix) << "frame " << i << ", byte " << b;
      }
    }
  }
}

TEST(ClientDataMessageTest, Binary32PassesNanAndInfinitiesThrough) {
  const Bytes out = EncodeData(1, 0, client::Encoding::kBinary32, {{kNan, kInf, -kInf, -FLT_MAX}});
  ExpectBytes(Bytes(out.begin() + 26, out.end()), Hex("00 00 80 7F  00 00 80 FF  FF FF 7F FF"));
  float nan;
  std::memcpy(&nan, out.data() + 22, 4);
  EXPECT_TRUE(std::isnan(nan));
}

TEST(ClientEncodingErrorTest, RefusedInputsNameWhatIsWrong) {
  const Frames three(2, {1, 2, 3});
  const auto withValue = [](size_t frames, size_t values, size_t frame, size_t value, double v) {
    Frames f(frames, std::vector<double>(values, 0.0));
    f[frame][value] = v;
    return f;
  };
  const struct {
    const char* name;
    client::Encoding encoding;
    Frames frames;
    const char* message;
  } cases[] = {
      {"no frames",
       client::Encoding::kBinary64,
       {},
       "no frames: a message must carry at least one"},
      {"256 frames", client::Encoding::kInt16, Frames(256, {1.0}),
       "256 frames, at most 255 in one message"},
      {"76 values", client::Encoding::kBinary64, Frames(2, std::vector<double>(76, 0.0)),
       "frame 0 has 76 values, at most 75"},
      {"frames of different sizes",
       client::Encoding::kBinary32,
       {{1, 2, 3}, {1, 2, 3}, {1, 2}},
       "frame 2 has 2 values, frame 0 has 3"},
      {"a frame larger than frame 0",
       client::Encoding::kBinary32,
       {{1, 2}, std::vector<double>(76, 0.0)},
       "frame 1 has 76 values, frame 0 has 2"},
      {"int16 32768", client::Encoding::kInt16, withValue(3, 3, 1, 2, 32768),
       "frame 1, value 2: 32768 is not a whole number from -32768 to 32767"},
      {"int16 -32769", client::Encoding::kInt16, withValue(3, 3, 2, 0, -32769),
       "frame 2, value 0: -32769 is not a whole number from -32768 to 32767"},
      {"int16 1.5", client::Encoding::kInt16, withValue(3, 3, 0, 1, 1.5),
       "frame 0, value 1: 1.5 is not a whole number from -32768 to 32767"},
      {"int16 just short of the top", client::Encoding::kInt16, withValue(1, 50, 0, 49, 32766.5),
       "frame 0, value 49: 32766.5 is not a whole number from -32768 to 32767"},
      {"int16 NaN", client::Encoding::kInt16, withValue(2, 75, 1, 74, kNan),
       "frame 1, value 74: nan is not a whole number from -32768 to 32767"},
      {"int16 -inf", client::Encoding::kInt16, withValue(1, 1, 0, 0, -kInf),
       "frame 0, value 0: -inf is not a whole number from -32768 to 32767"},
      {"f32 1e39", client::Encoding::kBinary32, withValue(3, 3, 1, 2, 1e39),
       "frame 1, value 2: 1e+39 is beyond the range of float (magnitude at most "
       "3.4028234663852886e+38)"},
      {"f32 -1e39", client::Encoding::kBinary32, withValue(1, 3, 0, 0, -1e39),
       "frame 0, value 0: -1e+39 is beyond the range of float (magnitude at most "
       "3.4028234663852886e+38)"},
      {"f32 the double after FLT_MAX", client::Encoding::kBinary32,
       withValue(1, 3, 0, 1, std::nextafter(double{FLT_MAX}, kInf)),
       "frame 0, value 1: 3.402823466385289e+38 is beyond the range of float (magnitude at most "
       "3.4028234663852886e+38)"},
      {"unknown encoding", static_cast<client::Encoding>(3), three, "unknown encoding 3"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Bytes out = Hex("AA BB");  // left over from an earlier message
    std::string error;
    EXPECT_FALSE(client::EncodeDataMessage(5, 0, c.encoding, c.frames, out, &error));
    EXPECT_EQ(error, c.message);
    EXPECT_TRUE(out.empty());
    EXPECT_FALSE(client::EncodeDataMessage(5, 0, c.encoding, c.frames, out, nullptr));
  }
}

TEST(ClientEncodingErrorTest, ParameterMessageRefusesMoreThanFiftyAxes) {
  const struct {
    const char* name;
    client::ParameterTag tag;
    size_t axes;
    const char* message;
  } cases[] = {
      {"51 axes", client::ParameterTag::kPa3, 51, "51 axis records, at most 50 in one message"},
      {"unknown tag", static_cast<client::ParameterTag>(3), 1, "unknown parameter tag 3"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Bytes out = Hex("AA BB");
    std::string error;
    EXPECT_FALSE(client::EncodeParameterMessage(c.tag, std::vector<client::AxisRecord>(c.axes), {},
                                                {}, out, &error));
    EXPECT_EQ(error, c.message);
    EXPECT_TRUE(out.empty());
  }
}

// --- Datagrams from the module ---

TEST(ClientDatagramDecodingTest, StatusIsExactlyOneByte) {
  const Bytes bytes = Hex("FF 07");
  uint8_t status = 0x5A;
  EXPECT_TRUE(client::DecodeStatusDatagram(bytes.data(), 1, status));
  EXPECT_EQ(status, 0xFF);
  EXPECT_TRUE(client::DecodeStatusDatagram(bytes.data() + 1, 1, status));
  EXPECT_EQ(status, 0x07);

  status = 0x5A;
  EXPECT_FALSE(client::DecodeStatusDatagram(bytes.data(), 0, status));
  EXPECT_FALSE(client::DecodeStatusDatagram(bytes.data(), 2, status));
  EXPECT_FALSE(client::DecodeStatusDatagram(nullptr, 1, status));
  EXPECT_EQ(status, 0x5A) << "untouched when refused";
}

TEST(ClientDatagramDecodingTest, MessageIsTheBytesAsSentUpTo256) {
  Bytes longText(300);
  for (size_t i = 0; i < longText.size(); ++i) longText[i] = static_cast<uint8_t>('a' + i % 26);
  const Bytes odd = Hex("68 00 FF 0A");  // a zero and a high byte are kept as sent

  EXPECT_EQ(client::DecodeMessageDatagram(longText.data(), 0), "");
  EXPECT_EQ(client::DecodeMessageDatagram(nullptr, 0), "");
  EXPECT_EQ(client::DecodeMessageDatagram(longText.data(), 5), "abcde");
  EXPECT_EQ(client::DecodeMessageDatagram(odd.data(), odd.size()), std::string("h\0\xFF\n", 4));
  const std::string full = client::DecodeMessageDatagram(longText.data(), 256);
  EXPECT_EQ(full, std::string(longText.begin(), longText.begin() + 256));
  EXPECT_EQ(client::DecodeMessageDatagram(longText.data(), longText.size()), full);
}

// --- Through the module ---

class ClientRoundTripTest : public testing::ModuleTest {
 protected:
  void Send(const Bytes& bytes) { Deliver(bytes.data(), bytes.size()); }
};

TEST_F(ClientRoundTripTest, FullDataMessagesAreTakenWholeInEachEncoding) {
  for (const client::Encoding encoding :
       {client::Encoding::kBinary64, client::Encoding::kBinary32, client::Encoding::kInt16}) {
    SCOPED_TRACE(::testing::Message() << "encoding " << int(encoding));
    // Distinct, signed, and exact in the encoding.
    const double fraction = encoding == client::Encoding::kInt16 ? 0.0 : 0.25;
    Frames frames(client::kMaxFramesPerMessage);
    for (size_t i = 0; i < frames.size(); ++i) {
      for (size_t j = 0; j < client::kMaxValuesPerFrame; ++j) {
        frames[i].push_back(static_cast<double>(i * 75 + j) - 9000.0 + fraction);
      }
    }
    // Each encoding restarts the stream far ahead, which flushes the previous one's frames.
    const int32_t first = 1000 + 10000 * static_cast<int32_t>(encoding);
    Send(EncodeData(first, 1, encoding, frames));

    EXPECT_EQ(Probe(module).limitSetRequest, 1);
    EXPECT_EQ(Probe(module).framesInMessage, 255);
    EXPECT_EQ(Probe(module).moduleOutputs.queueLengthAfterInsert.Get(), 255);
    size_t i = 0;
    for (const FrameRecord* f = Probe(module).frameQueue.head; f != nullptr; f = f->next, ++i) {
      ASSERT_LT(i, frames.size());
      SCOPED_TRACE(::testing::Message() << "frame " << i);
      EXPECT_EQ(f->sequence, first + static_cast<int32_t>(i));
      EXPECT_EQ(f->encoding, static_cast<uint8_t>(encoding));
      for (size_t j = 0; j < 50; ++j) ASSERT_EQ(f->values[j], frames[i][j]) << "value " << j;
      for (size_t j = 50; j < 75; ++j) {
        ASSERT_EQ(f->extraValues[j - 50], frames[i][j]) << "value " << j;
      }
    }
    EXPECT_EQ(i, 255u);
  }
}

TEST_F(ClientRoundTripTest, FullParameterMessageSetsBothLimitSetsAndBlocks) {
  std::vector<client::AxisRecord> axes(client::kMaxAxes);
  for (size_t k = 0; k < axes.size(); ++k) {
    const double n = static_cast<double>(k);
    axes[k] = {10 + n, 20 + n, 0.5 + n, 30 + n, 40 + n, 0.25 + n, -100 - n, 100 + n, n / 4};
  }
  axes[7].set1MaxVelocity = 0;  // unlimited
  axes[7].set0MaxAcceleration = 0;
  Send(EncodeParameters(client::ParameterTag::kPa3, axes, Block(0x10), Block(0xA0)));

  EXPECT_EQ(Probe(module).parametersReceived, 1);
  for (size_t k = 0; k < axes.size(); ++k) {
    SCOPED_TRACE(::testing::Message() << "axis " << k);
    const client::AxisRecord& a = axes[k];
    const AxisLimits& set1 = Probe(module).limitSet1[k];
    const AxisLimits& set0 = Probe(module).limitSet0[k];
    EXPECT_EQ(set1.maxVelocity, k == 7 ? kBig : a.set1MaxVelocity);
    EXPECT_EQ(set1.maxAcceleration, a.set1MaxAcceleration);
    EXPECT_EQ(set1.correctionGain, a.set1CorrectionGain);
    EXPECT_EQ(set0.maxVelocity, a.set0MaxVelocity);
    EXPECT_EQ(set0.maxAcceleration, k == 7 ? kBig : a.set0MaxAcceleration);
    EXPECT_EQ(set0.correctionGain, a.set0CorrectionGain);
    for (const AxisLimits* set : {&set1, &set0}) {
      EXPECT_EQ(set->minPosition, a.minPosition);
      EXPECT_EQ(set->maxPosition, a.maxPosition);
      EXPECT_EQ(set->startPosition, a.startPosition);
    }
  }
  EXPECT_EQ(std::memcmp(Probe(module).hostDataBlocks[0].bytes, Block(0x10).bytes, 32), 0);
  EXPECT_EQ(std::memcmp(Probe(module).hostDataBlocks[1].bytes, Block(0xA0).bytes, 32), 0);
}

class ClientModuleDatagramTest : public testing::StreamTest {};

TEST_F(ClientModuleDatagramTest, WhatTheModuleSendsDecodes) {
  testing::FakeUdpProt udp;
  udp.AddRef();
  Probe(module).udpProt = &udp;
  Probe(module).EditLink([](LinkParameters& link) {
    link.messagePort = uint16_t{7100};
    link.statusPort = uint16_t{7200};
    link.statusRepeatMs = int16_t{0};
  });
  const char text[] = "axis 3 ready";
  std::memcpy(Probe(module).moduleInputs.messageText, text, sizeof text);
  Probe(module).moduleInputs.messagePending = 1;
  Probe(module).moduleInputs.statusValue = 0xC3;

  Cycle();
  ASSERT_EQ(udp.Sent().size(), 2u);
  const Bytes& message = udp.Sent()[0].payload;
  const Bytes& status = udp.Sent()[1].payload;
  EXPECT_EQ(udp.Sent()[0].remotePort, 7100);
  EXPECT_EQ(client::DecodeMessageDatagram(message.data(), message.size()), "axis 3 ready");
  uint8_t value = 0;
  EXPECT_TRUE(client::DecodeStatusDatagram(status.data(), status.size(), value));
  EXPECT_EQ(value, 0xC3);

  // `udp` goes before the module, which would give its reference back on destruction.
  Probe(module).udpProt->Release();
  Probe(module).udpProt = nullptr;
}

}  // namespace
}  // namespace velmorant
