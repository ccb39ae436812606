/*
 * Loads the shared client vectors once and hands a telemetry vector to decoder tests as field
 * values and as raw bytes. Both forms look the vector up by name in one list that lives until the
 * program ends. A failed load, lookup or check is recorded as a test failure and a value is still
 * returned, so the calling test runs on.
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

/// The telemetry vectors of tests/vectors/client-vectors.txt, which every decoder is checked
/// against, the Python package's too: what the run sends, and a datagram of an earlier run.
constexpr char kTelemetryLayout2Vector[] = "telemetry.layout-2";
constexpr char kTelemetryLayout1Vector[] = "telemetry.layout-1";

/// The telemetry vector named `name`.
inline const ClientVector& TelemetryVector(const std::string& name) {
  // The first call loads the file and later calls reuse the list, so references into it stay
  // valid. The ASSERT macros would not compile here, as they need a function returning void.
  static const std::vector<ClientVector> all = [] {
    std::vector<ClientVector> vectors;
    std::string error;
    EXPECT_TRUE(LoadClientVectors(VELMORANT_CLIENT_VECTORS, vectors, &error)) << error;
    return vectors;
  }();
  for (const ClientVector& v : all) {
    if (v.name == name) return v;
  }
  ADD_FAILURE() << "no " << name << " in " << VELMORANT_CLIENT_VECTORS;
  // Static, so the reference returned after a failed lookup does not dangle.
  static const ClientVector none;
  return none;
}

/// The fields of vector `name`, by their names in the protocol guide; those it leaves out, of a
/// later layout than its own, 0.
inline client::Telemetry TelemetryVectorFields(const std::string& name) {
  client::Telemetry t;
  struct Field {
    const char* name;
    void (*set)(client::Telemetry&, long long);
    uint16_t layout;  // the first that has it
  };
// Spells a member once for both its name, through #f, and its setter. The cast narrows to the
// member's own type without a range check. Capturing nothing lets the lambda convert to the plain
// function pointer in Field.
#define VELMORANT_FIELD(f, layout)                                                              \
  {                                                                                             \
#f, [](client::Telemetry & x, long long v) { x.f = static_cast<decltype(x.f)>(v); }, layout \
  }
  static const Field kFields[] = {
      VELMORANT_FIELD(layoutVersion, 1),
      VELMORANT_FIELD(length, 1),
      VELMORANT_FIELD(telemetrySequence, 1),
      VELMORANT_FIELD(cycles, 1),
      VELMORANT_FIELD(timeNs, 1),
      VELMORANT_FIELD(cycleTimeNs, 1),
      VELMORANT_FIELD(currentSequence, 1),
      VELMORANT_FIELD(queuedFrames, 1),
      VELMORANT_FIELD(limitSet, 1),
      VELMORANT_FIELD(statusValue, 1),
      VELMORANT_FIELD(starvationCount, 1),
      VELMORANT_FIELD(queueResetCount, 1),
      VELMORANT_FIELD(heldFrameCount, 1),
      VELMORANT_FIELD(skippedFrameCount, 1),
      VELMORANT_FIELD(datagramsReceived, 1),
      VELMORANT_FIELD(framesLost, 1),
      VELMORANT_FIELD(messagesLost, 1),
      VELMORANT_FIELD(staleMessagesDropped, 1),
      VELMORANT_FIELD(gapFramesFilled, 1),
      VELMORANT_FIELD(framesDroppedAtBound, 1),
      VELMORANT_FIELD(framesDroppedAsBacklog, 1),
      VELMORANT_FIELD(restarts, 1),
      VELMORANT_FIELD(framesBehind, 1),
      VELMORANT_FIELD(overruns, 1),
      VELMORANT_FIELD(wakeLatencyMaxNs, 1),
      VELMORANT_FIELD(executionMaxNs, 1),
      VELMORANT_FIELD(kernelDrops, 1),
      VELMORANT_FIELD(refusedSenders, 1),
      VELMORANT_FIELD(reserved, 1),
      VELMORANT_FIELD(framesApplied, 2),
      VELMORANT_FIELD(framesDroppedAtRestart, 2),
  };
#undef VELMORANT_FIELD
  size_t set = 0;
  for (const std::string& line : TelemetryVector(name).All("field")) {
    const std::vector<std::string> words = SplitVectorWords(line);
    bool known = false;
    for (const Field& f : kFields) {
      // A line must be exactly a name and a value; any other shape stays unknown and fails below.
      if (words.size() == 2 && words[0] == f.name) {
        f.set(t, std::strtoll(words[1].c_str(), nullptr, 10));
        known = true;
      }
    }
    EXPECT_TRUE(known) << name << " field: " << line;
    set += known ? 1 : 0;
  }
  // The layout is the vector's own layoutVersion, just read. Layout 1 expects 29 fields and layout
  // 2 expects 31, so a layout 1 vector that also listed framesApplied would count 30 against 29
  // and fail.
  size_t inLayout = 0;
  for (const Field& f : kFields) inLayout += f.layout <= t.layoutVersion ? 1 : 0;
  EXPECT_EQ(set, inLayout) << name << ": every field of its layout, and no other";
  return t;
}

/// The bytes of vector `name`.
inline std::vector<uint8_t> TelemetryVectorBytes(const std::string& name) {
  const std::string* hex = TelemetryVector(name).Find("hex");
  EXPECT_NE(hex, nullptr);
  return hex != nullptr ? ParseVectorHex(*hex) : std::vector<uint8_t>{};
}

}  // namespace velmorant::testing
