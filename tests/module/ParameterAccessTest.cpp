/*
 * Reads and writes a module's parameters and its two process image areas by PID and compares the
 * outcome with the module's own members, reached through ModuleProbe. The PID picks the path: a
 * named parameter, an area address with bit 31 set, or an unknown value. The same requests go
 * through the module interface, the watch interface and the pointer calls. Refused writes are
 * proved harmless by comparing snapshots taken before and after. The last part feeds host-format
 * initial parameter lists to ApplyInitParameterList, first with a real module, then with a
 * scripted target.
 */
#include "module/ParameterIds.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "module/InitParameterList.h"
#include "tests/support/ByteWriter.h"
#include "tests/support/FakeObjectServer.h"
#include "tests/support/ModuleHarness.h"
#include "tests/support/ModuleProbe.h"

namespace velmorant {
namespace {

using testing::ByteWriter;
using testing::FakeObjectServer;

// Area PIDs as the host writes them.
constexpr uint32_t kInputsBytePid = 0x80000000u;
// Bit 31 marks an area PID and the bits from 24 up hold the area index, here 1. The low 24 bits
// are left free for the byte offset.
constexpr uint32_t kOutputsBytePid = 0x81000000u;
// Bit 30 added: the low 24 bits now count bits instead of bytes.
constexpr uint32_t kOutputsBitPid = 0xC1000000u;

// A buffer that shows which bytes an operation wrote.
constexpr uint8_t kUntouched = 0xAA;

class ParameterAccessTest : public testing::ModuleTest {
 protected:
  // ReadObjPara takes the buffer pointer by reference. Here it gets this function's own copy, so
  // the caller's pointer stays as it was, while changes to the length do reach the caller.
  HRESULT Read(uint32_t pid, uint32_t& length, void* buffer, uint32_t group = 0) {
    return primary->ReadObjPara(pid, length, buffer, group);
  }
  HRESULT Write(uint32_t pid, uint32_t length, const void* data, uint32_t group = 0) {
    return primary->SetObjPara(pid, length, data, group);
  }

  // Both views point into the live module and are not copies, so writing through them changes what
  // the module reads.
  uint8_t* Inputs() { return reinterpret_cast<uint8_t*>(&Probe(module).moduleInputs); }
  uint8_t* Outputs() { return reinterpret_cast<uint8_t*>(&Probe(module).moduleOutputs); }

  // Gives every byte of both areas a value derived from its offset, so a copy from the wrong
  // place shows.
  void FillAreas() {
    // The factors 7 and 5 are odd, so the values repeat only after 256 bytes, and a copy that is
    // off by fewer bytes than that does not match.
    for (uint32_t i = 0; i < kInputsSize; ++i) Inputs()[i] = static_cast<uint8_t>(i * 7 + 1);
    for (uint32_t i = 0; i < kOutputsSize; ++i) Outputs()[i] = static_cast<uint8_t>(i * 5 + 3);
  }

  // Every byte a parameter or area write can reach, to prove a refused write changed nothing.
  std::vector<uint8_t> Snapshot() {
    ByteWriter w;
    // The bytes are copied out, so later writes do not change a snapshot. It covers 16 + 3 * 4
    // bytes of named parameters and 669 + 1304 bytes of areas, 2001 in all.
    w.Raw(&Probe(module).linkParameters, sizeof(Probe(module).linkParameters))
        .U32(Probe(module).udpProtObjectId)
        .U32(Probe(module).callerObjectId)
        .I32(Probe(module).traceLevel)
        .Raw(Inputs(), kInputsSize)
        .Raw(Outputs(), kOutputsSize);
    return w.bytes;
  }

  // The returned pointer is borrowed: it stays valid as long as the fixture's primary reference,
  // and a caller must not release it again.
  IParameterWatch* Watch() {
    IParameterWatch* watch = nullptr;
    EXPECT_EQ(QueryInterfaceAs(*primary, kIidParameterWatch, watch), S_OK);
    // The fixture's reference keeps the object alive; the test needs none of its own.
    watch->Release();
    return watch;
  }
};

// One named parameter: its PID, its width and the member that holds it.
struct NamedCase {
  const char* name;
  uint32_t pid;
  uint32_t size;
  // A function instead of an address, because the module is built per test and the member's place
  // is known only then.
  void* (*member)(CVelmorantInterfaceModule*);
};

// The sizes are written out instead of taken from the members, so a parameter that changes its
// width fails the tests below.
const NamedCase kNamed[] = {
    {"PID_LinkParameters", PID_LinkParameters, 16,
     [](CVelmorantInterfaceModule* m) -> void* { return &Probe(m).linkParameters; }},
    {"PID_UdpProtOid", PID_UdpProtOid, 4,
     [](CVelmorantInterfaceModule* m) -> void* { return &Probe(m).udpProtObjectId; }},
    {"PID_CallerOid", PID_CallerOid, 4,
     [](CVelmorantInterfaceModule* m) -> void* { return &Probe(m).callerObjectId; }},
    {"PID_TraceLevel", PID_TraceLevel, 4,
     [](CVelmorantInterfaceModule* m) -> void* { return &Probe(m).traceLevel; }},
};

// Read-only parameters: read as the named ones above, never written.
const NamedCase kReadOnly[] = {
    {"PID_StreamDiagnostics", PID_StreamDiagnostics, 40,
     [](CVelmorantInterfaceModule* m) -> void* { return &Probe(m).streamDiagnostics; }},
    {"PID_AppliedFrame", PID_AppliedFrame, 408,
     [](CVelmorantInterfaceModule* m) -> void* { return &Probe(m).appliedFrame; }},
};

// Below bit 31 and the bit access flag in bit 30, bits 24 to 29 are the area. The low 24 bits are
// a byte offset or, with bit access, a bit number that splits into byte and bit: 0x0D is 13 = 1 *
// 8 + 5, so byte 1, bit 5.
TEST(ParameterIdsTest, AreaPidsDecodeIntoAreaOffsetAndBit) {
  const struct {
    uint32_t pid;
    uint32_t area;
    uint32_t byteOffset;
    uint8_t bit;
    bool bitAccess;
  } cases[] = {
      {0x80000000u, 0, 0, 0, false},
      {0x81000294u, 1, 660, 0, false},
      {0xC100000Du, 1, 1, 5, true},
      // Bit 30 selects bit access and never leaks into the area index.
      {0xC000000Du, 0, 1, 5, true},
      {0xBFFFFFFFu, 0x3F, 0xFFFFFF, 0, false},
      {0xFFFFFFFFu, 0x3F, 0x1FFFFF, 7, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << std::hex << c.pid);
    EXPECT_TRUE(IsAreaPid(c.pid));
    const AreaPidAddress address = DecodeAreaPid(c.pid);
    EXPECT_EQ(address.area, c.area);
    EXPECT_EQ(address.byteOffset, c.byteOffset);
    EXPECT_EQ(address.bit, c.bit);
    EXPECT_EQ(address.bitAccess, c.bitAccess);
  }
  // Without bit 31 a PID is no area PID, even with all lower bits set as in 0x7FFFFFFF.
  EXPECT_FALSE(IsAreaPid(PID_CallerOid));
  EXPECT_FALSE(IsAreaPid(0x7FFFFFFFu));
}

TEST_F(ParameterAccessTest, NamedParametersReadWholeIntoABufferAtLeastTheirSize) {
  std::vector<NamedCase> readable(std::begin(kNamed), std::end(kNamed));
  readable.insert(readable.end(), std::begin(kReadOnly), std::end(kReadOnly));
  for (const NamedCase& c : readable) {
    SCOPED_TRACE(c.name);
    auto* member = static_cast<uint8_t*>(c.member(module));
    // Fills the member itself with a pattern, so the read is compared with known bytes and not
    // with zeros that a fresh module might hold.
    for (uint32_t i = 0; i < c.size; ++i) member[i] = static_cast<uint8_t>(0x10 + i);

    // Once exactly the parameter's size and once 16 bytes more. The largest case, 408 + 16 = 424,
    // still fits the 512-byte buffer.
    for (const uint32_t capacity : {c.size, c.size + 16}) {
      SCOPED_TRACE(capacity);
      uint8_t buffer[512];
      std::memset(buffer, kUntouched, sizeof(buffer));
      uint32_t length = capacity;
      ASSERT_EQ(Read(c.pid, length, buffer), S_OK);
      // The length comes back as the parameter's size, not as the room offered: 424 turns into
      // 408.
      EXPECT_EQ(length, c.size);
      EXPECT_EQ(std::memcmp(buffer, member, c.size), 0);
      // In the roomier case this byte was within the length given, and it still must not be
      // written.
      EXPECT_EQ(buffer[c.size], kUntouched);
    }
  }
}

TEST_F(ParameterAccessTest, NamedParameterReadIntoAShortBufferReportsTheSizeNeeded) {
  std::vector<NamedCase> readable(std::begin(kNamed), std::end(kNamed));
  readable.insert(readable.end(), std::begin(kReadOnly), std::end(kReadOnly));
  for (const NamedCase& c : readable) {
    SCOPED_TRACE(c.name);
    // For a 4-byte parameter these are 0, 1 and 3. One byte too few is refused like no room at
    // all.
    for (const uint32_t capacity : {0u, 1u, c.size - 1}) {
      SCOPED_TRACE(capacity);
      uint8_t buffer[512];
      std::memset(buffer, kUntouched, sizeof(buffer));
      uint32_t length = capacity;
      EXPECT_EQ(Read(c.pid, length, buffer), kInvalidSize);
      // A refused read still reports the full size, so a caller can get a buffer of that size and
      // ask again. Nothing is copied, not even the part that would fit.
      EXPECT_EQ(length, c.size);
      EXPECT_EQ(buffer[0], kUntouched);
    }
  }
  // The usual way to ask for a size: no buffer and no room.
  uint32_t length = 0;
  // With length 0 a missing buffer is a size question and gives kInvalidSize. With a nonzero
  // length it is E_POINTER, as a test further down shows.
  EXPECT_EQ(Read(PID_LinkParameters, length, nullptr), kInvalidSize);
  EXPECT_EQ(length, 16u);
}

TEST_F(ParameterAccessTest, NamedParametersAreWrittenOnlyWithTheirExactLength) {
  uint8_t data[32];
  for (uint32_t i = 0; i < sizeof(data); ++i) data[i] = static_cast<uint8_t>(0xC0 + i);
  for (const NamedCase& c : kNamed) {
    SCOPED_TRACE(c.name);
    // For the 16-byte parameter these are 0, 15, 17 and 32, and 32 is just what the data array
    // holds.
    for (const uint32_t length : {0u, c.size - 1, c.size + 1, c.size * 2}) {
      SCOPED_TRACE(length);
      // Taken anew for each length, because the accepted write at the end of an outer pass changes
      // the parameters.
      const std::vector<uint8_t> before = Snapshot();
      EXPECT_EQ(Write(c.pid, length, data), kInvalidSize);
      EXPECT_EQ(Snapshot(), before);
    }
    EXPECT_EQ(Write(c.pid, c.size, data), S_OK);
    // Ahead of this the same parameter refused four lengths, so the accepted write also shows that
    // a refusal leaves it writable.
    EXPECT_EQ(std::memcmp(c.member(module), data, c.size), 0);
  }
}

TEST_F(ParameterAccessTest, ReadOnlyParametersRefuseEveryWrite) {
  uint8_t data[512] = {};
  for (const NamedCase& c : kReadOnly) {
    SCOPED_TRACE(c.name);
    // The right size is among the lengths. It gets the same answer as the wrong ones, so access is
    // decided before the length is looked at.
    for (const uint32_t length : {0u, c.size, c.size + 1}) {
      const std::vector<uint8_t> before = Snapshot();
      EXPECT_EQ(Write(c.pid, length, data), kAccessDenied);
      EXPECT_EQ(Snapshot(), before);
    }
  }
}

TEST_F(ParameterAccessTest, LinkParametersBytesLandOnTheirFields) {
  ByteWriter w;
  // Field by field without gaps: 2 + 4 + 2 + 4 + 2 + 2 = 16 bytes. The 4-byte address therefore
  // starts at offset 2, and a structure with alignment gaps would not match.
  w.U16(0x1F90).U32(MakeIpv4Address(10, 0, 0, 7)).U16(5001);
  w.U32(MakeIpv4Address(192, 168, 1, 2)).U16(5002).I16(-1);
  ASSERT_EQ(w.Size(), 16u);
  ASSERT_EQ(Write(PID_LinkParameters, w.Length(), w.Data()), S_OK);
  EXPECT_EQ(Probe(module).Link().udpPort, 0x1F90);
  EXPECT_EQ(Probe(module).Link().messageAddress, MakeIpv4Address(10, 0, 0, 7));
  EXPECT_EQ(Probe(module).Link().messagePort, 5001);
  EXPECT_EQ(Probe(module).Link().statusAddress, MakeIpv4Address(192, 168, 1, 2));
  EXPECT_EQ(Probe(module).Link().statusPort, 5002);
  // Written as the bytes FF FF, it must read back as -1, so the field is signed.
  EXPECT_EQ(Probe(module).Link().statusRepeatMs, -1);

  // A negative level is stored as it is. The write checks the length and not the value.
  const int32_t level = -3;
  ASSERT_EQ(Write(PID_TraceLevel, 4, &level), S_OK);
  EXPECT_EQ(Probe(module).traceLevel, -3);
}

// A write to an unknown PID with bit 15 set is skipped with S_FALSE, and without that bit it is
// refused. 0x0300A103 is the trace level's PID 0x03002103 with bit 15 added, so it is unknown but
// ignorable.
TEST_F(ParameterAccessTest, UnknownPidsAreRefusedOrIgnoredByBit15) {
  const struct {
    uint32_t pid;
    HRESULT write;
  } cases[] = {
      {0x00000000u, kInvalidIndexOffset},
      {0x00000003u, kInvalidIndexOffset},
      {0x03002061u, kInvalidIndexOffset},
      {0x7FFF7FFFu, kInvalidIndexOffset},
      {0x00008000u, S_FALSE},
      {0x00008001u, S_FALSE},
      {0x0300A103u, S_FALSE},
  };
  const uint8_t data[8] = {1, 2, 3, 4, 5, 6, 7, 8};
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << std::hex << c.pid);
    const std::vector<uint8_t> before = Snapshot();
    EXPECT_EQ(Write(c.pid, 4, data), c.write);
    EXPECT_EQ(Snapshot(), before);

    uint8_t buffer[8];
    std::memset(buffer, kUntouched, sizeof(buffer));
    uint32_t length = sizeof(buffer);
    // Bit 15 makes no difference to a read: an unknown PID has no data to return, so both kinds
    // are refused and the length stays as given.
    EXPECT_EQ(Read(c.pid, length, buffer), kInvalidIndexOffset);
    EXPECT_EQ(length, sizeof(buffer));
    EXPECT_EQ(buffer[0], kUntouched);
  }
}

TEST_F(ParameterAccessTest, NonzeroGroupIsRefusedBeforeAnythingElse) {
  FillAreas();
  // One or two of each kind: named parameters, area bytes, an area bit and an unknown PID whose
  // write would otherwise be ignored.
  const uint32_t pids[] = {PID_LinkParameters, PID_TraceLevel, kInputsBytePid, kOutputsBitPid | 13,
                           0x00008001u};
  const uint8_t data[16] = {1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1};
  for (const uint32_t pid : pids) {
    for (const uint32_t group : {1u, 0x80000000u}) {
      SCOPED_TRACE(::testing::Message() << std::hex << pid << " group " << group);
      const std::vector<uint8_t> before = Snapshot();
      // Length 4 would be wrong for PID_LinkParameters and the last PID would give S_FALSE, yet in
      // both cases the group is what gets reported.
      EXPECT_EQ(Write(pid, 4, data, group), kInvalidIndexGroup);
      EXPECT_EQ(Snapshot(), before);

      // A short buffer would otherwise report the size needed.
      uint32_t length = 2;
      uint8_t buffer[2] = {kUntouched, kUntouched};
      EXPECT_EQ(Read(pid, length, buffer, group), kInvalidIndexGroup);
      EXPECT_EQ(length, 2u);
      EXPECT_EQ(buffer[0], kUntouched);
    }
  }
}

TEST_F(ParameterAccessTest, MissingBufferWithALengthIsAPointerError) {
  const uint32_t pids[] = {PID_TraceLevel, PID_LinkParameters, kInputsBytePid, kOutputsBitPid,
                           0x00008001u};
  for (const uint32_t pid : pids) {
    SCOPED_TRACE(::testing::Message() << std::hex << pid);
    // 16 is the wrong write length for PID_TraceLevel, and 0x00008001 is unknown. E_POINTER is
    // expected for them as well, so the missing buffer is noticed before PID and length are
    // judged.
    uint32_t length = 16;
    EXPECT_EQ(Read(pid, length, nullptr), E_POINTER);
    EXPECT_EQ(length, 16u);
    const std::vector<uint8_t> before = Snapshot();
    EXPECT_EQ(Write(pid, 16, nullptr), E_POINTER);
    EXPECT_EQ(Snapshot(), before);
  }
}

TEST_F(ParameterAccessTest, AreaReadsAreTrimmedToTheAreaAndWritesAreNot) {
  FillAreas();
  uint8_t buffer[32];
  std::memset(buffer, kUntouched, sizeof(buffer));
  uint32_t length = 20;
  ASSERT_EQ(Read(kInputsBytePid | 660, length, buffer), S_OK);
  // Area 0 has 669 bytes, so from offset 660 there are 9 left of the 20 asked for. The length
  // tells the caller how many bytes are valid.
  EXPECT_EQ(length, 9u);
  EXPECT_EQ(std::memcmp(buffer, Inputs() + 660, 9), 0);
  EXPECT_EQ(buffer[9], kUntouched);

  const uint8_t data[20] = {0xFE, 0xFD, 0xFC, 0xFB, 0xFA, 0xF9, 0xF8, 0xF7, 0xF6, 0xF5};
  const std::vector<uint8_t> before = Snapshot();
  // The same range as the read above, but a write that does not fit is refused whole; the 9 bytes
  // that would fit are not written either.
  EXPECT_EQ(Write(kInputsBytePid | 660, 20, data), kInvalidSize);
  EXPECT_EQ(Snapshot(), before);

  // The last byte of each area is still in reach.
  const uint8_t ahead = Inputs()[659];
  ASSERT_EQ(Write(kInputsBytePid | 660, 9, data), S_OK);
  EXPECT_EQ(std::memcmp(Inputs() + 660, data, 9), 0);
  // The byte just before the range must keep its value.
  EXPECT_EQ(Inputs()[659], ahead);
  // Offset 1303 is the last byte of the 1304 in area 1.
  ASSERT_EQ(Write(kOutputsBytePid | 1303, 1, data), S_OK);
  EXPECT_EQ(Outputs()[1303], 0xFE);
  length = 4;
  // Ends exactly at the area's end, so nothing is trimmed and the last byte read is the 0xFE just
  // written.
  ASSERT_EQ(Read(kOutputsBytePid | 1300, length, buffer), S_OK);
  EXPECT_EQ(length, 4u);
  EXPECT_EQ(buffer[3], 0xFE);
}

TEST_F(ParameterAccessTest, AreaRequestsOutsideTheAreasAreRefused) {
  FillAreas();
  // An offset at or behind the end gives kInvalidData, an unknown area or a length of 0 gives
  // kInvalidParameter. Bit access follows the same limits: bit 669 * 8 = 5352 lies in byte 669,
  // the first one behind area 0.
  const struct {
    const char* name;
    uint32_t pid;
    uint32_t length;
    HRESULT expected;
  } cases[] = {
      {"offset at the end of area 0", kInputsBytePid | 669, 1, kInvalidData},
      {"offset at the end of area 1", kOutputsBytePid | 1304, 4, kInvalidData},
      {"far offset", kOutputsBytePid | 0xFFFFFF, 1, kInvalidData},
      {"first bit behind area 0", 0xC0000000u | (669 * 8), 1, kInvalidData},
      {"area 2", 0x82000000u, 1, kInvalidParameter},
      {"area 63, bit access", 0xFF000000u, 1, kInvalidParameter},
      {"no length", kInputsBytePid, 0, kInvalidParameter},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    uint8_t buffer[8];
    std::memset(buffer, kUntouched, sizeof(buffer));
    // A copy, since the read takes the length by reference and the write below needs the original
    // value.
    uint32_t length = c.length;
    EXPECT_EQ(Read(c.pid, length, buffer), c.expected);
    EXPECT_EQ(length, c.length);
    EXPECT_EQ(buffer[0], kUntouched);

    const std::vector<uint8_t> before = Snapshot();
    EXPECT_EQ(Write(c.pid, c.length, buffer), c.expected);
    EXPECT_EQ(Snapshot(), before);
  }
}

TEST_F(ParameterAccessTest, BitAccessTouchesOnlyTheAddressedBit) {
  // Set bytes on both sides would show a write that reaches past byte 1.
  Outputs()[0] = 0xFF;
  Outputs()[1] = 0x5A;  // bit 5 clear, its neighbours mixed
  Outputs()[2] = 0xFF;
  // Bit 13 is bit 5 of byte 1, with mask 0x20.
  const uint32_t bit13 = kOutputsBitPid | 13;

  // Any nonzero byte sets the bit, even one whose bit 0 is clear.
  const uint8_t set = 0xFE;
  ASSERT_EQ(Write(bit13, 1, &set), S_OK);
  EXPECT_EQ(Outputs()[0], 0xFF);
  // 0x5A with 0x20 added is 0x7A; the other seven bits are as before.
  EXPECT_EQ(Outputs()[1], 0x7A);
  EXPECT_EQ(Outputs()[2], 0xFF);

  uint8_t buffer[4] = {kUntouched, kUntouched, kUntouched, kUntouched};
  uint32_t length = 1;
  ASSERT_EQ(Read(bit13, length, buffer), S_OK);
  EXPECT_EQ(length, 1u);
  // A bit is read as 0 or 1 and not as its mask 0x20.
  EXPECT_EQ(buffer[0], 1);
  EXPECT_EQ(buffer[1], kUntouched);

  const uint8_t clear = 0x00;
  ASSERT_EQ(Write(bit13, 1, &clear), S_OK);
  // Clearing brings back the exact starting value, mixed neighbours included.
  EXPECT_EQ(Outputs()[1], 0x5A);
  // A wider read still yields one byte; the length is what the area has room for.
  length = 4;
  ASSERT_EQ(Read(bit13, length, buffer), S_OK);
  EXPECT_EQ(length, 4u);
  EXPECT_EQ(buffer[0], 0);
  EXPECT_EQ(buffer[1], kUntouched);
  // A neighbour that is set reads as set.
  length = 1;
  // Bit 14 is bit 6 of byte 1, which is set in 0x5A.
  ASSERT_EQ(Read(kOutputsBitPid | 14, length, buffer), S_OK);
  EXPECT_EQ(buffer[0], 1);

  // The last bit of area 0.
  const uint32_t lastBit = 0xC0000000u | (669 * 8 - 1);
  // 669 * 8 - 1 = 5351 = 668 * 8 + 7, so the write sets bit 7 of the last input byte.
  ASSERT_EQ(Write(lastBit, 1, &set), S_OK);
  EXPECT_EQ(Inputs()[668], 0x80);
}

// A call with length 0 and no out pointer asks for the size from the offset to the end, for
// example 1304 - 1000 = 304. Otherwise the range is resolved to a pointer, and bit 0 of the flags
// allows the length to be trimmed to what the area has left.
TEST_F(ParameterAccessTest, AreaPointerResolvesRangesAndSizes) {
  // Far above any offset inside the two areas, so it cannot be mistaken for an expected one.
  constexpr uint32_t kNoPointer = 0xFFFFFFFFu;
  // In the wrapping rows a 32-bit sum would look harmless: 10 + 0xFFFFFFFF gives 9. The end must
  // therefore be checked without such a sum, by comparing the length with the 669 - 10 = 659 bytes
  // left. A size query may start right at the end, where 0 bytes remain, but a range may not.
  const struct {
    const char* name;
    uint32_t area;
    uint32_t offset;
    uint32_t length;
    bool withOut;
    uint32_t flags;
    HRESULT expected;
    uint32_t lengthAfter;
    uint32_t pointerOffset;  // from the area's start; kNoPointer when none is handed out
  } cases[] = {
      {"size of area 0", 0, 0, 0, false, 0, S_OK, 669, kNoPointer},
      {"size of area 1", 1, 0, 0, false, 0, S_OK, 1304, kNoPointer},
      {"size behind the last byte", 0, 669, 0, false, 0, S_OK, 0, kNoPointer},
      {"size past the end", 0, 670, 0, false, 0, kInvalidParameter, 0, kNoPointer},
      {"size of area 1 at 1000", 1, 1000, 0, false, 0, S_OK, 304, kNoPointer},
      {"size query with a pointer", 0, 0, 0, true, 0, kInvalidParameter, 0, kNoPointer},
      {"size of area 2", 2, 0, 0, false, 0, kInvalidParameter, 0, kNoPointer},
      {"range in area 2", 2, 0, 4, true, 1, kInvalidParameter, 4, kNoPointer},
      {"whole area 0", 0, 0, 669, true, 0, S_OK, 669, 0},
      {"one byte more than area 0", 0, 0, 670, true, 0, kInvalidSize, 670, kNoPointer},
      {"last byte of area 1", 1, 1303, 1, true, 0, S_OK, 1, 1303},
      {"offset at the end", 0, 669, 1, true, 1, kInvalidData, 1, kNoPointer},
      {"past the end", 0, 660, 20, true, 0, kInvalidSize, 20, kNoPointer},
      {"past the end, trimmed", 0, 660, 20, true, 1, S_OK, 9, 660},
      {"past the end, other flags", 0, 660, 20, true, 2, kInvalidSize, 20, kNoPointer},
      {"wrapping length", 0, 10, 0xFFFFFFFFu, true, 0, kInvalidSize, 0xFFFFFFFFu, kNoPointer},
      {"wrapping length, trimmed", 0, 10, 0xFFFFFFFFu, true, 1, S_OK, 659, 10},
      {"wrapping offset", 1, 0xFFFFFFFFu, 2, true, 1, kInvalidData, 2, kNoPointer},
      {"range without a pointer", 1, 4, 4, false, 0, E_POINTER, 4, kNoPointer},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Rows for area 2 also get the outputs here, which has no effect, since none of them expects a
    // pointer.
    uint8_t* base = c.area == 0 ? Inputs() : Outputs();
    uint32_t length = c.length;
    void* pointer = nullptr;
    EXPECT_EQ(
        primary->AreaPointer(c.area, c.offset, &length, c.withOut ? &pointer : nullptr, c.flags),
        c.expected);
    // Compared after failures too: a refused range leaves the caller's length as it was.
    EXPECT_EQ(length, c.lengthAfter);
    if (c.pointerOffset != kNoPointer) {
      EXPECT_EQ(pointer, base + c.pointerOffset);
    }
  }
  void* pointer = nullptr;
  // The length is required both for a range and for a size query, so a null one is an error with
  // or without an out pointer.
  EXPECT_EQ(primary->AreaPointer(0, 0, nullptr, &pointer, 0), E_POINTER);
  EXPECT_EQ(primary->AreaPointer(1, 0, nullptr, nullptr, 0), E_POINTER);
}

// An area PID is split into area and offset and then treated like AreaPointer without the trim
// flag: 20 bytes from offset 660 are refused. Named parameters are refused as well, although they
// can be read, so no pointer to them leaves the module this way.
TEST_F(ParameterAccessTest, ParameterPointerResolvesAreaPidsWithoutTrimming) {
  IParameterWatch* watch = Watch();
  const struct {
    const char* name;
    uint32_t pid;
    uint32_t length;
    bool withOut;
    HRESULT expected;
    uint32_t lengthAfter;
    // The addresses belong to the module of this test, so the table is built inside the test after
    // SetUp has run.
    const uint8_t* pointer;  // null when none is handed out
  } cases[] = {
      {"bytes of area 1", kOutputsBytePid | 16, 8, true, S_OK, 8, Outputs() + 16},
      {"bit 13 points at its byte", kOutputsBitPid | 13, 1, true, S_OK, 1, Outputs() + 1},
      {"bit 7 of area 0", 0xC0000007u, 1, true, S_OK, 1, Inputs()},
      {"size query", kInputsBytePid | 600, 0, false, S_OK, 69, nullptr},
      {"past the end", kInputsBytePid | 660, 20, true, kInvalidSize, 20, nullptr},
      {"area 2", 0x82000000u, 1, true, kInvalidParameter, 1, nullptr},
      {"named PID", PID_LinkParameters, 16, true, kInvalidIndexOffset, 16, nullptr},
      {"unknown PID", 0x00008001u, 4, true, kInvalidIndexOffset, 4, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Both interfaces reach the same operation.
    for (const bool throughWatch : {false, true}) {
      SCOPED_TRACE(throughWatch ? "IParameterWatch" : "IModuleObject");
      // Set again for each interface, because a size query overwrites it: at offset 600 of area 0
      // the answer is 669 - 600 = 69.
      uint32_t length = c.length;
      void* pointer = nullptr;
      void** out = c.withOut ? &pointer : nullptr;
      const HRESULT hr = throughWatch ? watch->ParameterPointer(c.pid, &length, out)
                                      : primary->ParameterPointer(c.pid, &length, out);
      EXPECT_EQ(hr, c.expected);
      EXPECT_EQ(length, c.lengthAfter);
      if (c.pointer != nullptr) {
        EXPECT_EQ(pointer, c.pointer);
      }
    }
  }
}

TEST_F(ParameterAccessTest, CheckParameterRangeAnswersWithoutHandingOutAPointer) {
  // The size is passed by value, so nothing can be trimmed or reported back: 1304 bytes from
  // offset 1 would end one byte too far and are refused. A size of 0 is an error here and not a
  // size query as in ParameterPointer.
  const struct {
    const char* name;
    uint32_t pid;
    uint32_t size;
    HRESULT expected;
  } cases[] = {
      {"whole area 0", kInputsBytePid, 669, S_OK},
      {"whole area 1", kOutputsBytePid, 1304, S_OK},
      {"one byte too many", kOutputsBytePid | 1, 1304, kInvalidSize},
      {"a bit", kOutputsBitPid | 13, 1, S_OK},
      {"offset at the end", kInputsBytePid | 669, 1, kInvalidData},
      {"size 0", kInputsBytePid, 0, kInvalidParameter},
      {"area 2", 0x82000000u, 4, kInvalidParameter},
      {"named PID", PID_TraceLevel, 4, kInvalidIndexOffset},
  };
  IParameterWatch* watch = Watch();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(watch->CheckParameterRange(c.pid, c.size), c.expected);
  }
}

TEST_F(ParameterAccessTest, WatchReadAndWriteForwardWithGroupZero) {
  IParameterWatch* watch = Watch();
  const uint32_t oid = 0x03010020;
  ASSERT_EQ(watch->WatchWrite(PID_CallerOid, 4, &oid), S_OK);
  EXPECT_EQ(Probe(module).callerObjectId, oid);
  // The answers are those of SetObjPara: a wrong length, a missing buffer and an ignorable PID are
  // told apart in the same way.
  EXPECT_EQ(watch->WatchWrite(PID_CallerOid, 2, &oid), kInvalidSize);
  EXPECT_EQ(watch->WatchWrite(PID_CallerOid, 4, nullptr), E_POINTER);
  EXPECT_EQ(watch->WatchWrite(0x00008001u, 4, &oid), S_FALSE);

  uint32_t value = 0;
  uint32_t length = 8;
  ASSERT_EQ(watch->WatchRead(PID_CallerOid, &length, &value), S_OK);
  // 8 was offered, but the parameter is 4 bytes wide, so 4 bytes are copied and reported.
  EXPECT_EQ(length, 4u);
  EXPECT_EQ(value, oid);
  // The length is read and written through the caller's pointer.
  length = 2;
  EXPECT_EQ(watch->WatchRead(PID_CallerOid, &length, &value), kInvalidSize);
  // The refused read replaced the 2 with the size needed.
  EXPECT_EQ(length, 4u);
  EXPECT_EQ(watch->WatchRead(PID_CallerOid, nullptr, &value), E_POINTER);
  length = 4;
  EXPECT_EQ(watch->WatchRead(PID_CallerOid, &length, nullptr), E_POINTER);

  // This member is the last byte of the inputs, at offset 668. A watch read of 8 bytes from there
  // is trimmed to 1.
  Probe(module).moduleInputs.statusValue = 0x42;
  uint8_t byte = 0;
  length = 8;
  ASSERT_EQ(watch->WatchRead(kInputsBytePid | 668, &length, &byte), S_OK);
  EXPECT_EQ(length, 1u);
  EXPECT_EQ(byte, 0x42);
}

// Builds an InitParameterList as the host lays it out.
class InitList {
 public:
  // Reserves the 12-byte list header. Its count is filled in by List(), once the number of entries
  // is known.
  InitList() { bytes.Fill(12, 0); }

  // Appends group, PID and length, then the data padded to 4 bytes. The length field keeps the
  // unpadded size, so the reader has to round up itself. Length 5 gets 3 bytes of padding; for
  // length 8 the outer % 4 turns 4 into 0.
  InitList& Entry(uint32_t pid, const void* data, uint32_t length, uint32_t group = 0,
                  uint8_t padding = 0) {
    bytes.U32(group).U32(pid).U32(length).Raw(data, length);
    bytes.Fill((4 - length % 4) % 4, padding);
    ++count;
    return *this;
  }
  // Taking the address of the parameter is fine, because Entry copies the bytes before it returns.
  InitList& Word(uint32_t pid, uint32_t value, uint32_t group = 0) {
    return Entry(pid, &value, 4, group);
  }

  // Writes the count at offsets 4 and 5, low byte first, so 20 entries become 14 00. The pointer
  // refers to the builder's own buffer: adding another entry can move the buffer, so the list has
  // to be complete first.
  const InitParameterList* List() {
    bytes.bytes[4] = static_cast<uint8_t>(count);
    bytes.bytes[5] = static_cast<uint8_t>(count >> 8);
    return reinterpret_cast<const InitParameterList*>(bytes.Data());
  }
  const uint8_t* Data() const { return bytes.Data(); }

  // Open to the tests, which overwrite header bytes directly.
  ByteWriter bytes;
  uint16_t count = 0;
};

class InitParameterListTest : public ParameterAccessTest {
 protected:
  // The name and object ID set here reappear in the log lines that the tests compare word for
  // word.
  void SetUp() override {
    ParameterAccessTest::SetUp();
    ASSERT_EQ(primary->AssignObjectName("Axis Link"), S_OK);
    ASSERT_EQ(primary->AssignObjectId(0x01010020), S_OK);
  }

  // Without a server the list is applied in the same way, but a failure is not logged.
  HRESULT Apply(InitList& list, IObjectServer* to = nullptr) {
    return ApplyInitParameterList(*primary, to, list.List());
  }

  FakeObjectServer server;
};

TEST_F(InitParameterListTest, StopsAtTheFirstFailingEntryAndLogsIt) {
  InitList list;
  list.Word(PID_TraceLevel, 3).Word(PID_CallerOid, 0x03010020);
  // The wrong length has to stop this entry before anything is copied; otherwise the trace level
  // would become 9.
  const uint8_t eight[8] = {9, 0, 0, 0, 0, 0, 0, 0};
  list.Entry(PID_TraceLevel, eight, 8).Word(PID_UdpProtOid, 7);

  // The third entry failed with 0x98110705, and its position 3 goes into bits 12 to 15, which
  // gives 0x98113705. The log line further down shows the code without the position.
  EXPECT_EQ(Apply(list, &server), ToResult(0x98113705u));
  // Entries ahead of the failing one stay applied and are not rolled back, while the one behind it
  // is not reached.
  EXPECT_EQ(Probe(module).traceLevel, 3);
  EXPECT_EQ(Probe(module).callerObjectId, 0x03010020u);
  EXPECT_EQ(Probe(module).udpProtObjectId, 0u);

  ASSERT_EQ(server.Lines().size(), 1u);
  EXPECT_EQ(server.Lines()[0].flags, kLogClassParameterFailure);
  EXPECT_EQ(server.Lines()[0].entryPoint, FakeObjectServer::LogEntryPoint::kFormatted);
  EXPECT_EQ(server.Lines()[0].text,
            "SetObjPara failed ('Axis Link' OID 0x01010020) hr = 0x98110705, "
            "PID = 0x03002103, LEN = 8");
}

TEST_F(InitParameterListTest, FailingEntryPositionGoesIntoBits12To15UpTo15) {
  // The position counts from 1: with 14 entries ahead, the failing one is the 15th and gives 0xF.
  // The 16th no longer fits four bits, so its code is returned unchanged rather than with a
  // wrapped position.
  const struct {
    const char* name;
    uint32_t before;  // valid entries ahead of the failing one
    uint32_t pid;
    uint32_t length;
    uint32_t group;
    uint32_t logged;
    uint32_t returned;
  } cases[] = {
      {"group of the first entry", 0, PID_TraceLevel, 4, 1, 0x98110702u, 0x98111702u},
      {"unknown PID second", 1, 0x00000003u, 4, 0, 0x98110703u, 0x98112703u},
      {"area 2 third", 2, 0x82000000u, 4, 0, 0x9811070Bu, 0x9811370Bu},
      {"size of the 15th", 14, PID_CallerOid, 2, 0, 0x98110705u, 0x9811F705u},
      {"size of the 16th", 15, PID_CallerOid, 2, 0, 0x98110705u, 0x98110705u},
      {"offset of the 20th", 19, kInputsBytePid | 669, 4, 0, 0x98110706u, 0x98110706u},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // One module and one server serve all rows, so the values and log lines of the previous row
    // are cleared first.
    Probe(module).traceLevel = 0;
    Probe(module).udpProtObjectId = 0;
    server.Clear();
    InitList list;
    // Entry i writes i + 1, so the trace level ends up equal to the number of entries applied, or
    // stays 0 if there were none.
    for (uint32_t i = 0; i < c.before; ++i) list.Word(PID_TraceLevel, i + 1);
    const uint32_t data = 0;
    list.Entry(c.pid, &data, c.length, c.group).Word(PID_UdpProtOid, 7);

    EXPECT_EQ(Apply(list, &server), ToResult(c.returned));
    EXPECT_EQ(Probe(module).traceLevel, static_cast<int32_t>(c.before));
    // The entry behind the failing one would have stored 7.
    EXPECT_EQ(Probe(module).udpProtObjectId, 0u);
    ASSERT_EQ(server.Texts().size(), 1u);
    char expected[128];
    std::snprintf(expected, sizeof(expected),
                  "SetObjPara failed ('Axis Link' OID 0x01010020) hr = 0x%08X, PID = 0x%08X, "
                  "LEN = %u",
                  c.logged, c.pid, c.length);
    EXPECT_EQ(server.Texts()[0], expected);
  }
}

TEST_F(InitParameterListTest, EntryDataIsPaddedToAMultipleOfFour) {
  // These lengths cover all four remainders, so padding of 0, 1, 2 and 3 bytes occurs.
  for (const uint32_t length : {1u, 2u, 3u, 4u, 5u, 7u, 8u, 9u}) {
    SCOPED_TRACE(length);
    // The longest write ends at offset 2 + 9 = 11. With the first 16 bytes cleared, the byte
    // behind the data must still be 0, which shows that no 0xFF padding was copied along.
    std::memset(Outputs(), 0, 16);
    Probe(module).traceLevel = 0;
    const uint8_t data[9] = {0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77, 0x88, 0x99};
    InitList list;
    // Padding of 0xFF would read as a nonzero group if an entry were misplaced.
    list.Entry(kOutputsBytePid | 2, data, length, 0, 0xFF).Word(PID_TraceLevel, 5);
    ASSERT_EQ(Apply(list, &server), S_OK);
    EXPECT_EQ(std::memcmp(Outputs() + 2, data, length), 0);
    EXPECT_EQ(Outputs()[2 + length], 0);
    // The following entry was found at the right place, so the padding was skipped correctly.
    EXPECT_EQ(Probe(module).traceLevel, 5);
  }

  // An ignored PID with odd data is stepped over in the same way.
  const uint8_t five[5] = {1, 2, 3, 4, 5};
  InitList list;
  list.Entry(0x00008001u, five, 5, 0, 0xFF).Word(PID_TraceLevel, 6);
  ASSERT_EQ(Apply(list, &server), S_OK);
  EXPECT_EQ(Probe(module).traceLevel, 6);
  // An ignored PID answers S_FALSE, which neither stops the list nor leaves a log line.
  EXPECT_TRUE(server.Lines().empty());
}

TEST_F(InitParameterListTest, WithoutAServerFailsTheSameButLogsNothing) {
  InitList list;
  // The second entry carries group 4. Its error 0x98110702 gets position 2 and comes back as
  // 0x98112702.
  list.Word(PID_TraceLevel, 2).Word(PID_TraceLevel, 3, 4);
  EXPECT_EQ(Apply(list, nullptr), ToResult(0x98112702u));
  EXPECT_EQ(Probe(module).traceLevel, 2);
}

TEST_F(InitParameterListTest, EmptyAndMissingListsApplyNothing) {
  InitList empty;
  // A list with a count of 0 and a null list are both a success without any log line.
  EXPECT_EQ(Apply(empty, &server), S_OK);
  EXPECT_EQ(ApplyInitParameterList(*primary, &server, nullptr), S_OK);
  EXPECT_TRUE(server.Lines().empty());
}

// A target that answers SetObjPara from a script and records every call; nothing else of it is
// used.
class ScriptedTarget final : public IModuleObject {
 public:
  // The data pointer is kept as it came, without a copy, so it is valid only as long as the list
  // it points into.
  struct Call {
    uint32_t pid;
    uint32_t length;
    const void* data;
    uint32_t group;
  };

  // The tests keep the target on the stack. The constant counts mean that no Release ends its
  // life.
  uint32_t AddRef() override { return 1; }
  HRESULT QueryInterface(const InterfaceId&, void**) override { return E_FAIL; }
  uint32_t Release() override { return 1; }
  HRESULT ReadClassId(ClassId*) override { return E_FAIL; }
  HRESULT ReadObjectId(uint32_t*) override { return E_FAIL; }
  HRESULT ReadObjectName(char*, uint32_t) override { return E_FAIL; }
  HRESULT AssignObjectId(uint32_t) override { return E_FAIL; }
  HRESULT AssignObjectName(const char*) override { return E_FAIL; }
  HRESULT ChangeObjState(ObjectState, IObjectServer*, const InitParameterList*) override {
    return E_FAIL;
  }
  HRESULT ReadObjState(ObjectState*) override { return E_FAIL; }
  HRESULT ReadObjPara(uint32_t, uint32_t&, void*&, uint32_t) override { return E_FAIL; }
  HRESULT SetObjPara(uint32_t pid, uint32_t length, const void* data, uint32_t group) override {
    // The call is recorded first, so the number of calls so far, less one, is the index of its
    // scripted result. Once the script has run out, further calls succeed.
    calls.push_back({pid, length, data, group});
    return calls.size() <= results.size() ? results[calls.size() - 1] : S_OK;
  }
  HRESULT ReadParentObjId(uint32_t*) override { return E_FAIL; }
  HRESULT AssignParentObjId(uint32_t) override { return E_FAIL; }
  ClassId ClassIdValue() override { return {}; }
  // This ID and the name below are what the log line for a failing entry shows.
  uint32_t ObjectIdValue() override { return 0x0101002A; }
  const char* ObjectNameValue() override { return "Scripted"; }
  HRESULT RequestOpRelease() override { return E_FAIL; }
  HRESULT TryHoldOp() override { return E_FAIL; }
  HRESULT ReleaseOpHold() override { return E_FAIL; }
  HRESULT HoldOp() override { return E_FAIL; }
  HRESULT ParameterPointer(uint32_t, uint32_t*, void**) override { return E_FAIL; }
  HRESULT AreaPointer(uint32_t, uint32_t, uint32_t*, void**, uint32_t) override { return E_FAIL; }
  void Destroy(bool) override {}

  std::vector<HRESULT> results;
  std::vector<Call> calls;
};

TEST(InitParameterListEntriesTest, EachEntryIsPassedAsTheHostWroteIt) {
  const uint8_t five[5] = {1, 2, 3, 4, 5};
  InitList list;
  list.Entry(0x81000010u, five, 5, 7).Entry(PID_TraceLevel, five, 0).Word(PID_CallerOid, 9, 2);
  // Only the count at offset 4 is read: the rest of the header, and the byte after the count,
  // must not widen or replace it.
  list.bytes.bytes[0] = 0xFF;
  // Read as a 32-bit value, the count would now be 0x00010003 instead of 3. These bytes survive
  // List(), which writes only offsets 4 and 5.
  list.bytes.bytes[6] = 0x01;
  list.bytes.bytes[11] = 0xFF;
  ScriptedTarget target;
  // The target accepts everything, so nonzero groups and a length of 0 get through: judging an
  // entry is up to SetObjPara and not to the list walk.
  ASSERT_EQ(ApplyInitParameterList(target, nullptr, list.List()), S_OK);

  ASSERT_EQ(target.calls.size(), 3u);
  // The offsets follow from the layout: 12 bytes of list header and 12 of entry header put the
  // first data at 24. Five bytes plus 3 of padding end at 32, so the empty second entry's data is
  // at 44 and the third's at 44 + 12 = 56.
  const struct {
    uint32_t pid;
    uint32_t length;
    size_t dataOffset;
    uint32_t group;
  } expected[] = {
      {0x81000010u, 5, 24, 7},
      {PID_TraceLevel, 0, 44, 0},
      {PID_CallerOid, 4, 56, 2},
  };
  for (size_t i = 0; i < 3; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(target.calls[i].pid, expected[i].pid);
    EXPECT_EQ(target.calls[i].length, expected[i].length);
    // Comparing addresses shows that the target gets a pointer into the list itself.
    EXPECT_EQ(target.calls[i].data, list.Data() + expected[i].dataOffset);
    EXPECT_EQ(target.calls[i].group, expected[i].group);
  }
}

TEST(InitParameterListEntriesTest, OnlyFreeDeviceMessagingCodesGetThePosition) {
  // The position is added only if the upper half is 0x9811 and bits 12 to 15 are still 0.
  // 0x98114705 already carries a 4 there and 0x98120705 has another facility, so both come back
  // unchanged, as do the general errors.
  const struct {
    const char* name;
    HRESULT failure;
    HRESULT returned;
  } cases[] = {
      {"free device-messaging code", kAccessDenied, ToResult(0x98112704u)},
      {"E_OUTOFMEMORY", E_OUTOFMEMORY, E_OUTOFMEMORY},
      {"E_POINTER", E_POINTER, E_POINTER},
      {"device-messaging code already carrying a position", ToResult(0x98114705u),
       ToResult(0x98114705u)},
      {"other facility", ToResult(0x98120705u), ToResult(0x98120705u)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    InitList list;
    list.Word(PID_TraceLevel, 1).Word(PID_TraceLevel, 2).Word(PID_TraceLevel, 3);
    ScriptedTarget target;
    // A success other than S_OK does not stop the list.
    target.results = {S_FALSE, c.failure};
    FakeObjectServer server;
    EXPECT_EQ(ApplyInitParameterList(target, &server, list.List()), c.returned);
    // The second call fails, so the third entry is not passed on.
    EXPECT_EQ(target.calls.size(), 2u);
    ASSERT_EQ(server.Texts().size(), 1u);
    char expected[128];
    // The log shows the target's own code in each row, also where the returned one carries the
    // position.
    std::snprintf(expected, sizeof(expected),
                  "SetObjPara failed ('Scripted' OID 0x0101002A) hr = 0x%08X, PID = 0x03002103, "
                  "LEN = 4",
                  static_cast<uint32_t>(c.failure));
    EXPECT_EQ(server.Texts()[0], expected);
  }
}

}  // namespace
}  // namespace velmorant
