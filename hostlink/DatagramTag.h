#pragma once

#include <cstdint>

namespace velmorant {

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

/// The kind named by the first 8 bytes, compared byte for byte; kUnknown when shorter. Real-time
/// safe.
DatagramKind ClassifyDatagram(const uint8_t* data, uint32_t length);

}  // namespace velmorant
