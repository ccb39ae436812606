#pragma once

// The host application's side of the module's UDP protocol: builds the parameter and data
// messages a module takes, and reads the status and message datagrams it sends back.
//
// Everything here is plain data in, bytes out; no sockets, no threads. All multi-byte values go
// on the wire little-endian, doubles as IEEE 754 binary64.

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace velmorant::client {

/// Axes a module serves; a parameter message carries at most this many records.
constexpr size_t kMaxAxes = 50;
/// Values a module keeps of one frame (one per axis, then 25 it carries along unread).
constexpr size_t kMaxValuesPerFrame = 75;
/// Frames one data message carries at most.
constexpr size_t kMaxFramesPerMessage = 255;
/// Size of a parameter message for all 50 axes [bytes].
constexpr size_t kFullParameterMessageSize = 72 + kMaxAxes * 72;

/// One axis's record of a parameter message: both limit sets, then the position limits and the
/// start position, which both sets share. A velocity or acceleration limit of 0 means unlimited.
struct AxisRecord {
  double set1MaxVelocity = 0;      ///< [unit/s]
  double set1MaxAcceleration = 0;  ///< [unit/s^2]
  double set1CorrectionGain = 1;
  double set0MaxVelocity = 0;      ///< [unit/s]
  double set0MaxAcceleration = 0;  ///< [unit/s^2]
  double set0CorrectionGain = 1;
  double minPosition = -1.7976931348623157e308;
  double maxPosition = 1.7976931348623157e308;
  double startPosition = 0;
};

/// 32 bytes the module carries to its outputs without reading them.
struct HostDataBlock {
  uint8_t bytes[32] = {};
};

/// Which parameter message: "!CP_PAR#" (no host data), "!CP_PA2#" (one block), "!CP_PA3#" (two).
enum class ParameterTag { kPar, kPa2, kPa3 };

/// How a data message carries its values.
enum class Encoding : uint8_t {
  kBinary64 = 0,  ///< 8 bytes each, exact
  kBinary32 = 1,  ///< 4 bytes each, rounded to float
  kInt16 = 2,     ///< 2 bytes each: whole numbers from -32768 to 32767, never wrapped
};

/// A parameter message with `axes` records (at most kMaxAxes; axes beyond keep their limits in
/// the module) and, for kPa2 and kPa3, the host data blocks. False with `error` for more than
/// kMaxAxes records.
bool EncodeParameterMessage(ParameterTag tag, const std::vector<AxisRecord>& axes,
                            const HostDataBlock& block0, const HostDataBlock& block1,
                            std::vector<uint8_t>& out, std::string* error);

/// A data message: `frames` consecutive frames from `sequence` on, all with the same number of
/// values (at most kMaxValuesPerFrame, value k being axis k's target), in `encoding`.
/// `limitSetSelect` 0 asks for limit set 0, anything else for set 1. False with `error` (naming
/// the frame and value) for no or too many frames, frames of different or too many values, an
/// int16 value that is not a whole number in range, or a binary32 value beyond float's range.
bool EncodeDataMessage(int32_t sequence, uint8_t limitSetSelect, Encoding encoding,
                       const std::vector<std::vector<double>>& frames, std::vector<uint8_t>& out,
                       std::string* error);

/// The status byte of a status datagram; false unless the datagram is exactly one byte.
bool DecodeStatusDatagram(const uint8_t* data, size_t length, uint8_t& status);

/// The text of a message datagram (the bytes as sent, at most 256, no terminator).
std::string DecodeMessageDatagram(const uint8_t* data, size_t length);

}  // namespace velmorant::client
