/*
 * Checks the client's encoders and decoders from both ends: against the shared vector file, and
 * against the module that takes and sends the same messages. For the vectors, ForEachVector picks
 * blocks by kind and by whether they carry an error line, ParameterInputsOf or DataInputsOf turns
 * a block into encoder arguments, and ExpectVectorBytes compares the result. Cases computed in
 * code then cover sizes, NaN and the small datagram decoders. The fixtures at the end deliver
 * encoded messages to a module and read its state through Probe, or run a cycle and decode what
 * the module sent.
 */
#include "client/VelmorantClient.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "tests/client/ClientVectors.h"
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
Bytes Hex(const char* text) { return testing::ParseVectorHex(text); }

// Fills a block with 32 consecutive values, so a shifted or swapped block shows. Block(0x10) runs
// from 0x10 to 0x2F and Block(0xA0) from 0xA0 to 0xBF, which share no value. The cast wraps modulo
// 256 if `first` is above 0xE0.
client::HostDataBlock Block(uint8_t first) {
  client::HostDataBlock block;
  for (int i = 0; i < 32; ++i) block.bytes[i] = static_cast<uint8_t>(first + i);
  return block;
}

// Shows the first differing offset, which a plain vector comparison would bury.
void ExpectBytes(const Bytes& actual, const Bytes& expected) {
  // The sizes must match before the loop, which indexes `actual` by the expected length. A failed
  // ASSERT leaves this function but not its caller, so the caller's later checks still run.
  ASSERT_EQ(actual.size(), expected.size());
  for (size_t i = 0; i < expected.size(); ++i) {
    // The int conversion makes a failure print numbers; uint8_t values would be printed as
    // characters too.
    ASSERT_EQ(int{actual[i]}, int{expected[i]}) << "byte " << i;
  }
}

// Encodes inputs that are expected to be accepted. A refusal is recorded with the encoder's own
// message and the output is still returned, because ASSERT cannot be used in a function that
// returns a value. The caller's comparison then normally fails as well.
Bytes EncodeParameters(client::ParameterTag tag, const std::vector<client::AxisRecord>& axes,
                       const client::HostDataBlock& block0, const client::HostDataBlock& block1) {
  Bytes out;
  std::string error;
  EXPECT_TRUE(client::EncodeParameterMessage(tag, axes, block0, block1, out, &error)) << error;
  return out;
}

// The data message counterpart of EncodeParameters: a refusal fails the running test but does not
// stop it, so callers that index into the result check its size first or rely on known good
// inputs.
Bytes EncodeData(int32_t sequence, uint8_t limitSetSelect, client::Encoding encoding,
                 const Frames& frames) {
  Bytes out;
  std::string error;
  EXPECT_TRUE(client::EncodeDataMessage(sequence, limitSetSelect, encoding, frames, out, &error))
      << error;
  return out;
}

// --- The vectors shared with the Python package ---

// The shared file, read once.
const std::vector<testing::ClientVector>& Vectors() {
  // The static is filled on the first call, so a load error is reported in whichever test asks
  // first. Later tests get the same vector, holding what was parsed before the error.
  static const std::vector<testing::ClientVector> vectors = [] {
    std::vector<testing::ClientVector> loaded;
    std::string error;
    EXPECT_TRUE(testing::LoadClientVectors(VELMORANT_CLIENT_VECTORS, loaded, &error)) << error;
    return loaded;
  }();
  return vectors;
}

// Gives the block's name and starting line. The line still finds the block when its name is
// missing.
std::string Describe(const testing::ClientVector& vector) {
  return vector.name + " (client-vectors.txt:" + std::to_string(vector.line) + ")";
}

// The encoder's inputs of a "parameters" vector.
struct ParameterInputs {
  // These defaults matter for the blocks and axes a vector may omit; the tag is replaced in
  // ParameterInputsOf for each vector.
  client::ParameterTag tag = client::ParameterTag::kPar;
  std::vector<client::AxisRecord> axes;
  client::HostDataBlock block0;
  client::HostDataBlock block1;
};

// Takes the result of Find directly, so null stands for a vector without that block and gives the
// default one. Hex of the wrong length is reported as a failure, yet the function goes on to
// return a block.
client::HostDataBlock BlockOf(const std::string* hex) {
  client::HostDataBlock block;
  if (hex == nullptr) return block;
  const Bytes bytes = testing::ParseVectorHex(*hex);
  EXPECT_EQ(bytes.size(), sizeof block.bytes);
  // The smaller of the two sizes bounds the copy, since the EXPECT above does not stop execution.
  // Short hex leaves the remaining bytes at their defaults, and long hex is cut.
  std::memcpy(block.bytes, bytes.data(), std::min(bytes.size(), sizeof block.bytes));
  return block;
}

// Builds the encoder's arguments from a vector that must have a tag line, because the result of
// that Find is dereferenced unchecked. Blocks, axes and default-axes are optional.
ParameterInputs ParameterInputsOf(const testing::ClientVector& vector) {
  ParameterInputs in;
  const std::string tag = *vector.Find("tag");
  // A tag other than the three names is read as a decimal integer and cast, which lets a vector
  // hand the encoder a value that has no enumerator. Text that is no number makes std::stoi throw.
  in.tag = tag == "PAR"   ? client::ParameterTag::kPar
           : tag == "PA2" ? client::ParameterTag::kPa2
           : tag == "PA3" ? client::ParameterTag::kPa3
                          : static_cast<client::ParameterTag>(std::stoi(tag));
  in.block0 = BlockOf(vector.Find("block0"));
  in.block1 = BlockOf(vector.Find("block1"));
  for (const std::string& line : vector.All("axis")) {
    client::AxisRecord axis;
    // The word "default" keeps the record as constructed. Other lines need nine numbers in the
    // order of AxisRecord's members, because the aggregate assignment below is positional.
    if (line != "default") {
      const std::vector<std::string> v = testing::SplitVectorWords(line);
      EXPECT_EQ(v.size(), 9u) << line;
      // A line with another word count has already failed the test; skipping it keeps v[0] to v[8]
      // within range.
      if (v.size() != 9) continue;
      axis = {testing::ParseVectorNumber(v[0]), testing::ParseVectorNumber(v[1]),
              testing::ParseVectorNumber(v[2]), testing::ParseVectorNumber(v[3]),
              testing::ParseVectorNumber(v[4]), testing::ParseVectorNumber(v[5]),
              testing::ParseVectorNumber(v[6]), testing::ParseVectorNumber(v[7]),
              testing::ParseVectorNumber(v[8])};
    }
    in.axes.push_back(axis);
  }
  // Default records go behind the explicit ones wherever the line stands in the block. Two axis
  // lines and "default-axes: 49" give 51 axes, so long lists need not be spelled out.
  if (const std::string* more = vector.Find("default-axes")) {
    in.axes.resize(in.axes.size() + std::stoul(*more));
  }
  return in;
}

// The encoder's inputs of a "data" vector.
struct DataInputs {
  int32_t sequence = 0;
  uint8_t limitSetSelect = 0;
  client::Encoding encoding = client::Encoding::kBinary64;
  Frames frames;
};

// Needs sequence, limitSetSelect and encoding lines, which are dereferenced unchecked. Frames are
// built in three steps whose order is fixed here, not by the file: explicit frames, then
// zero-filled ones, then single values overwritten.
DataInputs DataInputsOf(const testing::ClientVector& vector) {
  DataInputs in;
  in.sequence = static_cast<int32_t>(std::stol(*vector.Find("sequence")));
  in.limitSetSelect = static_cast<uint8_t>(std::stoi(*vector.Find("limitSetSelect")));
  // The cast accepts numbers without an enumerator, so a vector can also describe an encoding the
  // encoder has to refuse.
  in.encoding = static_cast<client::Encoding>(std::stoi(*vector.Find("encoding")));
  // Each line becomes one frame with as many values as it has words, so frames may differ in
  // length, and a line with an empty value gives a frame without values.
  for (const std::string& line : vector.All("frame")) {
    std::vector<double> frame;
    for (const std::string& word : testing::SplitVectorWords(line)) {
      frame.push_back(testing::ParseVectorNumber(word));
    }
    in.frames.push_back(frame);
  }
  if (const std::string* shape = vector.Find("frames")) {
    // The "x" is a word of its own, so "2 x 3" splits into three words and the counts are w[0] and
    // w[2]. That appends two frames of three zeros each.
    const std::vector<std::string> w = testing::SplitVectorWords(*shape);  // "N x C"
    in.frames.resize(in.frames.size() + std::stoul(w.at(0)),
                     std::vector<double>(std::stoul(w.at(2))));
  }
  // Runs last because it needs the frames to exist. Indices start at 0 and count explicit frames
  // first: "1 2 0.5" puts 0.5 into the third value of the second frame. An index out of range
  // throws through at().
  for (const std::string& line : vector.All("set")) {
    const std::vector<std::string> w = testing::SplitVectorWords(line);  // "I J V"
    in.frames.at(std::stoul(w.at(0))).at(std::stoul(w.at(1))) = testing::ParseVectorNumber(w.at(2));
  }
  return in;
}

// Checks `actual` against every expectation the vector has, and that it has one.
void ExpectVectorBytes(const testing::ClientVector& vector, const Bytes& actual) {
  bool checked = false;
  const std::vector<std::string> hex = vector.All("hex");
  if (!hex.empty()) {
    std::string whole;
    // The parts are joined before parsing, so a message may be spread over several hex lines in
    // file order.
    for (const std::string& part : hex) whole += part;
    ExpectBytes(actual, testing::ParseVectorHex(whole));
    checked = true;
  }
  if (const std::string* slice = vector.Find("bytes")) {
    // The value is a decimal offset, a space, then hex. "18 00 01" expects 00 at byte 18 and 01 at
    // byte 19; the hex may contain more spaces because only the first one separates.
    const size_t space = slice->find(' ');
    const size_t from = std::stoul(slice->substr(0, space));
    const Bytes expected = testing::ParseVectorHex(slice->substr(space + 1));
    // Must hold before the iterators below are formed, as a message too short would put them past
    // its end.
    ASSERT_GE(actual.size(), from + expected.size());
    ExpectBytes(Bytes(actual.begin() + static_cast<std::ptrdiff_t>(from),
                      actual.begin() + static_cast<std::ptrdiff_t>(from + expected.size())),
                expected);
    checked = true;
  }
  if (const std::string* length = vector.Find("length")) {
    EXPECT_EQ(actual.size(), std::stoul(*length));
    checked = true;
  }
  // Without this, a vector whose expectation key is misspelled would pass with nothing compared.
  EXPECT_TRUE(checked) << "the vector expects nothing";
}

// Calls `check` with each vector of `kind`; fails if there is none.
template <typename Check>
void ForEachVector(const char* kind, bool refusals, Check check) {
  size_t seen = 0;
  for (const testing::ClientVector& vector : Vectors()) {
    if (vector.kind != kind || (vector.Find("error") != nullptr) != refusals) continue;
    SCOPED_TRACE(Describe(vector));
    check(vector);
    // Counting the matches keeps a test from passing on an empty selection, for instance when the
    // file failed to load.
    ++seen;
  }
  EXPECT_GT(seen, 0u) << "no " << kind << " vectors";
}

// ForEachVector passes over kinds it was not asked for, so a block with a misspelled kind would go
// untested. This test makes such a block fail. A missing name or kind line leaves the string empty
// and fails here too.
TEST(ClientVectorTest, EveryVectorHasANameAndAKindTheSuitesKnow) {
  ASSERT_FALSE(Vectors().empty());
  for (const testing::ClientVector& vector : Vectors()) {
    SCOPED_TRACE(Describe(vector));
    EXPECT_FALSE(vector.name.empty());
    EXPECT_TRUE(vector.kind == "parameters" || vector.kind == "data" || vector.kind == "telemetry")
        << vector.kind;
  }
}

TEST(ClientVectorTest, ParameterMessagesAreTheVectorsBytes) {
  ForEachVector("parameters", false, [](const testing::ClientVector& vector) {
    const ParameterInputs in = ParameterInputsOf(vector);
    ExpectVectorBytes(vector, EncodeParameters(in.tag, in.axes, in.block0, in.block1));
  });
}

TEST(ClientVectorTest, DataMessagesAreTheVectorsBytes) {
  ForEachVector("data", false, [](const testing::ClientVector& vector) {
    const DataInputs in = DataInputsOf(vector);
    ExpectVectorBytes(vector, EncodeData(in.sequence, in.limitSetSelect, in.encoding, in.frames));
  });
}

// A refusal has to return false, give exactly the vector's error text and leave the output empty.
// The output starts with two bytes so that clearing it is distinguishable from not touching it.
TEST(ClientEncodingErrorTest, RefusedDataMessagesNameWhatIsWrong) {
  ForEachVector("data", true, [](const testing::ClientVector& vector) {
    const DataInputs in = DataInputsOf(vector);
    Bytes out = Hex("AA BB");  // left over from an earlier message
    std::string error;
    EXPECT_FALSE(client::EncodeDataMessage(in.sequence, in.limitSetSelect, in.encoding, in.frames,
                                           out, &error));
    EXPECT_EQ(error, *vector.Find("error"));
    EXPECT_TRUE(out.empty());
    // The error pointer is optional: the same refusal must also work when the caller passes null.
    EXPECT_FALSE(client::EncodeDataMessage(in.sequence, in.limitSetSelect, in.encoding, in.frames,
                                           out, nullptr));
  });
}

TEST(ClientEncodingErrorTest, RefusedParameterMessagesNameWhatIsWrong) {
  ForEachVector("parameters", true, [](const testing::ClientVector& vector) {
    const ParameterInputs in = ParameterInputsOf(vector);
    Bytes out = Hex("AA BB");
    std::string error;
    EXPECT_FALSE(
        client::EncodeParameterMessage(in.tag, in.axes, in.block0, in.block1, out, &error));
    EXPECT_EQ(error, *vector.Find("error"));
    EXPECT_TRUE(out.empty());
  });
}

// --- Beyond the vectors ---

TEST(ClientParameterMessageTest, FiftyAxesMakeTheHeadersFullMessageSize) {
  // Default records are enough, since only the size is compared.
  const std::vector<client::AxisRecord> axes(client::kMaxAxes);
  EXPECT_EQ(EncodeParameters(client::ParameterTag::kPar, axes, {}, {}).size(),
            client::kFullParameterMessageSize);
}

TEST(ClientDataMessageTest, LengthIs18PlusFramesTimesStride) {
  // The lengths are written out as numbers rather than computed. For 255 frames of 75 binary64
  // values: a frame is 4 + 75 * 8 = 604 bytes, and 18 + 255 * 604 = 154038.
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
    // Recovers the bytes per frame from the expected length: for int16 with 50 values, (122 - 18)
    // / 1 = 104, which is the 4-byte prefix and 50 * 2 bytes of values.
    const size_t stride = (c.length - 18) / c.frames;
    for (size_t i = 0; i < c.frames; ++i) {
      for (size_t b = 0; b < stride; ++b) {
        const bool prefix = b < 4;
        // Requires zeros in the prefix and nonzero bytes everywhere else, so values that start a
        // byte early or late fail at the first frame.
        ASSERT_EQ(out[18 + i * stride + b] == 0, prefix) << "frame " << i << ", byte " << b;
      }
    }
  }
}

TEST(ClientDataMessageTest, Binary32PassesNanThroughAsANan) {
  // Its payload is the platform's; the infinities beside it are pinned in the vectors.
  const Bytes out = EncodeData(1, 0, client::Encoding::kBinary32, {{kNan, kInf}});
  float nan;
  // The first value sits at byte 22, behind the 18-byte header and the frame's 4-byte prefix.
  // Copying the bytes avoids an unaligned read.
  std::memcpy(&nan, out.data() + 22, 4);
  EXPECT_TRUE(std::isnan(nan));
}

// --- Datagrams from the module ---

TEST(ClientDatagramDecodingTest, StatusIsExactlyOneByte) {
  const Bytes bytes = Hex("FF 07");
  uint8_t status = 0x5A;
  EXPECT_TRUE(client::DecodeStatusDatagram(bytes.data(), 1, status));
  EXPECT_EQ(status, 0xFF);
  // A second value, read from the next byte, shows that the result comes from the data and
  // replaces the earlier 0xFF.
  EXPECT_TRUE(client::DecodeStatusDatagram(bytes.data() + 1, 1, status));
  EXPECT_EQ(status, 0x07);

  // Set again because the decodes above changed it; the final check can then tell whether any of
  // the three refusals wrote to it.
  status = 0x5A;
  EXPECT_FALSE(client::DecodeStatusDatagram(bytes.data(), 0, status));
  EXPECT_FALSE(client::DecodeStatusDatagram(bytes.data(), 2, status));
  EXPECT_FALSE(client::DecodeStatusDatagram(nullptr, 1, status));
  EXPECT_EQ(status, 0x5A) << "untouched when refused";
}

TEST(ClientDatagramDecodingTest, MessageIsTheBytesAsSentUpTo256) {
  Bytes longText(300);
  // The letters repeat every 26 bytes, so text taken from a wrong offset nearby would differ.
  for (size_t i = 0; i < longText.size(); ++i) longText[i] = static_cast<uint8_t>('a' + i % 26);
  const Bytes odd = Hex("68 00 FF 0A");  // a zero and a high byte are kept as sent

  EXPECT_EQ(client::DecodeMessageDatagram(longText.data(), 0), "");
  EXPECT_EQ(client::DecodeMessageDatagram(nullptr, 0), "");
  EXPECT_EQ(client::DecodeMessageDatagram(longText.data(), 5), "abcde");
  // The length is given explicitly because constructing from the literal alone would stop at the
  // embedded zero and give just "h".
  EXPECT_EQ(client::DecodeMessageDatagram(odd.data(), odd.size()), std::string("h\0\xFF\n", 4));
  const std::string full = client::DecodeMessageDatagram(longText.data(), 256);
  EXPECT_EQ(full, std::string(longText.begin(), longText.begin() + 256));
  // All 300 bytes decode to the same text as the first 256: longer input is cut, not refused.
  EXPECT_EQ(client::DecodeMessageDatagram(longText.data(), longText.size()), full);
}

// --- Through the module ---

class ClientRoundTripTest : public testing::ModuleTest {
 protected:
  // Hands a whole encoded message to the module under test, so what the encoder writes is judged
  // by the module's own reading of it.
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
        // Values run from -9000 for the first to 254 * 75 + 74 - 9000 = 10124 for the last, which
        // fits int16. With the added 0.25 they still fit a float's 24-bit significand, so the
        // comparisons below can be exact.
        frames[i].push_back(static_cast<double>(i * 75 + j) - 9000.0 + fraction);
      }
    }
    // Each encoding restarts the stream far ahead, which flushes the previous one's frames.
    const int32_t first = 1000 + 10000 * static_cast<int32_t>(encoding);
    Send(EncodeData(first, 1, encoding, frames));

    EXPECT_EQ(Probe(module).limitSetRequest, 1);
    EXPECT_EQ(Probe(module).framesInMessage, 255);
    // From the second encoding on, this also shows that the earlier frames are gone, as the count
    // would otherwise exceed 255.
    EXPECT_EQ(Probe(module).moduleOutputs.queueLengthAfterInsert.Get(), 255);
    size_t i = 0;
    for (const FrameRecord* f = Probe(module).frameQueue.head; f != nullptr; f = f->next, ++i) {
      // Stops the walk before frames[i] is read out of range if the queue is longer than the
      // message. The check after the loop catches a queue that is shorter.
      ASSERT_LT(i, frames.size());
      SCOPED_TRACE(::testing::Message() << "frame " << i);
      EXPECT_EQ(f->sequence, first + static_cast<int32_t>(i));
      EXPECT_EQ(f->encoding, static_cast<uint8_t>(encoding));
      for (size_t j = 0; j < 50; ++j) ASSERT_EQ(f->values[j], frames[i][j]) << "value " << j;
      // The module's record keeps the first 50 values apart from the rest: value 50 is
      // extraValues[0] and value 74 is extraValues[24].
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
    // Within one axis the nine values differ, so two members exchanged on the way would show. They
    // are multiples of 0.25, hence exact in binary.
    axes[k] = {10 + n, 20 + n, 0.5 + n, 30 + n, 40 + n, 0.25 + n, -100 - n, 100 + n, n / 4};
  }
  // One zero in each set, on different limits, shows that the conversion applies to velocity and
  // acceleration and leaves the neighbouring limit alone.
  axes[7].set1MaxVelocity = 0;  // unlimited
  axes[7].set0MaxAcceleration = 0;
  Send(EncodeParameters(client::ParameterTag::kPa3, axes, Block(0x10), Block(0xA0)));

  EXPECT_EQ(Probe(module).parametersReceived, 1);
  for (size_t k = 0; k < axes.size(); ++k) {
    SCOPED_TRACE(::testing::Message() << "axis " << k);
    const client::AxisRecord& a = axes[k];
    const AxisLimits& set1 = Probe(module).limitSet1[k];
    const AxisLimits& set0 = Probe(module).limitSet0[k];
    // A zero limit arrives in the module as kBig; other limits arrive unchanged.
    EXPECT_EQ(set1.maxVelocity, k == 7 ? kBig : a.set1MaxVelocity);
    EXPECT_EQ(set1.maxAcceleration, a.set1MaxAcceleration);
    EXPECT_EQ(set1.correctionGain, a.set1CorrectionGain);
    EXPECT_EQ(set0.maxVelocity, a.set0MaxVelocity);
    EXPECT_EQ(set0.maxAcceleration, k == 7 ? kBig : a.set0MaxAcceleration);
    EXPECT_EQ(set0.correctionGain, a.set0CorrectionGain);
    // Positions are sent once per axis and must reach both limit sets.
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
  // Takes the reference that the module's pointer stands for; the Release at the end of the test
  // pairs with it.
  udp.AddRef();
  Probe(module).udpProt = &udp;
  Probe(module).EditLink([](LinkParameters& link) {
    link.messagePort = uint16_t{7100};
    link.statusPort = uint16_t{7200};
    link.statusRepeatMs = int16_t{0};
  });
  const char text[] = "axis 3 ready";
  // sizeof includes the terminating zero, so 13 bytes are copied for a text of 12 characters. The
  // decoded message must not contain that zero.
  std::memcpy(Probe(module).moduleInputs.messageText, text, sizeof text);
  Probe(module).moduleInputs.messagePending = 1;
  Probe(module).moduleInputs.statusValue = 0xC3;

  Cycle();
  // Must hold before the two entries are indexed. The message is expected first and the status
  // second, both from a single cycle.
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
