#pragma once

// The kernel host's per-cycle records (its debugfs file "cycles") and the checks the VM test
// makes on them. Plain data in, a verdict out: no files, no sockets.

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "motion/ProcessImage.h"

namespace velmorant::vmtest {

/// Bytes of one record: cycle index, records lost so far, then the outputs area.
constexpr size_t kCycleRecordSize = 16 + kOutputsSize;
static_assert(kCycleRecordSize == 1320, "a record is 1320 bytes");

/// One cycle as the module left its outputs.
struct CycleRecord {
  uint64_t cycle = 0;        ///< 0 is the first cycle in OP
  uint64_t recordsLost = 0;  ///< records dropped by the full ring before this one
  ModuleOutputs outputs{};
};

/// Appends the whole records in `bytes` to `records`; returns the bytes left over (a read never
/// returns part of one, so anything but 0 is a fault of the file).
size_t AppendCycleRecords(const uint8_t* bytes, size_t length, std::vector<CycleRecord>& records);

/// Encodes one record as the module writes it (for the checks' tests and mocks).
void EncodeCycleRecord(const CycleRecord& record, uint8_t (&bytes)[kCycleRecordSize]);

/// What a check found: empty when it passed, else one line naming the check and the cycle.
struct Verdict {
  std::string failure;
  bool Passed() const { return failure.empty(); }
};

/// The host's target of `axis` in frame `sequence`; both modes stream it.
double TargetOf(int32_t sequence, int axis);

/// Records come one per cycle in order; each gap in the cycle indices is matched by as many
/// records lost, and records lost never shrinks.
Verdict CheckRecordOrder(const std::vector<CycleRecord>& records);

/// Unshaped: from the first record that applies `firstSequence` on, currentSequence advances by
/// exactly one a cycle up to `lastSequence`, every axis's position is TargetOf that frame
/// exactly, and `lastSequence` is reached. Cycles across lost records are not compared.
Verdict CheckBypass(const std::vector<CycleRecord>& records, int32_t firstSequence,
                    int32_t lastSequence);

/// Shaped: in every record every axis's |velocity| is within `maxVelocity` [unit/s], its
/// |acceleration| within `maxAcceleration` [unit/s^2], both with a relative tolerance of
/// `tolerance`, and its position within ±`maxPosition`; the stream was applied (currentSequence
/// reached `lastSequence`).
Verdict CheckShaped(const std::vector<CycleRecord>& records, int32_t lastSequence,
                    double maxVelocity, double maxAcceleration, double maxPosition,
                    double tolerance);

}  // namespace velmorant::vmtest
