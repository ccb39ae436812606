#pragma once

#include <algorithm>
#include <cstdint>

namespace velmorant::tools {

/// How late a paced sender's sends came after their due times: the most, and how many were late,
/// that is later than a quarter of the send period. A quarter leaves the scheduler's ordinary
/// wake-up jitter out, yet catches a send that eats a good part of the module's margin.
class CSendLateness {
 public:
  /// For sends `periodNs` apart.
  explicit CSendLateness(double periodNs) : thresholdNs(static_cast<int64_t>(periodNs / 4)) {}

  /// One send, `lateNs` after it was due (negative if early).
  void Record(int64_t lateNs) {
    maxNs = std::max(maxNs, lateNs);
    if (lateNs > thresholdNs) ++late;
  }

  /// The most a send came after its due time [ns]; 0 if none was late at all.
  int64_t MaxNs() const { return maxNs; }
  /// Sends later than ThresholdNs.
  uint64_t Late() const { return late; }
  /// A quarter of the period [ns], rounded down.
  int64_t ThresholdNs() const { return thresholdNs; }

 private:
  int64_t thresholdNs;
  int64_t maxNs = 0;
  uint64_t late = 0;
};

}  // namespace velmorant::tools
