#include "client/VelmorantClient.h"

#include <cfloat>
#include <charconv>
#include <cstring>
#include <type_traits>

#include "client/TelemetryLayout.h"
#include "host/LittleEndian.h"
#include "hostlink/WireCodec.h"

namespace velmorant::client {

// The public header stands alone, without the core's; these keep its figures the core's.
static_assert(kMaxAxes == static_cast<size_t>(kAxisCount), "axes");
static_assert(kMaxValuesPerFrame == kDecodedFrameValues, "values a frame keeps");
static_assert(kMaxFramesPerMessage == kMaxWireFrames, "frames of a message");
static_assert(kFullParameterMessageSize == velmorant::kFullParameterMessageSize, "message size");
static_assert(static_cast<uint8_t>(Encoding::kBinary64) == kEncodingBinary64 &&
                  static_cast<uint8_t>(Encoding::kBinary32) == kEncodingBinary32 &&
                  static_cast<uint8_t>(Encoding::kInt16) == kEncodingInt16,
              "encoding codes");

namespace {

constexpr size_t kMaxMessageText = 256;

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

std::string At(size_t frame, size_t value) {
  return "frame " + Count(frame) + ", value " + Count(value) + ": ";
}

// Why the encoding refused `value`.
std::string NotEncodable(Encoding encoding, double value) {
  switch (encoding) {
    case Encoding::kBinary64:
      break;
    case Encoding::kBinary32:
      // Beyond FLT_MAX an infinity would stand for a target the caller never sent.
      return Number(value) + " is beyond the range of float (magnitude at most " + Number(FLT_MAX) +
             ")";
    case Encoding::kInt16:
      // A wrapped or rounded target would move the axis somewhere the host never sent.
      return Number(value) + " is not a whole number from -32768 to 32767";
  }
  return Number(value) + " cannot be sent in encoding " + Count(static_cast<size_t>(encoding));
}

}  // namespace

bool EncodeParameterMessage(ParameterTag tag, const std::vector<AxisRecord>& axes,
                            const HostDataBlock& block0, const HostDataBlock& block1,
                            std::vector<uint8_t>& out, std::string* error) {
  DatagramKind kind = DatagramKind::kUnknown;
  switch (tag) {
    case ParameterTag::kPar:
      kind = DatagramKind::kParameters;
      break;
    case ParameterTag::kPa2:
      kind = DatagramKind::kParameters2;
      break;
    case ParameterTag::kPa3:
      kind = DatagramKind::kParameters3;
      break;
  }
  if (kind == DatagramKind::kUnknown) {
    return Fail(out, error, "unknown parameter tag " + Count(static_cast<size_t>(tag)));
  }
  if (axes.size() > kMaxAxes) {
    return Fail(
        out, error,
        Count(axes.size()) + " axis records, at most " + Count(kMaxAxes) + " in one message");
  }

  out.assign(ParameterMessageSize(axes.size()), 0);
  const auto capacity = static_cast<uint32_t>(out.size());
  EncodeParameterHeader(kind, block0.bytes, block1.bytes, out.data(), capacity);
  for (size_t k = 0; k < axes.size(); ++k) {
    const AxisRecord& axis = axes[k];
    const AxisParamValues values = {
        axis.set1MaxVelocity, axis.set1MaxAcceleration, axis.set1CorrectionGain,
        axis.set0MaxVelocity, axis.set0MaxAcceleration, axis.set0CorrectionGain,
        axis.minPosition,     axis.maxPosition,         axis.startPosition};
    EncodeAxisRecord(static_cast<uint32_t>(k), values, out.data(), capacity);
  }
  return true;
}

bool EncodeDataMessage(int32_t sequence, uint8_t limitSetSelect, Encoding encoding,
                       const std::vector<std::vector<double>>& frames, std::vector<uint8_t>& out,
                       std::string* error) {
  if (EncodingWidth(static_cast<uint8_t>(encoding)) == 0) {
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

  const DataMessageHeader header = {sequence, limitSetSelect, static_cast<uint8_t>(frames.size()),
                                    static_cast<uint8_t>(values), static_cast<uint8_t>(encoding)};
  out.assign(DataMessageSize(header), 0);
  const auto capacity = static_cast<uint32_t>(out.size());
  EncodeDataHeader(header, out.data(), capacity);
  for (size_t i = 0; i < frames.size(); ++i) {
    uint32_t bad = 0;
    if (EncodeFrame(header, static_cast<uint32_t>(i), frames[i].data(), out.data(), capacity,
                    &bad) != EncodeStatus::kOk) {
      return Fail(out, error, At(i, bad) + NotEncodable(encoding, frames[i][bad]));
    }
  }
  return true;
}

bool DecodeStatusDatagram(const uint8_t* data, size_t length, uint8_t& status) {
  if (data == nullptr || length != 1) return false;
  status = data[0];
  return true;
}

bool DecodeTelemetryDatagram(const uint8_t* data, size_t length, Telemetry& telemetry) {
  if (data == nullptr || length < kTelemetryLayout1Size) return false;
  if (std::memcmp(data, kTelemetryTag, kTelemetryTagSize) != 0) return false;
  Telemetry read;
  read.layoutVersion = LoadLittleEndian<uint16_t>(data + kTelemetryLayoutVersionOffset);
  read.length = LoadLittleEndian<uint16_t>(data + kTelemetryLengthOffset);
  // Layout 0 was never sent; a later layout only adds fields behind these.
  if (read.layoutVersion == 0) return false;
  if (read.length < kTelemetryLayout1Size || read.length > length) return false;
  // Layout 2's fields only where both version and length say they are there: bytes behind the
  // length are not the datagram's, and a layout-1 datagram has none, whatever follows it.
  const size_t fieldsEnd = read.layoutVersion >= 2 && read.length >= kTelemetryLayout2Size
                               ? kTelemetryLayout2Size
                               : kTelemetryLayout1Size;
  VisitTelemetryFields(read, [data, fieldsEnd](size_t offset, auto& field) {
    using Field = std::remove_reference_t<decltype(field)>;
    if (offset + sizeof(Field) <= fieldsEnd) field = LoadLittleEndian<Field>(data + offset);
  });
  telemetry = read;
  return true;
}

std::string DecodeMessageDatagram(const uint8_t* data, size_t length) {
  if (data == nullptr) return std::string();
  const size_t kept = length < kMaxMessageText ? length : kMaxMessageText;
  return std::string(reinterpret_cast<const char*>(data), kept);
}

}  // namespace velmorant::client
