#pragma once

// The layout of the datagrams from the host application: tags, header fields, axis records and
// value encodings. Every reader and writer of these datagrams takes its offsets from here.

#include <cstddef>
#include <cstdint>

#include "host/SharedTypes.h"

namespace velmorant {

// ---- Tags ----

/// Bytes of the tag that opens every datagram from the host application.
constexpr uint32_t kTagSize = 8;

/// What a datagram is, by its tag.
enum class DatagramKind {
  kUnknown,
  kParameters,   ///< "!CP_PAR#": axis records only
  kParameters2,  ///< "!CP_PA2#": one host data block and axis records
  kParameters3,  ///< "!CP_PA3#": two host data blocks and axis records
  kData,         ///< "!CP_DAT#": set-point frames
};

/// One tag: its bytes (no terminator on the wire), its kind and the host data blocks it carries.
struct DatagramTagEntry {
  char tag[kTagSize + 1];
  DatagramKind kind;
  uint32_t hostDataBlocks;
};

/// The tags in the order they are compared; the first match wins.
constexpr DatagramTagEntry kDatagramTags[] = {
    {"!CP_PAR#", DatagramKind::kParameters, 0},
    {"!CP_PA2#", DatagramKind::kParameters2, 1},
    {"!CP_PA3#", DatagramKind::kParameters3, 2},
    {"!CP_DAT#", DatagramKind::kData, 0},
};

/// The entry of `kind`; null for kUnknown.
constexpr const DatagramTagEntry* FindDatagramTag(DatagramKind kind) {
  for (const DatagramTagEntry& entry : kDatagramTags) {
    if (entry.kind == kind) return &entry;
  }
  return nullptr;
}

/// Host data blocks a datagram of `kind` carries in its header: 0, 1 or 2.
constexpr uint32_t HostDataBlockCount(DatagramKind kind) {
  const DatagramTagEntry* entry = FindDatagramTag(kind);
  return entry == nullptr ? 0 : entry->hostDataBlocks;
}

/// Whether `kind` is one of the three parameter messages.
constexpr bool IsParameterKind(DatagramKind kind) {
  return kind == DatagramKind::kParameters || kind == DatagramKind::kParameters2 ||
         kind == DatagramKind::kParameters3;
}

// ---- Parameter message ----

/// Bytes of one host data block in a parameter message header.
constexpr uint32_t kHostDataBlockSize = 32;
/// Where host data block 0 and 1 start.
constexpr uint32_t kHostDataBlockOffset[2] = {8, 40};
/// Bytes before the first axis record of a parameter message (tag and two header blocks).
constexpr uint32_t kParameterHeaderSize = 72;
/// Bytes of one axis record: nine doubles.
constexpr uint32_t kAxisParamRecordSize = 72;
/// A parameter message for all axes.
constexpr uint32_t kFullParameterMessageSize =
    kParameterHeaderSize + kAxisCount * kAxisParamRecordSize;

/// Bytes of a parameter message of `records` axis records.
constexpr uint64_t ParameterMessageSize(uint64_t records) {
  return kParameterHeaderSize + records * kAxisParamRecordSize;
}

// Byte offsets of the nine binary64 values inside one axis record.
constexpr uint32_t kSet1MaxVelocityOffset = 0;
constexpr uint32_t kSet1MaxAccelerationOffset = 8;
constexpr uint32_t kSet1CorrectionGainOffset = 16;
constexpr uint32_t kSet0MaxVelocityOffset = 24;
constexpr uint32_t kSet0MaxAccelerationOffset = 32;
constexpr uint32_t kSet0CorrectionGainOffset = 40;
constexpr uint32_t kMinPositionOffset = 48;
constexpr uint32_t kMaxPositionOffset = 56;
constexpr uint32_t kStartPositionOffset = 64;

static_assert(kStartPositionOffset + 8 == kAxisParamRecordSize, "nine doubles fill a record");
static_assert(kHostDataBlockOffset[1] + kHostDataBlockSize == kParameterHeaderSize,
              "the second block ends the header");
static_assert(sizeof(HostDataBlock) == kHostDataBlockSize, "a host data block is one block");

// ---- Data message ----

/// Header fields of a data message: signed 32-bit sequence, then single bytes. Bytes 12 and 13
/// are not read.
constexpr uint32_t kSequenceOffset = 8;
constexpr uint32_t kLimitSetSelectOffset = 14;
constexpr uint32_t kFrameCountOffset = 15;
constexpr uint32_t kValuesPerFrameOffset = 16;
constexpr uint32_t kValueEncodingOffset = 17;
/// Bytes of a data message before its first frame.
constexpr uint32_t kDataHeaderSize = 18;
/// Bytes at the start of every frame that carry no value.
constexpr uint32_t kFramePrefixSize = 4;
/// The most frames one data message carries (its count is one byte).
constexpr uint32_t kMaxWireFrames = 255;
/// The most values one frame carries (its count is one byte).
constexpr uint32_t kMaxWireValues = 255;

/// Value encodings of a data message.
constexpr uint8_t kEncodingBinary64 = 0;
constexpr uint8_t kEncodingBinary32 = 1;
constexpr uint8_t kEncodingInt16 = 2;

/// Calls `visit` with a zero of the wire type of `encoding` (double, float, int16_t) and
/// returns its result; `unknown` for an encoding whose values are not read. Every routine that
/// reads or writes values goes through here, so an encoding is added on this one line each.
template <typename Result, typename Visit>
constexpr Result VisitEncoding(uint8_t encoding, Result unknown, Visit visit) {
  switch (encoding) {
    case kEncodingBinary64:
      return visit(double{});
    case kEncodingBinary32:
      return visit(float{});
    case kEncodingInt16:
      return visit(int16_t{});
    default:
      return unknown;
  }
}

/// Bytes of one value in `encoding`; 0 for an encoding whose values are not read.
constexpr uint32_t EncodingWidth(uint8_t encoding) {
  return VisitEncoding(encoding, uint32_t{0},
                       [](auto wire) { return static_cast<uint32_t>(sizeof(wire)); });
}

/// Bytes of one frame of `values` values in `encoding`.
constexpr uint32_t FrameSize(uint8_t encoding, uint32_t values) {
  return kFramePrefixSize + values * EncodingWidth(encoding);
}

static_assert(EncodingWidth(kEncodingBinary64) == 8 && EncodingWidth(kEncodingBinary32) == 4 &&
                  EncodingWidth(kEncodingInt16) == 2 && EncodingWidth(7) == 0,
              "widths of the encodings");

}  // namespace velmorant
