/*
 * Tests the decoding of data messages, from header fields and frame counts up to the frames a
 * module holds after a delivery. Message builds the bytes for a Shape, Send or SendExactly
 * delivers them to the module, and Held reads back the queue, which ExpectFrame compares with the
 * same Pattern that filled the message. State without an accessor is read, and at times set,
 * through Probe. Tests that loop over shapes call TearDown and SetUp themselves, because the queue
 * and the last sequence of one round would change how the next message is taken. Sequence numbers
 * are therefore chosen with care wherever one module gets several messages.
 */
#include "hostlink/DataMessage.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <memory>
#include <vector>

#include "hostlink/FrameQueue.h"
#include "tests/support/ByteWriter.h"
#include "tests/support/FakeMemory.h"
#include "tests/support/ModuleHarness.h"
#include "tests/support/ModuleProbe.h"

namespace velmorant {
namespace {

using testing::ByteWriter;
using testing::FakeMemory;

constexpr int32_t kMin = std::numeric_limits<int32_t>::min();
constexpr int32_t kMax = std::numeric_limits<int32_t>::max();

// The fields stand in the order of the message header, and the tests fill them by position: {7, 0,
// 3, 50, 1} is sequence 7, limit set 0, 3 frames of 50 values, encoding 1.
struct Shape {
  int32_t sequence;
  uint8_t limitSet;
  uint8_t frames;
  uint8_t values;
  uint8_t encoding;
};

// Bytes per value on the wire, as the host lays them out; 0 where no value is read.
uint32_t WireWidth(uint8_t encoding) {
  return encoding == 0 ? 8 : encoding == 1 ? 4 : encoding == 2 ? 2 : 0;
}

// A frame begins with 4 bytes that carry no value, then its values: 50 doubles give 4 + 50 * 8 =
// 404. In an unknown encoding the values take no room and a frame is 4 bytes.
uint32_t Stride(const Shape& s) { return 4 + s.values * WireWidth(s.encoding); }

// Value j of frame i: distinct, signed, and exact in all three encodings.
double Pattern(const Shape& s, uint32_t i, uint32_t j) {
  // Value 0 of frame 2 is 201.25, or 201 as int16. The quarter is left out there because an
  // integer cannot hold it, and it is exact in both floating formats.
  const double magnitude = 100.0 * i + j + 1 + (s.encoding == 2 ? 0.0 : 0.25);
  return j % 2 == 0 ? magnitude : -magnitude;
}

// Puts one value at `offset` as the encoding writes it.
void Poke(std::vector<uint8_t>& bytes, size_t offset, uint8_t encoding, double value) {
  ByteWriter w;
  if (encoding == 0) w.F64(value);
  if (encoding == 1) w.F32(static_cast<float>(value));
  if (encoding == 2) w.I16(static_cast<int16_t>(value));
  // For an unknown encoding the writer stays empty and nothing is copied.
  std::memcpy(bytes.data() + offset, w.Data(), w.Size());
}

// A well-formed message of `s` plus `extra` trailing bytes. Every byte that is not read holds
// 0xEE, so a value taken from the wrong place shows. Values sit at 22 + i * S + j * W.
std::vector<uint8_t> Message(const Shape& s, size_t extra = 0) {
  ByteWriter header;
  // The tag's 8 bytes, the sequence's 4, 2 that are not read and four single bytes make the
  // header's 18.
  header.Tag("!CP_DAT#").I32(s.sequence).U16(0xEEEE);
  header.U8(s.limitSet).U8(s.frames).U8(s.values).U8(s.encoding);
  // The size follows from the declared counts, so without extra bytes the message ends exactly
  // with its last frame.
  std::vector<uint8_t> bytes(18 + s.frames * Stride(s) + extra, 0xEE);
  std::memcpy(bytes.data(), header.Data(), header.Size());
  const uint32_t width = WireWidth(s.encoding);
  // Without a width there is no place to put a value, so the body of an unknown encoding stays at
  // 0xEE.
  for (uint32_t i = 0; width != 0 && i < s.frames; ++i) {
    for (uint32_t j = 0; j < s.values; ++j) {
      Poke(bytes, 22 + i * Stride(s) + j * width, s.encoding, Pattern(s, i, j));
    }
  }
  return bytes;
}

// Frame i of a message of shape `s`, as decoded.
void ExpectFrame(const FrameRecord& frame, const Shape& s, uint32_t i) {
  SCOPED_TRACE(::testing::Message() << "frame " << i);
  // Added as unsigned because signed overflow is undefined: frame 1 after kMax is expected at
  // kMin.
  EXPECT_EQ(frame.sequence, static_cast<int32_t>(static_cast<uint32_t>(s.sequence) + i));
  EXPECT_EQ(frame.encoding, s.encoding);
  const bool read = WireWidth(s.encoding) != 0;
  for (uint32_t j = 0; j < kAxisCount + kExtraValueCount; ++j) {
    // Slots past the sent count, and every slot in an unknown encoding, must be 0.0; stale memory
    // or 0xEE filler would show here.
    const double expected = read && j < s.values ? Pattern(s, i, j) : 0.0;
    // The values run on from one array into the other: value kAxisCount is extraValues[0].
    const double actual = j < kAxisCount ? frame.values[j] : frame.extraValues[j - kAxisCount];
    EXPECT_EQ(actual, expected) << "value " << j;
  }
}

// The pointers still belong to the queue, so they are good only until a later message or a
// TearDown releases the frames.
std::vector<const FrameRecord*> Held(const FrameQueue& queue) {
  std::vector<const FrameRecord*> frames;
  for (const FrameRecord* f = queue.head; f != nullptr; f = f->next) frames.push_back(f);
  return frames;
}

TEST(DataMessageHeaderTest, FieldsAtTheirOffsets) {
  ByteWriter w;
  // Each field has a different value, and most have the high bit set, so swapped fields and a
  // wrongly extended sign both show.
  w.Tag("!CP_DAT#").I32(kMin + 1).U16(0xFFFF).U8(0x7F).U8(0xFE).U8(0xFD).U8(0x07);
  DataMessageHeader header = {};
  ASSERT_TRUE(ReadDataMessageHeader(w.Data(), w.Length(), header));
  EXPECT_EQ(header.sequence, kMin + 1);
  EXPECT_EQ(header.limitSetSelect, 0x7F);
  EXPECT_EQ(header.frameCount, 0xFE);
  EXPECT_EQ(header.valuesPerFrame, 0xFD);
  EXPECT_EQ(header.valueEncoding, 0x07);

  EXPECT_FALSE(ReadDataMessageHeader(w.Data(), 17, header));
  // The length would suffice here, so the null pointer alone must lead to the refusal.
  EXPECT_FALSE(ReadDataMessageHeader(nullptr, 18, header));
}

TEST(DataMessageFitTest, OnlyWholeFramesCountUnlessNoValueIsRead) {
  const struct {
    const char* name;
    uint8_t encoding;
    uint8_t values;
    uint8_t frames;
    uint32_t length;
    uint32_t decodable;
  } cases[] = {
      {"f64 x 50, exact", 0, 50, 3, 18 + 3 * 404, 3},
      {"f64 x 50, a byte short", 0, 50, 3, 18 + 3 * 404 - 1, 2},
      {"f64 x 50, one frame", 0, 50, 3, 18 + 404, 1},
      {"f64 x 50, a byte short of one", 0, 50, 3, 18 + 403, 0},
      {"header only", 0, 50, 3, 18, 0},
      {"shorter than the header", 1, 2, 3, 17, 0},
      {"empty", 2, 2, 3, 0, 0},
      {"C = 0, exact", 1, 0, 5, 18 + 5 * 4, 5},
      {"C = 0, short", 1, 0, 5, 18 + 5 * 4 - 1, 4},
      {"longer than declared", 2, 80, 2, 0xFFFFFFFFu, 2},
      {"largest message", 0, 255, 255, 18 + 255 * 2044, 255},
      {"largest message, a byte short", 0, 255, 255, 18 + 255 * 2044 - 1, 254},
      {"unknown encoding, empty", 7, 10, 5, 0, 5},
      {"unknown encoding, header only", 255, 0, 3, 18, 3},
      {"F = 0", 0, 3, 0, 1000, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Filled by position: sequence, limit set, frames, values, encoding.
    const DataMessageHeader header = {1, 0, c.frames, c.values, c.encoding};
    // With 3 frames of 50 doubles and one byte missing, 1211 bytes follow the header; 1211 / 404
    // leaves 2 whole frames. The declared count is the upper bound, so a length of 0xFFFFFFFF
    // still gives 2. In an unknown encoding no value is read, so the declared count stands even at
    // length 0.
    EXPECT_EQ(DecodableFrames(header, c.length), c.decodable);
  }
}

class DataMessageTest : public testing::ModuleTest {
 protected:
  void Send(const std::vector<uint8_t>& bytes) { Deliver(bytes.data(), bytes.size()); }

  // Delivers the first `length` bytes from a heap block of exactly that size, so that a read
  // past the datagram is a read past the block.
  void SendExactly(const std::vector<uint8_t>& bytes, size_t length) {
    std::unique_ptr<uint8_t[]> block(new uint8_t[length]);
    // `length` must not exceed the size of `bytes`, so callers ask Message for extra bytes when
    // they need a longer datagram.
    std::memcpy(block.get(), bytes.data(), length);
    Deliver(block.get(), length);
  }

  std::vector<const FrameRecord*> Frames() const { return Held(Probe(module).frameQueue); }
};

TEST_F(DataMessageTest, FloatFramesTakeSequencesInOrderAndZeroTheRest) {
  const Shape s = {100, 0, 3, 2, 1};
  Send(Message(s));
  const auto frames = Frames();
  ASSERT_EQ(frames.size(), 3u);
  for (uint32_t i = 0; i < 3; ++i) ExpectFrame(*frames[i], s, i);
  // Two values are written out as numbers, so that the test does not rest on Pattern alone: -(0 +
  // 1 + 1 + 0.25) is -2.25.
  EXPECT_EQ(frames[0]->values[1], -2.25);
  EXPECT_EQ(frames[2]->values[0], 201.25);
  // This is the sequence in the header, that of frame 0, and not the 102 of the last frame.
  EXPECT_EQ(Probe(module).lastSequence, 100);
  EXPECT_EQ(Probe(module).framesInMessage, 3);
  EXPECT_EQ(Probe(module).moduleOutputs.queueLengthAfterInsert.Get(), 3);
}

// A host keeps frame records apart from other blocks only if every frame asks for one as such.
TEST_F(DataMessageTest, EveryFrameIsAskedForAsAFrameRecord) {
  // The counters are read first and compared by difference, so requests made before this message
  // do not count.
  const uint64_t requests = FakeMemory::Requests();
  const uint64_t frameRequests = FakeMemory::FrameRequests();
  Send(Message({100, 0, 7, 50, 0}));
  ASSERT_EQ(Frames().size(), 7u);
  EXPECT_EQ(FakeMemory::FrameRequests() - frameRequests, 7u);
  // Both counts rise by 7, one request per frame, so no scratch buffer or other block is taken
  // while decoding.
  EXPECT_EQ(FakeMemory::Requests() - requests, 7u) << "no other block on the way";
}

TEST_F(DataMessageTest, EachEncodingReadsValueJOfFrameIAtItsOffset) {
  const Shape shapes[] = {
      {7, 0, 3, 50, 0}, {7, 0, 3, 50, 1}, {7, 0, 3, 50, 2},   {7, 0, 4, 3, 0},
      {7, 0, 4, 1, 2},  {7, 0, 2, 75, 1}, {kMax, 0, 2, 5, 0}, {-9, 0, 5, 49, 2},
  };
  for (const Shape& s : shapes) {
    SCOPED_TRACE(::testing::Message() << "q " << s.sequence << ", F " << int{s.frames} << ", C "
                                      << int{s.values} << ", encoding " << int{s.encoding});
    // A fresh module for each shape: several use sequence 7 again and would otherwise meet the
    // frames of the round before.
    TearDown();
    SetUp();
    Send(Message(s));
    const auto frames = Frames();
    ASSERT_EQ(frames.size(), s.frames);
    for (uint32_t i = 0; i < s.frames; ++i) ExpectFrame(*frames[i], s, i);
  }

  // The layout the host uses: with 50 doubles a frame is 404 bytes, so frame 1 starts at 422.
  const Shape s = {7, 0, 3, 50, 0};
  const auto bytes = Message(s);
  double value;
  // Value 0 of frame 1 lies behind the header, frame 0 and its own 4 leading bytes: 18 + 404 + 4 =
  // 426. This checks the builder against a fixed number, as the decoder is tested with what it
  // builds.
  std::memcpy(&value, bytes.data() + 426, 8);
  EXPECT_EQ(value, Pattern(s, 1, 0));
}

TEST_F(DataMessageTest, SequencesWrapWithinAMessage) {
  // The second frame's sequence is kMax + 1, which must wrap to kMin and still be queued behind
  // the first.
  Send(Message({kMax, 0, 2, 1, 0}));
  const auto frames = Frames();
  ASSERT_EQ(frames.size(), 2u);
  EXPECT_EQ(frames[0]->sequence, kMax);
  EXPECT_EQ(frames[1]->sequence, kMin);
}

TEST_F(DataMessageTest, Binary64KeepsEveryBitPattern) {
  const uint64_t patterns[] = {
      0x7FF800000000ABCDull,  // quiet NaN with a payload
      0xFFF800000000F00Dull,  // negative quiet NaN
      0x7FF0000000000001ull,  // signalling NaN
      0x8000000000000000ull,  // -0.0
      0x0000000000000001ull,  // smallest subnormal
      0x7FF0000000000000ull,  // infinity
      0x7FEFFFFFFFFFFFFFull,  // largest finite
      0x3FB999999999999Aull,  // 0.1
  };
  const uint8_t count = sizeof(patterns) / sizeof(patterns[0]);
  std::vector<uint8_t> bytes = Message({1, 0, 1, count, 0});
  for (uint32_t j = 0; j < count; ++j) {
    ByteWriter w;
    // The low half goes first, so the 8 bytes lie in little-endian order like a double written by
    // F64.
    w.U32(static_cast<uint32_t>(patterns[j])).U32(static_cast<uint32_t>(patterns[j] >> 32));
    std::memcpy(bytes.data() + 22 + 8 * j, w.Data(), 8);
  }
  Send(bytes);
  const auto frames = Frames();
  ASSERT_EQ(frames.size(), 1u);
  for (uint32_t j = 0; j < count; ++j) {
    uint64_t bits;
    // The bits are compared, not the doubles: a NaN is unequal to itself, and -0.0 equals 0.0.
    std::memcpy(&bits, &frames[0]->values[j], 8);
    EXPECT_EQ(bits, patterns[j]) << "value " << j;
  }
}

TEST_F(DataMessageTest, Binary32AndInt16ConvertExactly) {
  const float floats[] = {0.1f,
                          -0.0f,
                          std::numeric_limits<float>::denorm_min(),
                          std::numeric_limits<float>::max(),
                          -std::numeric_limits<float>::infinity(),
                          16777215.0f};
  const int16_t integers[] = {-32768, 32767, -1, 0, 1};

  ByteWriter f32;
  // Written by hand because Pattern has no such values. The closing U32(0) is the 4 bytes before
  // the frame's values.
  f32.Tag("!CP_DAT#").I32(1).U16(0).U8(0).U8(1).U8(6).U8(1).U32(0);
  for (float f : floats) f32.F32(f);
  Send(f32.bytes);
  auto frames = Frames();
  ASSERT_EQ(frames.size(), 1u);
  for (uint32_t j = 0; j < 6; ++j) {
    EXPECT_EQ(frames[0]->values[j], static_cast<double>(floats[j])) << "value " << j;
  }
  // The comparison above cannot tell -0.0 from 0.0, so the sign is checked apart.
  EXPECT_TRUE(std::signbit(frames[0]->values[1]));
  // 0.1f widened to double is slightly more than 0.1. Equality would mean that the value had been
  // rounded on the way.
  EXPECT_NE(frames[0]->values[0], 0.1);

  ByteWriter i16;
  // A new stream far ahead, so that only its frame is held.
  i16.Tag("!CP_DAT#").I32(5000).U16(0).U8(0).U8(1).U8(5).U8(2).U32(0);
  for (int16_t v : integers) i16.I16(v);
  Send(i16.bytes);
  frames = Frames();
  ASSERT_EQ(frames.size(), 1u);
  const double expected[] = {-32768.0, 32767.0, -1.0, 0.0, 1.0};
  for (uint32_t j = 0; j < 5; ++j) EXPECT_EQ(frames[0]->values[j], expected[j]) << "value " << j;
}

TEST_F(DataMessageTest, ValuesBeyondTheStoredOnesKeepTheirRoom) {
  const Shape shapes[] = {
      {1, 0, 2, 0, 0},   // frames of 4 bytes, all values 0.0
      {1, 0, 2, 76, 0},  // one value past extraValues
      {1, 0, 2, 80, 1},  // frame 1 starts after all 80 values, not after 75
      {1, 0, 2, 255, 2},
  };
  for (const Shape& s : shapes) {
    SCOPED_TRACE(::testing::Message() << "C " << int{s.values} << ", encoding " << int{s.encoding});
    TearDown();
    SetUp();
    const auto bytes = Message(s);
    Send(bytes);
    const auto frames = Frames();
    ASSERT_EQ(frames.size(), 2u);
    ExpectFrame(*frames[0], s, 0);
    // Frame 1 shows whether the unstored values were skipped. With 80 floats a frame takes 4 + 320
    // = 324 bytes, so its values start at 18 + 324 + 4 = 346; counting only 75 would read from
    // 326.
    ExpectFrame(*frames[1], s, 1);
  }
}

TEST_F(DataMessageTest, UnknownEncodingMakesEmptyFramesWhateverTheLength) {
  const struct {
    uint8_t encoding;
    size_t length;
  } cases[] = {{7, 18}, {7, 18 + 3 * 4}, {3, 18}, {255, 600}};
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << "encoding " << int{c.encoding} << ", " << c.length);
    TearDown();
    SetUp();
    const Shape s = {40, 0, 3, 10, c.encoding};
    // The 600 extra bytes let each case cut its length from one message, up to the longest of 600.
    const auto bytes = Message(s, 600);
    SendExactly(bytes, c.length);
    const auto frames = Frames();
    ASSERT_EQ(frames.size(), 3u);
    // The frames carry the sequences 40 to 42 and nothing but zeros, even when the datagram ends
    // with the header.
    for (uint32_t i = 0; i < 3; ++i) ExpectFrame(*frames[i], s, i);
    EXPECT_EQ(Probe(module).framesInMessage, 3);
  }
}

TEST_F(DataMessageTest, NoFramesStillSelectsTheLimitSetAndEmptiesTheQueue) {
  Send(Message({10, 0, 4, 1, 0}));
  // Set by hand to the second frame, so that the check below shows that emptying the queue also
  // clears the current frame and leaves no pointer to a released one.
  Probe(module).frameQueue.current = Probe(module).frameQueue.head->next;
  const uint32_t resets = Probe(module).moduleOutputs.queueResetCount.Get();

  Send(Message({14, 0x7F, 0, 1, 0}));
  EXPECT_EQ(Probe(module).limitSetRequest, 0x7F);
  EXPECT_EQ(Probe(module).frameQueue.head, nullptr);
  EXPECT_EQ(Probe(module).frameQueue.current, nullptr);
  // Emptying the queue by a message without frames counts as one reset.
  EXPECT_EQ(Probe(module).moduleOutputs.queueResetCount.Get(), resets + 1);
  // The length before insertion is taken after the queue was emptied, so it is 0 although four
  // frames were held.
  EXPECT_EQ(Probe(module).moduleOutputs.queueLengthBeforeInsert.Get(), 0);
  EXPECT_EQ(Probe(module).moduleOutputs.queueLengthAfterInsert.Get(), 0);
  EXPECT_EQ(Probe(module).lastSequence, 14);
  EXPECT_EQ(Probe(module).framesInMessage, 0);

  // Limit set 0 is a selection like any other and must replace 0x7F. The sequence moves on to 15,
  // since a second empty message at 14 would pass for a late copy.
  Send(Message({15, 0, 0, 1, 0}));
  EXPECT_EQ(Probe(module).limitSetRequest, 0);
}

TEST_F(DataMessageTest, DatagramShorterThanTheHeaderChangesNothing) {
  Send(Message({10, 1, 4, 1, 0}));
  Probe(module).frameQueue.current = Probe(module).frameQueue.head->next;
  const FrameQueue queue = Probe(module).frameQueue;
  // Holds addresses, so the comparison below also fails if a frame was replaced by an equal one.
  const auto frames = Frames();
  ModuleOutputs outputs;
  // Copied and compared as raw bytes, so a change to any output shows, whichever field it is in.
  std::memcpy(&outputs, &Probe(module).moduleOutputs, sizeof(outputs));
  const uint64_t requests = FakeMemory::Requests();

  // Everything in it would change the state: a leap that flushes, another limit set, no frames.
  SendExactly(Message({500, 0, 0, 1, 0}), 17);

  EXPECT_EQ(Frames(), frames);
  EXPECT_EQ(Probe(module).frameQueue.current, queue.current);
  EXPECT_EQ(Probe(module).lastSequence, 10);
  EXPECT_EQ(Probe(module).framesInMessage, 4);
  EXPECT_EQ(Probe(module).limitSetRequest, 1);
  EXPECT_EQ(std::memcmp(&outputs, &Probe(module).moduleOutputs, sizeof(outputs)), 0);
  EXPECT_EQ(FakeMemory::Requests(), requests);
}

// Every length from empty to past the end, each in a block of exactly that size: only whole
// frames are decoded, and the header still counts as sent.
TEST_F(DataMessageTest, EveryTruncationDecodesOnlyWholeFrames) {
  const Shape shapes[] = {
      {1000, 3, 5, 3, 0},  {1000, 3, 4, 80, 1}, {1000, 3, 5, 50, 2}, {1000, 3, 5, 0, 2},
      {1000, 3, 2, 75, 0}, {1000, 3, 5, 10, 7}, {1000, 3, 0, 1, 1},
  };
  for (const Shape& s : shapes) {
    const auto bytes = Message(s, 5);
    const uint32_t stride = Stride(s);
    const bool valuesRead = WireWidth(s.encoding) != 0;
    for (size_t length = 0; length <= bytes.size(); ++length) {
      SCOPED_TRACE(::testing::Message()
                   << "F " << int{s.frames} << ", C " << int{s.values} << ", encoding "
                   << int{s.encoding} << ", " << length << " of " << bytes.size() << " bytes");
      TearDown();
      SetUp();
      // A leap of exactly F is kept only if the rule sees the header's F; a message of no
      // frames at the newest message's sequence would be a late copy of one.
      const int32_t before = s.sequence - (s.frames > 0 ? s.frames : 1);
      // Set by hand so that a single message is enough to test the leap: for 5 frames at 1000 the
      // last sequence is 995.
      Probe(module).lastSequence = before;
      ModuleOutputs outputs;
      std::memcpy(&outputs, &Probe(module).moduleOutputs, sizeof(outputs));

      SendExactly(bytes, length);

      if (length < 18) {
        EXPECT_EQ(Probe(module).frameQueue.head, nullptr);
        EXPECT_EQ(Probe(module).lastSequence, before);
        EXPECT_EQ(Probe(module).framesInMessage, 0);
        EXPECT_EQ(Probe(module).limitSetRequest, 0);
        EXPECT_EQ(std::memcmp(&outputs, &Probe(module).moduleOutputs, sizeof(outputs)), 0);
      } else {
        // Counted up frame by frame instead of by division, so the expectation is independent of
        // DecodableFrames. With 3 doubles a frame takes 28 bytes: at length 100 two frames end at
        // 74 and a third would end at 102, so fit is 2.
        uint32_t fit = 0;
        while (fit < s.frames && (!valuesRead || 18 + (fit + 1) * stride <= length)) ++fit;
        const auto frames = Frames();
        ASSERT_EQ(frames.size(), fit);
        for (uint32_t i = 0; i < fit; ++i) ExpectFrame(*frames[i], s, i);
        // Receiving frames only queues them; none becomes the current one.
        EXPECT_EQ(Probe(module).frameQueue.current, nullptr);
        EXPECT_EQ(Probe(module).lastSequence, s.sequence);
        // The count the header declares, not the number that fitted.
        EXPECT_EQ(Probe(module).framesInMessage, s.frames);
        EXPECT_EQ(Probe(module).limitSetRequest, s.limitSet);
        // Only a declared count of 0 empties the queue on purpose. A message cut so short that no
        // frame fits is not a reset.
        EXPECT_EQ(Probe(module).moduleOutputs.queueResetCount.Get(), s.frames == 0 ? 1u : 0u);
        EXPECT_EQ(Probe(module).moduleOutputs.queueLengthBeforeInsert.Get(), 0);
        EXPECT_EQ(Probe(module).moduleOutputs.queueLengthAfterInsert.Get(),
                  static_cast<int32_t>(fit));
      }
      EXPECT_EQ(Probe(module).parametersReceived, 0u);
      // Leaves at the first failing length, since the lengths after it would mostly repeat the
      // same failure.
      if (HasFailure()) return;
    }
  }
}

TEST_F(DataMessageTest, AllocationFailureMergesTheFramesBuiltSoFar) {
  // The first message queues 12 to 16, the second replaces them from 14 on. If allocation n fails,
  // n - 1 frames are built: with n = 3 these are 14 and 15, which leaves 12 to 15, so 4 are held.
  // With n = 6 the five frames are done before the failure is due, and 12 to 18 are held.
  const Shape first = {12, 0, 5, 1, 0};
  const Shape second = {14, 0, 5, 1, 0};
  const struct {
    uint64_t failingAllocation;
    int32_t held;  // frames 12 on after the second message
    uint32_t built;
  } cases[] = {{1, 5, 0}, {2, 3, 1}, {3, 4, 2}, {5, 6, 4}, {6, 7, 5}};
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << "allocation " << c.failingAllocation << " fails");
    TearDown();
    SetUp();
    // Taken before the first message, so the difference at the end counts the frames and not what
    // the module itself holds.
    const int64_t baseline = FakeMemory::Outstanding();
    Send(Message(first));
    // Frame 13 lies before the first replaced one, so it must stay the current frame through the
    // merge.
    Probe(module).frameQueue.current = Probe(module).frameQueue.head->next;

    // Counted from here on: the five allocations of the first message are already done.
    FakeMemory::FailAllocation(c.failingAllocation);
    Send(Message(second));

    const auto frames = Frames();
    ASSERT_EQ(frames.size(), static_cast<size_t>(c.held));
    for (int32_t k = 0; k < c.held; ++k) EXPECT_EQ(frames[k]->sequence, 12 + k);
    // Without a chain nothing is merged and the old 14 to 16 stay.
    const bool merged = c.built > 0;
    for (uint32_t k = 2; k < frames.size(); ++k) {
      if (merged) {
        // Sequence numbers alone would not tell old from new. Frame 14 holds 1.25 when it comes
        // from the second message, as its frame 0, and 201.25 when it is left from the first, as
        // its frame 2.
        ExpectFrame(*frames[k], second, k - 2);
      } else {
        ExpectFrame(*frames[k], first, k);
      }
    }
    ASSERT_NE(Probe(module).frameQueue.current, nullptr);
    EXPECT_EQ(Probe(module).frameQueue.current->sequence, 13);
    // The header counts as received in full even though fewer frames could be built.
    EXPECT_EQ(Probe(module).framesInMessage, 5);
    EXPECT_EQ(Probe(module).lastSequence, 14);
    EXPECT_EQ(Probe(module).moduleOutputs.queueLengthBeforeInsert.Get(), 5);
    EXPECT_EQ(Probe(module).moduleOutputs.queueLengthAfterInsert.Get(), c.held);
    // One block per held frame: the replaced frames were released, and the failed allocation left
    // nothing behind.
    EXPECT_EQ(FakeMemory::Outstanding() - baseline, c.held);
  }
}

}  // namespace
}  // namespace velmorant
