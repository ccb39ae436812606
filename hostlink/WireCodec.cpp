#include "hostlink/WireCodec.h"

#include <cstring>
#include <limits>
#include <type_traits>

#include "host/LittleEndian.h"

namespace velmorant {

namespace {

// `count` values of type Wire, converted exactly. One loop per encoding keeps the conversion out
// of a per-value switch, so the compiler can unroll and vectorise it.
template <typename Wire>
void ReadValues(const uint8_t* bytes, uint32_t count, double* out) {
  for (uint32_t j = 0; j < count; ++j) {
    out[j] = static_cast<double>(LoadLittleEndian<Wire>(bytes + j * sizeof(Wire)));
  }
}

void ReadValues(uint8_t encoding, const uint8_t* bytes, uint32_t count, double* out) {
  VisitEncoding(encoding, false, [&](auto wire) {
    ReadValues<decltype(wire)>(bytes, count, out);
    return true;
  });
}

template <typename Wire>
bool Encodable(double value) {
  if constexpr (std::is_same_v<Wire, double>) {
    return true;
  } else if constexpr (std::is_floating_point_v<Wire>) {
    // Beyond the largest finite value the conversion is undefined; NaN and infinities pass.
    const bool finite = value - value == 0.0;
    constexpr double kLargest = std::numeric_limits<Wire>::max();
    return !finite || (value >= -kLargest && value <= kLargest);
  } else {
    // Range first: converting a value outside it is undefined. NaN fails both comparisons.
    constexpr double kLowest = std::numeric_limits<Wire>::lowest();
    constexpr double kHighest = std::numeric_limits<Wire>::max();
    return value >= kLowest && value <= kHighest &&
           static_cast<double>(static_cast<Wire>(value)) == value;
  }
}

// Values of an encodable double; only called after Encodable.
template <typename Wire>
void WriteValue(uint8_t* at, double value) {
  StoreLittleEndian<Wire>(at, static_cast<Wire>(value));
}

bool Fits(uint64_t end, uint32_t capacity) { return end <= capacity; }

void DecodeFrameInto(const FrameLayout& layout, const uint8_t* data, uint32_t frameIndex,
                     double* axisValues, double* extraValues) {
  // Intended: an unknown encoding still makes its frames, with every target 0.0.
  // No byte of a frame in an unknown encoding is read, and such frames may lie beyond the
  // datagram, where not even a pointer may be formed.
  const uint8_t* values =
      layout.width == 0 ? data
                        : data + kDataHeaderSize + frameIndex * layout.stride + kFramePrefixSize;
  const uint32_t axisCount = layout.readValues < kAxisCount ? layout.readValues : kAxisCount;
  const uint32_t extraCount = layout.readValues - axisCount;
  // Every slot is written once: the values the frame carries, then 0.0 for those it does not.
  // Intended: an axis the frame carries no value for gets the target 0.0, not its previous one.
  ReadValues(layout.encoding, values, axisCount, axisValues);
  std::memset(axisValues + axisCount, 0, (kAxisCount - axisCount) * sizeof(double));
  ReadValues(layout.encoding, values + axisCount * layout.width, extraCount, extraValues);
  std::memset(extraValues + extraCount, 0, (kExtraValueCount - extraCount) * sizeof(double));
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

uint32_t DecodableFrames(const DataMessageHeader& header, uint32_t length) {
  if (EncodingWidth(header.valueEncoding) == 0) return header.frameCount;
  const uint32_t room = length < kDataHeaderSize ? 0 : length - kDataHeaderSize;
  const uint32_t fit = room / FrameSize(header.valueEncoding, header.valuesPerFrame);
  return fit < header.frameCount ? fit : header.frameCount;
}

FrameLayout LayOutFrames(const DataMessageHeader& header, uint32_t length) {
  FrameLayout layout;
  layout.frames = DecodableFrames(header, length);
  layout.width = EncodingWidth(header.valueEncoding);
  layout.stride = FrameSize(header.valueEncoding, header.valuesPerFrame);
  // Further values of a frame are skipped but still take their room.
  layout.readValues = layout.width == 0                             ? 0
                      : header.valuesPerFrame < kDecodedFrameValues ? header.valuesPerFrame
                                                                    : kDecodedFrameValues;
  layout.encoding = header.valueEncoding;
  return layout;
}

void DecodeFrameValues(const FrameLayout& layout, const uint8_t* data, uint32_t frameIndex,
                       double (&axisValues)[kAxisCount], double (&extraValues)[kExtraValueCount]) {
  DecodeFrameInto(layout, data, frameIndex, axisValues, extraValues);
}

bool DecodeFrameValues(const DataMessageHeader& header, const uint8_t* data, uint32_t length,
                       uint32_t frameIndex, double (&values)[kDecodedFrameValues]) {
  const FrameLayout layout = LayOutFrames(header, length);
  if (data == nullptr || frameIndex >= layout.frames) {
    std::memset(values, 0, sizeof(values));
    return false;
  }
  DecodeFrameInto(layout, data, frameIndex, values, values + kAxisCount);
  return true;
}

bool DecodeAxisRecord(const uint8_t* data, uint32_t length, uint32_t axis,
                      AxisParamValues& values) {
  const uint64_t start = ParameterMessageSize(axis);
  if (data == nullptr || start + kAxisParamRecordSize > length) return false;
  const uint8_t* record = data + start;
  values.set1MaxVelocity = LoadLittleEndian<double>(record + kSet1MaxVelocityOffset);
  values.set1MaxAcceleration = LoadLittleEndian<double>(record + kSet1MaxAccelerationOffset);
  values.set1CorrectionGain = LoadLittleEndian<double>(record + kSet1CorrectionGainOffset);
  values.set0MaxVelocity = LoadLittleEndian<double>(record + kSet0MaxVelocityOffset);
  values.set0MaxAcceleration = LoadLittleEndian<double>(record + kSet0MaxAccelerationOffset);
  values.set0CorrectionGain = LoadLittleEndian<double>(record + kSet0CorrectionGainOffset);
  values.minPosition = LoadLittleEndian<double>(record + kMinPositionOffset);
  values.maxPosition = LoadLittleEndian<double>(record + kMaxPositionOffset);
  values.startPosition = LoadLittleEndian<double>(record + kStartPositionOffset);
  return true;
}

bool EncodableValue(uint8_t encoding, double value) {
  return VisitEncoding(encoding, false,
                       [value](auto wire) { return Encodable<decltype(wire)>(value); });
}

uint32_t DataMessageSize(const DataMessageHeader& header) {
  if (EncodingWidth(header.valueEncoding) == 0) return 0;
  return kDataHeaderSize +
         header.frameCount * FrameSize(header.valueEncoding, header.valuesPerFrame);
}

EncodeStatus EncodeDataHeader(const DataMessageHeader& header, uint8_t* out, uint32_t capacity) {
  if (out == nullptr || !Fits(kDataHeaderSize, capacity)) return EncodeStatus::kShortBuffer;
  std::memcpy(out, FindDatagramTag(DatagramKind::kData)->tag, kTagSize);
  StoreLittleEndian<int32_t>(out + kSequenceOffset, header.sequence);
  std::memset(out + kSequenceOffset + 4, 0, kLimitSetSelectOffset - (kSequenceOffset + 4));
  out[kLimitSetSelectOffset] = header.limitSetSelect;
  out[kFrameCountOffset] = header.frameCount;
  out[kValuesPerFrameOffset] = header.valuesPerFrame;
  out[kValueEncodingOffset] = header.valueEncoding;
  return EncodeStatus::kOk;
}

EncodeStatus EncodeFrame(const DataMessageHeader& header, uint32_t frameIndex, const double* values,
                         uint8_t* out, uint32_t capacity, uint32_t* badValue) {
  const uint8_t encoding = header.valueEncoding;
  const uint32_t width = EncodingWidth(encoding);
  if (width == 0) return EncodeStatus::kUnknownEncoding;
  if (frameIndex >= header.frameCount) return EncodeStatus::kFrameOutOfRange;
  const uint32_t stride = FrameSize(encoding, header.valuesPerFrame);
  const uint64_t start = kDataHeaderSize + uint64_t{frameIndex} * stride;
  if (out == nullptr || !Fits(start + stride, capacity)) return EncodeStatus::kShortBuffer;
  if (values == nullptr && header.valuesPerFrame != 0) {
    if (badValue != nullptr) *badValue = 0;
    return EncodeStatus::kValueNotEncodable;
  }

  uint8_t* frame = out + start;
  std::memset(frame, 0, kFramePrefixSize);
  uint8_t* at = frame + kFramePrefixSize;
  const bool written = VisitEncoding(encoding, false, [&](auto wire) {
    using Wire = decltype(wire);
    for (uint32_t j = 0; j < header.valuesPerFrame; ++j, at += sizeof(Wire)) {
      if (!Encodable<Wire>(values[j])) {
        if (badValue != nullptr) *badValue = j;
        return false;
      }
      WriteValue<Wire>(at, values[j]);
    }
    return true;
  });
  return written ? EncodeStatus::kOk : EncodeStatus::kValueNotEncodable;
}

EncodeStatus EncodeParameterHeader(DatagramKind kind, const uint8_t (&block0)[kHostDataBlockSize],
                                   const uint8_t (&block1)[kHostDataBlockSize], uint8_t* out,
                                   uint32_t capacity) {
  if (!IsParameterKind(kind)) return EncodeStatus::kUnknownKind;
  if (out == nullptr || !Fits(kParameterHeaderSize, capacity)) return EncodeStatus::kShortBuffer;
  std::memset(out, 0, kParameterHeaderSize);
  std::memcpy(out, FindDatagramTag(kind)->tag, kTagSize);
  const uint8_t* const blocks[2] = {block0, block1};
  for (uint32_t b = 0; b < HostDataBlockCount(kind); ++b) {
    std::memcpy(out + kHostDataBlockOffset[b], blocks[b], kHostDataBlockSize);
  }
  return EncodeStatus::kOk;
}

EncodeStatus EncodeAxisRecord(uint32_t axis, const AxisParamValues& values, uint8_t* out,
                              uint32_t capacity) {
  const uint64_t start = ParameterMessageSize(axis);
  if (out == nullptr || !Fits(start + kAxisParamRecordSize, capacity)) {
    return EncodeStatus::kShortBuffer;
  }
  uint8_t* record = out + start;
  StoreLittleEndian<double>(record + kSet1MaxVelocityOffset, values.set1MaxVelocity);
  StoreLittleEndian<double>(record + kSet1MaxAccelerationOffset, values.set1MaxAcceleration);
  StoreLittleEndian<double>(record + kSet1CorrectionGainOffset, values.set1CorrectionGain);
  StoreLittleEndian<double>(record + kSet0MaxVelocityOffset, values.set0MaxVelocity);
  StoreLittleEndian<double>(record + kSet0MaxAccelerationOffset, values.set0MaxAcceleration);
  StoreLittleEndian<double>(record + kSet0CorrectionGainOffset, values.set0CorrectionGain);
  StoreLittleEndian<double>(record + kMinPositionOffset, values.minPosition);
  StoreLittleEndian<double>(record + kMaxPositionOffset, values.maxPosition);
  StoreLittleEndian<double>(record + kStartPositionOffset, values.startPosition);
  return EncodeStatus::kOk;
}

}  // namespace velmorant
