/*
 * Supplies the telemetry test data in two forms, the raw bytes and the struct they should decode
 * to, both taken from one block of the shared vector file. TelemetryVector loads that block once,
 * and the two functions below it read its field lines and its hex line. Problems in the file are
 * reported as failures of the running test.
 */
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "client/VelmorantClient.h"
#include "tests/client/ClientVectors.h"

namespace velmorant::testing {

/// The telemetry vector of tests/vectors/client-vectors.txt, which every decoder is checked
/// against, the Python package's too.
inline const ClientVector& TelemetryVector() {
  // Copies the block out, so the rest of the file's vectors are freed. If it is not found, an
  // empty vector is kept, and the callers then find no fields and no hex.
  static const ClientVector vector = [] {
    std::vector<ClientVector> all;
    std::string error;
    EXPECT_TRUE(LoadClientVectors(VELMORANT_CLIENT_VECTORS, all, &error)) << error;
    for (const ClientVector& v : all) {
      if (v.name == "telemetry.layout-1") return v;
    }
    ADD_FAILURE() << "no telemetry.layout-1 in " << VELMORANT_CLIENT_VECTORS;
    return ClientVector{};
  }();
  return vector;
}

/// The vector's fields, by their names in the protocol guide.
inline client::Telemetry TelemetryVectorFields() {
  client::Telemetry t;
  // Pairs a name in the file with a setter. The lambdas capture nothing, so they convert to plain
  // function pointers.
  struct Field {
    const char* name;
    void (*set)(client::Telemetry&, long long);
  };
// Takes name and member from one token, so they cannot disagree: VELMORANT_FIELD(cycles) gives
// "cycles" and a setter for x.cycles. The cast converts to that member's own type.
#define VELMORANT_FIELD(f)                                                              \
  {                                                                                     \
#f, [](client::Telemetry & x, long long v) { x.f = static_cast<decltype(x.f)>(v); } \
  }
  static const Field kFields[] = {
      VELMORANT_FIELD(layoutVersion),
      VELMORANT_FIELD(length),
      VELMORANT_FIELD(telemetrySequence),
      VELMORANT_FIELD(cycles),
      VELMORANT_FIELD(timeNs),
      VELMORANT_FIELD(cycleTimeNs),
      VELMORANT_FIELD(currentSequence),
      VELMORANT_FIELD(queuedFrames),
      VELMORANT_FIELD(limitSet),
      VELMORANT_FIELD(statusValue),
      VELMORANT_FIELD(starvationCount),
      VELMORANT_FIELD(queueResetCount),
      VELMORANT_FIELD(heldFrameCount),
      VELMORANT_FIELD(skippedFrameCount),
      VELMORANT_FIELD(datagramsReceived),
      VELMORANT_FIELD(framesLost),
      VELMORANT_FIELD(messagesLost),
      VELMORANT_FIELD(staleMessagesDropped),
      VELMORANT_FIELD(gapFramesFilled),
      VELMORANT_FIELD(framesDroppedAtBound),
      VELMORANT_FIELD(framesDroppedAsBacklog),
      VELMORANT_FIELD(restarts),
      VELMORANT_FIELD(framesBehind),
      VELMORANT_FIELD(overruns),
      VELMORANT_FIELD(wakeLatencyMaxNs),
      VELMORANT_FIELD(executionMaxNs),
      VELMORANT_FIELD(kernelDrops),
      VELMORANT_FIELD(refusedSenders),
      VELMORANT_FIELD(reserved),
  };
#undef VELMORANT_FIELD
  // Counts the lines that matched, for comparison with the table's size at the end. A field with
  // no line adds nothing, and would otherwise keep its default unnoticed.
  size_t set = 0;
  for (const std::string& line : TelemetryVector().All("field")) {
    const std::vector<std::string> words = SplitVectorWords(line);
    bool known = false;
    for (const Field& f : kFields) {
      // The size is tested first, which keeps words[0] and words[1] in range for a malformed line.
      // Such a line stays unknown and is reported below.
      if (words.size() == 2 && words[0] == f.name) {
        f.set(t, std::strtoll(words[1].c_str(), nullptr, 10));
        known = true;
      }
    }
    EXPECT_TRUE(known) << "telemetry vector field: " << line;
    set += known ? 1 : 0;
  }
  EXPECT_EQ(set, sizeof(kFields) / sizeof(kFields[0])) << "every field of the layout";
  return t;
}

/// The vector's 128 bytes.
inline std::vector<uint8_t> TelemetryVectorBytes() {
  const std::string* hex = TelemetryVector().Find("hex");
  EXPECT_NE(hex, nullptr);
  // Without a hex line the failure is already recorded; the empty result avoids dereferencing
  // null.
  return hex != nullptr ? ParseVectorHex(*hex) : std::vector<uint8_t>{};
}

}  // namespace velmorant::testing
