#pragma once

#include <cstdint>

namespace velmorant {

/// A 16-byte interface or class ID, compared over all 16 bytes.
struct InterfaceId {
  uint32_t data1;
  uint16_t data2;
  uint16_t data3;
  uint8_t data4[8];
};

/// Class IDs share the interface ID's form.
using ClassId = InterfaceId;

constexpr bool operator==(const InterfaceId& a, const InterfaceId& b) {
  if (a.data1 != b.data1 || a.data2 != b.data2 || a.data3 != b.data3) return false;
  for (int i = 0; i < 8; ++i) {
    if (a.data4[i] != b.data4[i]) return false;
  }
  return true;
}
constexpr bool operator!=(const InterfaceId& a, const InterfaceId& b) { return !(a == b); }

/// The runtime's interface ID {XXXXXXXX-0000-0000-E000-000000000064} with `first` as XXXXXXXX.
constexpr InterfaceId MakeInterfaceId(uint32_t first) {
  return InterfaceId{first, 0, 0, {0xE0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x64}};
}

// Interfaces that the module answers.
constexpr InterfaceId kIidObjectBase = MakeInterfaceId(0x00000001);
constexpr InterfaceId kIidModuleObject = MakeInterfaceId(0x00000002);
constexpr InterfaceId kIidModuleObjectAlias = MakeInterfaceId(0x00000012);
constexpr InterfaceId kIidImageAccess = MakeInterfaceId(0x03000012);
constexpr InterfaceId kIidParameterWatch = MakeInterfaceId(0x03000018);
constexpr InterfaceId kIidCyclicModule = MakeInterfaceId(0x03000010);
constexpr InterfaceId kIidUdpReceiver = MakeInterfaceId(0x03010095);

// Host services that the module resolves through the object server.
constexpr InterfaceId kIidCyclicCaller = MakeInterfaceId(0x0300001E);
constexpr InterfaceId kIidUdpProt = MakeInterfaceId(0x03010097);

/// Ours, outside the runtime's IDs: a UdpProt object that answers it keeps a datagram its
/// receiver answered S_FALSE to and hands it first at its next poll. A UdpProt that does not
/// know it takes every answer as taken, so the module puts nothing off there.
constexpr InterfaceId kIidUdpProtKeepsPutOff = {
    0x56454C4D, 0x5544, 0x5000, {0x8D, 0x3A, 0x2E, 0x6B, 0x91, 0x04, 0xC7, 0x1F}};

}  // namespace velmorant
