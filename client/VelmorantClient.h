#pragma once

// The host application's side of the module's UDP protocol: builds the parameter and data
// messages a module takes, and reads the status and message datagrams it sends back and the
// telemetry datagrams of `velmorant run`.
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
/// the module) and, for kPa2 and kPa3, the host data blocks: 72 bytes plus 72 per record. The
/// 72-byte header is always whole; a block the tag does not carry (both for kPar, `block1` for
/// kPa2) goes out as zeros. No records is a valid message: it changes no axis but still lets the
/// module start applying frames. False with `error` (if not null) for more than kMaxAxes
/// records; `out` is then empty.
bool EncodeParameterMessage(ParameterTag tag, const std::vector<AxisRecord>& axes,
                            const HostDataBlock& block0, const HostDataBlock& block1,
                            std::vector<uint8_t>& out, std::string* error);

/// A data message: `frames` consecutive frames from `sequence` on (frame i has sequence + i),
/// all with the same number of values (at most kMaxValuesPerFrame, value k being axis k's
/// target; axes from the frame's size on get the target 0), in `encoding`. `limitSetSelect` 0
/// asks for limit set 0, anything else for set 1; it is sent as given.
///
/// kBinary64 keeps every double bit for bit. kBinary32 rounds to the nearest float (ties to
/// even); NaN and infinities pass through as NaN and infinities, finite values of magnitude
/// above FLT_MAX are refused. kInt16 takes only finite whole numbers from -32768 to 32767.
///
/// False with `error` (if not null) for no frames (the module would take an empty message as a
/// reset and empty its queue), more than kMaxFramesPerMessage frames, frames of different or too
/// many values, an int16 value that is not a whole number in range, or a binary32 value beyond
/// float's range; a bad value's message names its frame and value ("frame 2, value 7: ...").
/// `out` is then empty.
///
/// A message is 18 + frames x (4 + values x width) bytes, width 8, 4 or 2. A UDP datagram holds
/// at most 65507 bytes, which binary64 frames of 75 values pass beyond 108 frames, and of 50
/// values beyond 162; splitting a stream into messages that fit is the caller's.
bool EncodeDataMessage(int32_t sequence, uint8_t limitSetSelect, Encoding encoding,
                       const std::vector<std::vector<double>>& frames, std::vector<uint8_t>& out,
                       std::string* error);

/// The status byte of a status datagram; false, `status` untouched, unless the datagram is
/// exactly one byte.
bool DecodeStatusDatagram(const uint8_t* data, size_t length, uint8_t& status);

/// Bytes of a telemetry datagram of layout 1, the fewest a reader takes; later layouts are longer
/// and keep these in place.
constexpr size_t kTelemetryLayout1Size = 128;
/// Bytes of a telemetry datagram of layout 2, the one `velmorant run` sends: layout 1's, then
/// `framesApplied` and `framesDroppedAtRestart`.
constexpr size_t kTelemetryLayout2Size = 136;
/// `Telemetry::limitSet` before the module applied its first frame.
constexpr uint32_t kTelemetryNoLimitSet = 0xFFFFFFFFu;

/// The figures of one telemetry datagram of `velmorant run --telemetry-to` ("!CP_TEL#"), field for
/// field as docs/protocol.md lays them out. Counters wrap at 2^32; all of the first module.
struct Telemetry {
  uint16_t layoutVersion = 0;      ///< 2, 1 from earlier runs; a later layout keeps these fields
  uint16_t length = 0;             ///< the datagram's bytes as it says: 128 layout 1, 136 layout 2
  uint32_t telemetrySequence = 0;  ///< 0 for a run's first datagram, then +1 each
  uint64_t cycles = 0;             ///< cycles since the first cycle in OP
  uint64_t timeNs = 0;             ///< nominal start of the latest cycle since the first in OP [ns]
  uint32_t cycleTimeNs = 0;        ///< the task's period [ns]
  int32_t currentSequence = 0;
  int32_t queuedFrames = 0;  ///< the buffer level
  /// The limit set in force, 0 or 1; kTelemetryNoLimitSet before the first frame.
  uint32_t limitSet = kTelemetryNoLimitSet;
  uint32_t statusValue = 0;  ///< the status byte the run hands the module
  uint32_t starvationCount = 0;
  uint32_t queueResetCount = 0;
  uint32_t heldFrameCount = 0;
  uint32_t skippedFrameCount = 0;
  uint32_t datagramsReceived = 0;  ///< handed to the module since the start of the run
  uint32_t framesLost = 0;
  uint32_t messagesLost = 0;
  uint32_t staleMessagesDropped = 0;
  uint32_t gapFramesFilled = 0;
  uint32_t framesDroppedAtBound = 0;
  uint32_t framesDroppedAsBacklog = 0;
  uint32_t restarts = 0;
  int32_t framesBehind = 0;
  uint32_t overruns = 0;          ///< cycles that overran their period since the start
  uint32_t wakeLatencyMaxNs = 0;  ///< largest wake-up latency since the previous datagram [ns]
  uint32_t executionMaxNs = 0;    ///< largest execution time since the previous datagram [ns]
  uint32_t kernelDrops = 0;       ///< datagrams the kernel dropped on the module's socket
  uint32_t refusedSenders = 0;    ///< datagrams refused by --allow-from
  uint32_t reserved = 0;
  /// Layout 2 on: frames applied, each once however often it is applied again; 0 from layout 1.
  uint32_t framesApplied = 0;
  /// Layout 2 on: frames held and not yet applied when the stream restarted; 0 from layout 1.
  uint32_t framesDroppedAtRestart = 0;
};

/// The fields of a telemetry datagram. False, `telemetry` untouched, for fewer than
/// kTelemetryLayout1Size bytes, another tag, layout version 0, or a length field below 128 or
/// beyond the datagram. Layout 1's fields come from every datagram taken; layout 2's only when
/// its version is 2 or more and its length field at least 136, else they are 0. A longer datagram
/// of a later layout gives the fields above.
bool DecodeTelemetryDatagram(const uint8_t* data, size_t length, Telemetry& telemetry);

/// The text of a message datagram: the bytes as sent (no terminator; an empty datagram is an
/// empty text). A module sends at most 256 bytes; only the first 256 of a longer datagram count.
std::string DecodeMessageDatagram(const uint8_t* data, size_t length);

}  // namespace velmorant::client
