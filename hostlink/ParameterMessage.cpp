#include "hostlink/ParameterMessage.h"

#include <cstring>

#include "host/LittleEndian.h"

namespace velmorant {

namespace {

constexpr uint32_t kHostDataBlockOffset[2] = {8, 40};

// Byte offsets inside one axis record.
constexpr uint32_t kSet1MaxVelocity = 0;
constexpr uint32_t kSet1MaxAcceleration = 8;
constexpr uint32_t kSet1CorrectionGain = 16;
constexpr uint32_t kSet0MaxVelocity = 24;
constexpr uint32_t kSet0MaxAcceleration = 32;
constexpr uint32_t kSet0CorrectionGain = 40;
constexpr uint32_t kMinPosition = 48;
constexpr uint32_t kMaxPosition = 56;
constexpr uint32_t kStartPosition = 64;

double ReadDouble(const uint8_t* record, uint32_t offset) {
  return LoadLittleEndian<double>(record + offset);
}

// A block is taken only when the datagram holds all of it.
void TakeHostDataBlock(const uint8_t* data, uint32_t length, int index, HostDataBlock& block) {
  const uint32_t offset = kHostDataBlockOffset[index];
  if (length >= offset + sizeof(HostDataBlock)) {
    std::memcpy(block.bytes, data + offset, sizeof(HostDataBlock));
  }
}

}  // namespace

uint32_t CountAxisRecords(uint32_t length) {
  if (length < kParameterHeaderSize) return 0;
  const uint32_t records = (length - kParameterHeaderSize) / kAxisParamRecordSize;
  return records < static_cast<uint32_t>(kAxisCount) ? records : kAxisCount;
}

double StoredLimit(double wireValue) { return wireValue == 0.0 ? kBig : wireValue; }

uint32_t ApplyParameterMessage(DatagramKind kind, const uint8_t* data, uint32_t length,
                               AxisLimits (&limitSet1)[kAxisCount],
                               AxisLimits (&limitSet0)[kAxisCount],
                               HostDataBlock (&hostDataBlocks)[2]) {
  if (kind == DatagramKind::kParameters2 || kind == DatagramKind::kParameters3) {
    TakeHostDataBlock(data, length, 0, hostDataBlocks[0]);
  }
  if (kind == DatagramKind::kParameters3) {
    TakeHostDataBlock(data, length, 1, hostDataBlocks[1]);
  }

  const uint32_t records = CountAxisRecords(length);
  for (uint32_t k = 0; k < records; ++k) {
    const uint8_t* record = data + kParameterHeaderSize + k * kAxisParamRecordSize;
    AxisLimits& set1 = limitSet1[k];
    AxisLimits& set0 = limitSet0[k];
    set1.maxVelocity = StoredLimit(ReadDouble(record, kSet1MaxVelocity));
    set1.maxAcceleration = StoredLimit(ReadDouble(record, kSet1MaxAcceleration));
    set1.correctionGain = ReadDouble(record, kSet1CorrectionGain);
    set0.maxVelocity = StoredLimit(ReadDouble(record, kSet0MaxVelocity));
    set0.maxAcceleration = StoredLimit(ReadDouble(record, kSet0MaxAcceleration));
    set0.correctionGain = ReadDouble(record, kSet0CorrectionGain);
    set1.minPosition = set0.minPosition = ReadDouble(record, kMinPosition);
    set1.maxPosition = set0.maxPosition = ReadDouble(record, kMaxPosition);
    set1.startPosition = set0.startPosition = ReadDouble(record, kStartPosition);
  }
  return records;
}

}  // namespace velmorant
