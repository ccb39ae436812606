#pragma once

#include <cstdint>

#include "host/SharedTypes.h"
#include "hostlink/AxisLimits.h"
#include "hostlink/DatagramTag.h"
#include "hostlink/WireFormat.h"

namespace velmorant {

/// Whole axis records in a parameter message of `length` bytes, at most kAxisCount.
uint32_t CountAxisRecords(uint32_t length);

/// A velocity or acceleration limit as stored: 0 (either sign) becomes kBig, anything else,
/// NaN included, stays.
double StoredLimit(double wireValue);

/// What a parameter message did to the limit sets.
struct ParameterMessageResult {
  /// Axis records taken into both limit sets.
  uint32_t recordsApplied;
  /// Axis records left out because one of their values is not a finite number; those axes keep
  /// the limits they had.
  uint32_t recordsRefused;
};

/// Applies a parameter message of `kind` (one of the three parameter kinds): its host data blocks,
/// as far as the datagram holds them whole, and its axis records into both limit sets, each
/// record whole or not at all. Real-time safe.
ParameterMessageResult ApplyParameterMessage(DatagramKind kind, const uint8_t* data,
                                             uint32_t length, AxisLimits (&limitSet1)[kAxisCount],
                                             AxisLimits (&limitSet0)[kAxisCount],
                                             HostDataBlock (&hostDataBlocks)[2]);

}  // namespace velmorant
