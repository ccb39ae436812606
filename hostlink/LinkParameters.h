#pragma once

#include <cstddef>
#include <cstdint>

#include "host/HostServices.h"
#include "host/LittleEndian.h"

namespace velmorant {

/// The UDP link settings of parameter PID_LinkParameters, 16 bytes, byte-packed, little-endian.
/// The addresses are Ipv4Address values (first octet in the lowest-addressed byte) and go to
/// SendDatagram unchanged.
struct LinkParameters {
  /// Local port: the receiver is registered on it and every datagram sent leaves from it.
  Packed<uint16_t> udpPort;
  /// Destination of the text datagram.
  Packed<Ipv4Address> messageAddress;
  Packed<uint16_t> messagePort;
  /// Destination of the status datagram.
  Packed<Ipv4Address> statusAddress;
  Packed<uint16_t> statusPort;
  /// Repeat interval of the status datagram [ms]; negative = off, 0 = only on change.
  Packed<int16_t> statusRepeatMs;
};

static_assert(sizeof(LinkParameters) == 16, "the link parameters are 16 bytes");
static_assert(offsetof(LinkParameters, udpPort) == 0, "");
static_assert(offsetof(LinkParameters, messageAddress) == 2, "");
static_assert(offsetof(LinkParameters, messagePort) == 6, "");
static_assert(offsetof(LinkParameters, statusAddress) == 8, "");
static_assert(offsetof(LinkParameters, statusPort) == 12, "");
static_assert(offsetof(LinkParameters, statusRepeatMs) == 14, "");

}  // namespace velmorant
