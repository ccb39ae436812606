/*
 * Checks DecodeTelemetryDatagram against the shared telemetry vector and variations of it. The
 * accepting tests compare a decoded struct with TelemetryVectorFields through ExpectSameFields;
 * the refusing test alters the good bytes and requires the target to stay unchanged.
 */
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

TEST(TelemetryDecodingTest, TheVectorGivesEveryField) {
  const std::vector<uint8_t> bytes = TelemetryVectorBytes();
  ASSERT_EQ(bytes.size(), kTelemetryDatagramSize);
  Telemetry telemetry;
  ASSERT_TRUE(DecodeTelemetryDatagram(bytes.data(), bytes.size(), telemetry));
  ExpectSameFields(telemetry, TelemetryVectorFields());
}

TEST(TelemetryDecodingTest, ALongerDatagramOfALaterLayoutGivesTheFieldsItKeeps) {
  std::vector<uint8_t> later = WithHeader(TelemetryVectorBytes(), 2, 136);
  // Eight more bytes make the datagram 128 + 8 = 136 long, matching the length in its header.
  later.insert(later.end(), {1, 2, 3, 4, 5, 6, 7, 8});
  Telemetry telemetry;
  ASSERT_TRUE(DecodeTelemetryDatagram(later.data(), later.size(), telemetry));
  Telemetry expected = TelemetryVectorFields();
  expected.layoutVersion = 2;
  expected.length = 136;
  ExpectSameFields(telemetry, expected);

  // Bytes behind the length it gives are not its own, and change nothing.
  std::vector<uint8_t> trailing = TelemetryVectorBytes();
  // The header still says 128 while 129 bytes are passed. The struct is reused, so the layout 2
  // values must be overwritten.
  trailing.push_back(0xEE);
  ASSERT_TRUE(DecodeTelemetryDatagram(trailing.data(), trailing.size(), telemetry));
  ExpectSameFields(telemetry, TelemetryVectorFields());
}

TEST(TelemetryDecodingTest, WhatIsNotAWholeTelemetryDatagramIsRefusedAndChangesNothing) {
  const std::vector<uint8_t> good = TelemetryVectorBytes();
  const auto retagged = [&good](const char* tag) {
    std::vector<uint8_t> bytes = good;
    // Replaces the 8 tag bytes and leaves the literal's terminating zero out.
    std::memcpy(bytes.data(), tag, 8);
    return bytes;
  };
  // The cases cover size, tag, version and length. The last one has a valid header for 136 bytes,
  // but just 128 are there, so reaching the layout 1 size is not enough.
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
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Telemetry telemetry;
    // A marker that a decoder writing fields before finishing its checks would overwrite.
    telemetry.cycles = 42;
    EXPECT_FALSE(DecodeTelemetryDatagram(c.bytes.data(), c.bytes.size(), telemetry));
    EXPECT_EQ(telemetry.cycles, 42u) << "untouched";
  }
  Telemetry telemetry;
  // The size is valid here, so the null pointer itself must cause the refusal.
  EXPECT_FALSE(DecodeTelemetryDatagram(nullptr, good.size(), telemetry));
}

}  // namespace
}  // namespace velmorant::client
