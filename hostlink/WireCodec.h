#pragma once

// Reading and writing the datagrams of hostlink/WireFormat.h without allocation: the module's
// decoder, and the encoder that the client, the tools and the benchmarks share. Linking the
// codec alone needs no memory service.

#include <cstdint>

#include "host/SharedTypes.h"
#include "hostlink/FrameRecord.h"
#include "hostlink/WireFormat.h"

namespace velmorant {

/// Values of one frame that a decoded frame keeps: one per axis, then the extra ones.
constexpr uint32_t kDecodedFrameValues = kAxisCount + kExtraValueCount;

/// The fixed part of a data message.
struct DataMessageHeader {
  /// Sequence number of the message's first frame.
  int32_t sequence;
  /// 0 asks for limit set 0, anything else for limit set 1.
  uint8_t limitSetSelect;
  uint8_t frameCount;
  uint8_t valuesPerFrame;
  uint8_t valueEncoding;
};

/// Where the decodable frames of one message lie; worked out once per message.
struct FrameLayout {
  /// Frames that are decoded (DecodableFrames).
  uint32_t frames;
  /// Bytes of one value; 0 in an encoding whose values are not read.
  uint32_t width;
  /// Bytes from one frame to the next.
  uint32_t stride;
  /// Values read of each frame: the frame's count, at most kDecodedFrameValues, 0 when width is.
  uint32_t readValues;
  uint8_t encoding;
};

/// Reads the header; false when the datagram is shorter than it. Real-time safe.
bool ReadDataMessageHeader(const uint8_t* data, uint32_t length, DataMessageHeader& header);

/// Frames of the message that are decoded: those that lie whole inside the datagram, or all of
/// them in an encoding whose values are not read (no byte of such a frame is read).
uint32_t DecodableFrames(const DataMessageHeader& header, uint32_t length);

/// The layout of the frames of a message of `length` bytes with `header`. Real-time safe.
FrameLayout LayOutFrames(const DataMessageHeader& header, uint32_t length);

/// Decodes frame `frameIndex` (below layout.frames) of `data`: values 0 to 49 into
/// `axisValues`, 50 to 74 into `extraValues`, 0.0 in every slot the frame does not fill. Reads
/// nothing outside the frame, and no byte at all in an unknown encoding. Real-time safe.
void DecodeFrameValues(const FrameLayout& layout, const uint8_t* data, uint32_t frameIndex,
                       double (&axisValues)[kAxisCount], double (&extraValues)[kExtraValueCount]);

/// The values the module keeps of frame `frameIndex` of a message of `length` bytes, exactly as
/// it decodes them. False, and all values 0.0, for a frame the module does not decode.
/// Real-time safe.
bool DecodeFrameValues(const DataMessageHeader& header, const uint8_t* data, uint32_t length,
                       uint32_t frameIndex, double (&values)[kDecodedFrameValues]);

/// The nine values of one axis record, in wire order.
struct AxisParamValues {
  double set1MaxVelocity;
  double set1MaxAcceleration;
  double set1CorrectionGain;
  double set0MaxVelocity;
  double set0MaxAcceleration;
  double set0CorrectionGain;
  double minPosition;
  double maxPosition;
  double startPosition;
};

/// Reads axis record `axis` of a parameter message; false when the datagram does not hold it
/// whole. Real-time safe.
bool DecodeAxisRecord(const uint8_t* data, uint32_t length, uint32_t axis, AxisParamValues& values);

/// Why an encoder wrote nothing, or kOk.
enum class EncodeStatus : uint8_t {
  kOk,
  kShortBuffer,        ///< the buffer does not reach the end of what was to be written
  kUnknownKind,        ///< not a kind this encoder writes
  kUnknownEncoding,    ///< an encoding without a width
  kFrameOutOfRange,    ///< a frame beyond the header's frame count
  kValueNotEncodable,  ///< a value the encoding cannot carry (see EncodableValue)
};

/// Whether `value` goes on the wire in `encoding` without wrapping or leaving the encoding's
/// range: binary64 takes every double; binary32 every value but finite ones beyond its largest
/// (which it rounds to nearest); int16 whole numbers from -32768 to 32767 only. False for an
/// unknown encoding.
bool EncodableValue(uint8_t encoding, double value);

/// Bytes of a well-formed data message with `header`; 0 for an unknown encoding.
uint32_t DataMessageSize(const DataMessageHeader& header);

/// Writes the tag and the header of a data message into out[0, kDataHeaderSize); bytes 12 and
/// 13 are zero. Real-time safe.
EncodeStatus EncodeDataHeader(const DataMessageHeader& header, uint8_t* out, uint32_t capacity);

/// Writes frame `frameIndex` of a message with `header` at its place in `out`: a zero prefix,
/// then header.valuesPerFrame values from `values`. Needs the buffer to reach the frame's end,
/// not the message's. On kValueNotEncodable `badValue` (if not null) gets the index of the
/// first such value, and the frame is left partly written. Real-time safe.
EncodeStatus EncodeFrame(const DataMessageHeader& header, uint32_t frameIndex, const double* values,
                         uint8_t* out, uint32_t capacity, uint32_t* badValue);

/// Writes the 72-byte header of a parameter message of `kind`: its tag, the host data blocks
/// the kind carries and zeros in the rest. Real-time safe.
EncodeStatus EncodeParameterHeader(DatagramKind kind, const uint8_t (&block0)[kHostDataBlockSize],
                                   const uint8_t (&block1)[kHostDataBlockSize], uint8_t* out,
                                   uint32_t capacity);

/// Writes axis record `axis` at its place in a parameter message. Real-time safe.
EncodeStatus EncodeAxisRecord(uint32_t axis, const AxisParamValues& values, uint8_t* out,
                              uint32_t capacity);

}  // namespace velmorant
