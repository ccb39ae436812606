/*
 * Checks that MakeInterfaceId varies the first field of a 16-byte identifier and keeps the rest
 * fixed, that comparison sees each byte, and that the named identifiers carry their numbers. The
 * last test leans on the first two, since comparing with MakeInterfaceId(number) proves something
 * only if builder and comparison both hold.
 */
#include "host/InterfaceId.h"

#include <gtest/gtest.h>

#include <cstring>

namespace velmorant {
namespace {

TEST(InterfaceIdTest, RuntimeFormHasOnlyTheFirstFieldVarying) {
  const InterfaceId id = MakeInterfaceId(0x03010097);
  EXPECT_EQ(sizeof(InterfaceId), 16u);
  EXPECT_EQ(id.data1, 0x03010097u);
  EXPECT_EQ(id.data2, 0);
  EXPECT_EQ(id.data3, 0);
  const uint8_t tail[8] = {0xE0, 0, 0, 0, 0, 0, 0, 0x64};
  EXPECT_EQ(std::memcmp(id.data4, tail, 8), 0);
}

TEST(InterfaceIdTest, ComparisonCoversAllSixteenBytes) {
  const InterfaceId base = MakeInterfaceId(0x00000002);
  EXPECT_EQ(base, kIidModuleObject);
  for (int byte = 0; byte < 16; ++byte) {
    SCOPED_TRACE(byte);
    InterfaceId other = base;
    // Flipping one bit changes a single byte, so a comparison that skipped byte 9 would fail in
    // round 9.
    reinterpret_cast<uint8_t*>(&other)[byte] ^= 0x01;
    EXPECT_NE(other, base);
  }
}

TEST(InterfaceIdTest, RuntimeIdsHaveTheirNumbers) {
  const struct {
    InterfaceId id;
    uint32_t number;
  } cases[] = {
      {kIidObjectBase, 0x00000001},        {kIidModuleObject, 0x00000002},
      {kIidModuleObjectAlias, 0x00000012}, {kIidImageAccess, 0x03000012},
      {kIidParameterWatch, 0x03000018},    {kIidCyclicModule, 0x03000010},
      {kIidUdpReceiver, 0x03010095},       {kIidCyclicCaller, 0x0300001E},
      {kIidUdpProt, 0x03010097},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.number);
    EXPECT_EQ(c.id, MakeInterfaceId(c.number));
  }
}

}  // namespace
}  // namespace velmorant
