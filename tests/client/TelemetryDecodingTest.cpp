#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "client/TelemetryLayout.h"
#include "client/VelmorantClient.h"
#include "tests/client/TelemetryVector.h"

namespace velmorant::client {
namespace {

using testing::kTelemetryLayout1Vector;
using testing::kTelemetryLayout2Vector;
using testing::TelemetryVectorBytes;
using testing::TelemetryVectorFields;

// Every field of `actual` against `expected`; a failure names the field's offset.
void ExpectSameFields(const Telemetry& actual, const Telemetry& expected) {
  EXPECT_EQ(actual.layoutVersion, expected.layoutVersion);
  EXPECT_EQ(actual.length, expected.length);
  // The visitor walks one struct at a time, so the first visit stores the values and the second
  // compares them by position. This relies on both visits having the same order. Widening to
  // uint64_t gives all field types one comparable form.
  std::vector<uint64_t> got;
  VisitTelemetryFields(
      actual, [&got](size_t, const auto& field) { got.push_back(static_cast<uint64_t>(field)); });
  size_t i = 0;
  VisitTelemetryFields(expected, [&](size_t offset, const auto& field) {
    EXPECT_EQ(got[i++], static_cast<uint64_t>(field)) << "field at byte " << offset;
  });
}

// The bytes with the header fields overwritten.
std::vector<uint8_t> WithHeader(std::vector<uint8_t> bytes, uint16_t version, uint16_t length) {
  // Both fields are little-endian: a length of 136 becomes 88 00 at bytes 10 and 11. `bytes` is a
  // copy, so the caller's vector is unchanged.
  bytes[8] = static_cast<uint8_t>(version);
  bytes[9] = static_cast<uint8_t>(version >> 8);
  bytes[10] = static_cast<uint8_t>(length);
  bytes[11] = static_cast<uint8_t>(length >> 8);
  return bytes;
}

TEST(TelemetryDecodingTest, TheVectorsGiveEveryField) {
  const struct {
    const char* vector;
    size_t size;
  } cases[] = {{kTelemetryLayout2Vector, kTelemetryLayout2Size},
               {kTelemetryLayout1Vector, kTelemetryLayout1Size}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.vector);
    const std::vector<uint8_t> bytes = TelemetryVectorBytes(c.vector);
    ASSERT_EQ(bytes.size(), c.size);
    Telemetry telemetry;
    telemetry.framesApplied = 42;
    ASSERT_TRUE(DecodeTelemetryDatagram(bytes.data(), bytes.size(), telemetry));
    ExpectSameFields(telemetry, TelemetryVectorFields(c.vector));
  }
}

// Layout 1's fields come from every datagram taken, layout 2's only from one whose version and
// length both say it has them; bytes behind the length it gives are not its own.
TEST(TelemetryDecodingTest, TheFieldsOfLayout2ComeOnlyFromADatagramThatSaysItHasThem) {
  const std::vector<uint8_t> layout2 = TelemetryVectorBytes(kTelemetryLayout2Vector);
  const Telemetry fields = TelemetryVectorFields(kTelemetryLayout2Vector);
  std::vector<uint8_t> layout3 = WithHeader(layout2, 3, 144);
  layout3.insert(layout3.end(), {1, 2, 3, 4, 5, 6, 7, 8});
  std::vector<uint8_t> layout1Trailing = TelemetryVectorBytes(kTelemetryLayout1Vector);
  layout1Trailing.insert(layout1Trailing.end(), {1, 2, 3, 4, 5, 6, 7, 8});
  std::vector<uint8_t> layout2Trailing = layout2;
  layout2Trailing.push_back(0xEE);
  const struct {
    const char* name;
    std::vector<uint8_t> bytes;
    uint16_t version;
    uint16_t length;
    bool layout2Fields;
  } cases[] = {
      {"layout 2", layout2, 2, 136, true},
      {"layout 2 and a byte behind its length", layout2Trailing, 2, 136, true},
      {"layout 3, 8 bytes longer", layout3, 3, 144, true},
      {"layout 1 whose length says 136", WithHeader(layout2, 1, 136), 1, 136, false},
      {"layout 2 whose length says 128", WithHeader(layout2, 2, 128), 2, 128, false},
      {"layout 2 whose length says 132", WithHeader(layout2, 2, 132), 2, 132, false},
      {"layout 1 and 8 bytes behind its length", layout1Trailing, 1, 128, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Telemetry telemetry;
    telemetry.framesApplied = 42;
    telemetry.framesDroppedAtRestart = 42;
    ASSERT_TRUE(DecodeTelemetryDatagram(c.bytes.data(), c.bytes.size(), telemetry));
    Telemetry expected = fields;
    expected.layoutVersion = c.version;
    expected.length = c.length;
    if (!c.layout2Fields) {
      expected.framesApplied = 0;
      expected.framesDroppedAtRestart = 0;
    }
    ExpectSameFields(telemetry, expected);
  }
}

TEST(TelemetryDecodingTest, WhatIsNotAWholeTelemetryDatagramIsRefusedAndChangesNothing) {
  const std::vector<uint8_t> good = TelemetryVectorBytes(kTelemetryLayout1Vector);
  const std::vector<uint8_t> layout2 = TelemetryVectorBytes(kTelemetryLayout2Vector);
  const auto retagged = [&good](const char* tag) {
    std::vector<uint8_t> bytes = good;
    std::memcpy(bytes.data(), tag, 8);
    return bytes;
  };
  const struct {
    const char* name;
    std::vector<uint8_t> bytes;
  } cases[] = {
      {"empty", {}},
      {"127 bytes", std::vector<uint8_t>(good.begin(), good.end() - 1)},
      {"the header alone", std::vector<uint8_t>(good.begin(), good.begin() + 12)},
      {"a data message's tag", retagged("!CP_DAT#")},
      {"the tag in lower case", retagged("!cp_tel#")},
      {"layout 0", WithHeader(good, 0, 128)},
      {"a length below 128", WithHeader(good, 1, 127)},
      {"a length beyond the datagram", WithHeader(good, 1, 129)},
      {"a later layout cut to its first 128 bytes", WithHeader(good, 2, 136)},
      {"layout 2 cut a byte short", std::vector<uint8_t>(layout2.begin(), layout2.end() - 1)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Telemetry telemetry;
    telemetry.cycles = 42;
    EXPECT_FALSE(DecodeTelemetryDatagram(c.bytes.data(), c.bytes.size(), telemetry));
    EXPECT_EQ(telemetry.cycles, 42u) << "untouched";
  }
  Telemetry telemetry;
  EXPECT_FALSE(DecodeTelemetryDatagram(nullptr, good.size(), telemetry));
}

}  // namespace
}  // namespace velmorant::client
