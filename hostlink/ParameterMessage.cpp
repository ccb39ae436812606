#include "hostlink/ParameterMessage.h"

#include <cmath>
#include <cstring>

#include "hostlink/WireCodec.h"

namespace velmorant {

namespace {

// A block is taken only when the datagram holds all of it.
void TakeHostDataBlock(const uint8_t* data, uint32_t length, uint32_t index, HostDataBlock& block) {
  const uint32_t offset = kHostDataBlockOffset[index];
  if (length >= offset + kHostDataBlockSize) {
    std::memcpy(block.bytes, data + offset, kHostDataBlockSize);
  }
}

// A NaN or infinite limit would remove the limit (every comparison with it fails), and a NaN
// position limit or start position would poison the braking rules.
bool AllFinite(const AxisParamValues& r) {
  const double values[] = {r.set1MaxVelocity, r.set1MaxAcceleration, r.set1CorrectionGain,
                           r.set0MaxVelocity, r.set0MaxAcceleration, r.set0CorrectionGain,
                           r.minPosition,     r.maxPosition,         r.startPosition};
  for (double value : values) {
    if (!std::isfinite(value)) return false;
  }
  return true;
}

}  // namespace

uint32_t CountAxisRecords(uint32_t length) {
  if (length < kParameterHeaderSize) return 0;
  const uint32_t records = (length - kParameterHeaderSize) / kAxisParamRecordSize;
  return records < static_cast<uint32_t>(kAxisCount) ? records : kAxisCount;
}

double StoredLimit(double wireValue) { return wireValue == 0.0 ? kBig : wireValue; }

ParameterMessageResult ApplyParameterMessage(DatagramKind kind, const uint8_t* data,
                                             uint32_t length, AxisLimits (&limitSet1)[kAxisCount],
                                             AxisLimits (&limitSet0)[kAxisCount],
                                             HostDataBlock (&hostDataBlocks)[2]) {
  for (uint32_t b = 0; b < HostDataBlockCount(kind); ++b) {
    TakeHostDataBlock(data, length, b, hostDataBlocks[b]);
  }

  ParameterMessageResult result = {};
  const uint32_t records = CountAxisRecords(length);
  for (uint32_t k = 0; k < records; ++k) {
    AxisParamValues record;
    if (!DecodeAxisRecord(data, length, k, record)) break;
    if (!AllFinite(record)) {
      ++result.recordsRefused;
      continue;
    }
    ++result.recordsApplied;
    AxisLimits& set1 = limitSet1[k];
    AxisLimits& set0 = limitSet0[k];
    set1.maxVelocity = StoredLimit(record.set1MaxVelocity);
    set1.maxAcceleration = StoredLimit(record.set1MaxAcceleration);
    // Intended: only the two limits read 0 as "none"; gains, position limits and start positions
    // are stored as sent (finite, as checked above).
    set1.correctionGain = record.set1CorrectionGain;
    set0.maxVelocity = StoredLimit(record.set0MaxVelocity);
    set0.maxAcceleration = StoredLimit(record.set0MaxAcceleration);
    set0.correctionGain = record.set0CorrectionGain;
    set1.minPosition = set0.minPosition = record.minPosition;
    set1.maxPosition = set0.maxPosition = record.maxPosition;
    set1.startPosition = set0.startPosition = record.startPosition;
  }
  return result;
}

}  // namespace velmorant
