#include "hostlink/DataMessage.h"

#include <cstddef>
#include <cstring>

#include "host/LittleEndian.h"
#include "host/Memory.h"

namespace velmorant {

namespace {

constexpr uint32_t kSequenceOffset = 8;
constexpr uint32_t kLimitSetSelectOffset = 14;
constexpr uint32_t kFrameCountOffset = 15;
constexpr uint32_t kValuesPerFrameOffset = 16;
constexpr uint32_t kValueEncodingOffset = 17;

// Values a record keeps; further values of a frame are skipped but still take their room.
constexpr uint32_t kStoredValues = kAxisCount + kExtraValueCount;

uint32_t FrameStride(const DataMessageHeader& header) {
  return kFramePrefixSize + header.valuesPerFrame * ValueWidth(header.valueEncoding);
}

// `count` values of type Wire, converted exactly. One loop per encoding keeps the conversion out
// of a per-value switch, so the compiler can unroll and vectorise it.
template <typename Wire>
void ReadValues(const uint8_t* bytes, uint32_t count, double* out) {
  for (uint32_t j = 0; j < count; ++j) {
    out[j] = static_cast<double>(LoadLittleEndian<Wire>(bytes + j * sizeof(Wire)));
  }
}

void ReadValues(uint8_t encoding, const uint8_t* bytes, uint32_t count, double* out) {
  switch (encoding) {
    case kEncodingBinary64:
      ReadValues<double>(bytes, count, out);
      break;
    case kEncodingBinary32:
      ReadValues<float>(bytes, count, out);
      break;
    case kEncodingInt16:
      ReadValues<int16_t>(bytes, count, out);
      break;
    default:
      break;
  }
}

}  // namespace

bool ReadDataMessageHeader(const uint8_t* data, uint32_t length, DataMessageHeader& header) {
  if (data == nullptr || length < kDataHeaderSize) return false;
  header.sequence = LoadLittleEndian<int32_t>(data + kSequenceOffset);
  header.limitSetSelect = data[kLimitSetSelectOffset];
  header.frameCount = data[kFrameCountOffset];
  header.valuesPerFrame = data[kValuesPerFrameOffset];
  header.valueEncoding = data[kValueEncodingOffset];
  return true;
}

uint32_t ValueWidth(uint8_t encoding) {
  switch (encoding) {
    case kEncodingBinary64:
      return 8;
    case kEncodingBinary32:
      return 4;
    case kEncodingInt16:
      return 2;
    default:
      return 0;
  }
}

uint32_t DecodableFrames(const DataMessageHeader& header, uint32_t length) {
  if (ValueWidth(header.valueEncoding) == 0) return header.frameCount;
  const uint32_t room = length < kDataHeaderSize ? 0 : length - kDataHeaderSize;
  const uint32_t fit = room / FrameStride(header);
  return fit < header.frameCount ? fit : header.frameCount;
}

FrameRecord* DecodeFrames(const DataMessageHeader& header, const uint8_t* data, uint32_t length) {
  const uint32_t frames = DecodableFrames(header, length);
  const uint32_t width = ValueWidth(header.valueEncoding);
  const uint32_t stride = FrameStride(header);
  const uint32_t readValues = width == 0                              ? 0
                              : header.valuesPerFrame < kStoredValues ? header.valuesPerFrame
                                                                      : kStoredValues;
  FrameRecord* chain = nullptr;
  FrameRecord** tail = &chain;
  for (uint32_t i = 0; i < frames; ++i) {
    auto* record = static_cast<FrameRecord*>(HostAlloc(sizeof(FrameRecord)));
    if (record == nullptr) break;
    // Every field is written once: the values the frame carries, then 0.0 for the slots it does
    // not. Zeroing the whole record first would write most of it twice.
    std::memset(record, 0, offsetof(FrameRecord, values));
    record->sequence = static_cast<int32_t>(static_cast<uint32_t>(header.sequence) + i);
    record->encoding = header.valueEncoding;
    // No byte of a frame in an unknown encoding is read, and such frames may lie beyond the
    // datagram, where not even a pointer may be formed.
    const uint8_t* values =
        width == 0 ? data : data + kDataHeaderSize + i * stride + kFramePrefixSize;
    const uint32_t axisValues = readValues < kAxisCount ? readValues : kAxisCount;
    const uint32_t extraValues = readValues - axisValues;
    ReadValues(header.valueEncoding, values, axisValues, record->values);
    std::memset(record->values + axisValues, 0, (kAxisCount - axisValues) * sizeof(double));
    ReadValues(header.valueEncoding, values + axisValues * width, extraValues, record->extraValues);
    std::memset(record->extraValues + extraValues, 0,
                (kExtraValueCount - extraValues) * sizeof(double));
    record->next = nullptr;
    *tail = record;
    tail = &record->next;
  }
  return chain;
}

}  // namespace velmorant
