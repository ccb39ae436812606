#include "client/VelmorantClient.h"

#include <cfloat>
#include <charconv>
#include <cmath>
#include <cstring>

namespace velmorant::client {
namespace {

constexpr size_t kTagSize = 8;
constexpr size_t kParameterHeaderSize = 72;
constexpr size_t kAxisRecordSize = 72;
constexpr size_t kBlock0Offset = 8;
constexpr size_t kBlock1Offset = 40;
constexpr size_t kDataHeaderSize = 18;
// Bytes ahead of a frame's values, which the module does not read.
constexpr size_t kFramePrefixSize = 4;
constexpr size_t kMaxMessageText = 256;

// Written byte by byte so that the wire order does not depend on the host's.
void PutLittle(uint8_t* at, uint64_t bits, size_t width) {
  for (size_t i = 0; i < width; ++i) at[i] = static_cast<uint8_t>(bits >> (8 * i));
}

void PutDouble(uint8_t* at, double value) {
  uint64_t bits;
  std::memcpy(&bits, &value, sizeof bits);
  PutLittle(at, bits, 8);
}

void PutFloat(uint8_t* at, float value) {
  uint32_t bits;
  std::memcpy(&bits, &value, sizeof bits);
  PutLittle(at, bits, 4);
}

// The shortest text that reads back as the same double, so a message shows the value the caller
// passed rather than a rounded look-alike.
std::string Number(double value) {
  char text[32];
  const std::to_chars_result r = std::to_chars(text, text + sizeof text, value);
  return std::string(text, r.ptr);
}

std::string Count(size_t n) { return std::to_string(n); }

bool Fail(std::vector<uint8_t>& out, std::string* error, std::string message) {
  // An emptied buffer is never mistaken for a message, should the caller ignore the result.
  out.clear();
  if (error != nullptr) *error = std::move(message);
  return false;
}

size_t Width(Encoding encoding) {
  switch (encoding) {
    case Encoding::kBinary64:
      return 8;
    case Encoding::kBinary32:
      return 4;
    case Encoding::kInt16:
      return 2;
  }
  return 0;
}

std::string At(size_t frame, size_t value) {
  return "frame " + Count(frame) + ", value " + Count(value) + ": ";
}

}  // namespace

bool EncodeParameterMessage(ParameterTag tag, const std::vector<AxisRecord>& axes,
                            const HostDataBlock& block0, const HostDataBlock& block1,
                            std::vector<uint8_t>& out, std::string* error) {
  const char* tagText = nullptr;
  int blocks = 0;
  switch (tag) {
    case ParameterTag::kPar:
      tagText = "!CP_PAR#";
      blocks = 0;
      break;
    case ParameterTag::kPa2:
      tagText = "!CP_PA2#";
      blocks = 1;
      break;
    case ParameterTag::kPa3:
      tagText = "!CP_PA3#";
      blocks = 2;
      break;
  }
  if (tagText == nullptr) {
    return Fail(out, error, "unknown parameter tag " + Count(static_cast<size_t>(tag)));
  }
  if (axes.size() > kMaxAxes) {
    return Fail(
        out, error,
        Count(axes.size()) + " axis records, at most " + Count(kMaxAxes) + " in one message");
  }

  out.assign(kParameterHeaderSize + axes.size() * kAxisRecordSize, 0);
  uint8_t* bytes = out.data();
  std::memcpy(bytes, tagText, kTagSize);
  if (blocks >= 1) std::memcpy(bytes + kBlock0Offset, block0.bytes, sizeof block0.bytes);
  if (blocks >= 2) std::memcpy(bytes + kBlock1Offset, block1.bytes, sizeof block1.bytes);

  uint8_t* at = bytes + kParameterHeaderSize;
  for (const AxisRecord& axis : axes) {
    const double fields[] = {
        axis.set1MaxVelocity, axis.set1MaxAcceleration, axis.set1CorrectionGain,
        axis.set0MaxVelocity, axis.set0MaxAcceleration, axis.set0CorrectionGain,
        axis.minPosition,     axis.maxPosition,         axis.startPosition};
    for (const double field : fields) {
      PutDouble(at, field);
      at += 8;
    }
  }
  return true;
}

bool EncodeDataMessage(int32_t sequence, uint8_t limitSetSelect, Encoding encoding,
                       const std::vector<std::vector<double>>& frames, std::vector<uint8_t>& out,
                       std::string* error) {
  const size_t width = Width(encoding);
  if (width == 0) {
    return Fail(out, error, "unknown encoding " + Count(static_cast<size_t>(encoding)));
  }
  if (frames.empty()) {
    // The module takes a message without frames as a reset and empties its queue.
    return Fail(out, error, "no frames: a message must carry at least one");
  }
  if (frames.size() > kMaxFramesPerMessage) {
    return Fail(out, error,
                Count(frames.size()) + " frames, at most " + Count(kMaxFramesPerMessage) +
                    " in one message");
  }
  const size_t values = frames[0].size();
  if (values > kMaxValuesPerFrame) {
    return Fail(out, error,
                "frame 0 has " + Count(values) + " values, at most " + Count(kMaxValuesPerFrame));
  }
  for (size_t i = 1; i < frames.size(); ++i) {
    if (frames[i].size() != values) {
      return Fail(out, error,
                  "frame " + Count(i) + " has " + Count(frames[i].size()) +
                      " values, frame 0 has " + Count(values));
    }
  }

  const size_t stride = kFramePrefixSize + values * width;
  out.assign(kDataHeaderSize + frames.size() * stride, 0);
  uint8_t* bytes = out.data();
  std::memcpy(bytes, "!CP_DAT#", kTagSize);
  PutLittle(bytes + 8, static_cast<uint32_t>(sequence), 4);
  bytes[14] = limitSetSelect;
  bytes[15] = static_cast<uint8_t>(frames.size());
  bytes[16] = static_cast<uint8_t>(values);
  bytes[17] = static_cast<uint8_t>(encoding);

  for (size_t i = 0; i < frames.size(); ++i) {
    uint8_t* at = bytes + kDataHeaderSize + i * stride + kFramePrefixSize;
    for (size_t j = 0; j < values; ++j, at += width) {
      const double v = frames[i][j];
      switch (encoding) {
        case Encoding::kBinary64:
          PutDouble(at, v);
          break;
        case Encoding::kBinary32:
          // Beyond FLT_MAX the cast is undefined, and an infinity would stand for a target the
          // caller never sent.
          if (std::isfinite(v) && std::fabs(v) > FLT_MAX) {
            return Fail(out, error,
                        At(i, j) + Number(v) + " is beyond the range of float (magnitude at most " +
                            Number(FLT_MAX) + ")");
          }
          PutFloat(at, static_cast<float>(v));
          break;
        case Encoding::kInt16:
          // A wrapped or rounded target would move the axis somewhere the host never sent.
          if (!std::isfinite(v) || v != std::trunc(v) || v < -32768.0 || v > 32767.0) {
            return Fail(out, error,
                        At(i, j) + Number(v) + " is not a whole number from -32768 to 32767");
          }
          PutLittle(at, static_cast<uint16_t>(static_cast<int16_t>(v)), 2);
          break;
      }
    }
  }
  return true;
}

bool DecodeStatusDatagram(const uint8_t* data, size_t length, uint8_t& status) {
  if (data == nullptr || length != 1) return false;
  status = data[0];
  return true;
}

std::string DecodeMessageDatagram(const uint8_t* data, size_t length) {
  if (data == nullptr) return std::string();
  const size_t kept = length < kMaxMessageText ? length : kMaxMessageText;
  return std::string(reinterpret_cast<const char*>(data), kept);
}

}  // namespace velmorant::client
