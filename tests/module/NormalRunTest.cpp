#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "driver/VelmorantInterfaceClassFactory.h"
#include "driver/VelmorantInterfaceDriver.h"
#include "hosting/ObjectIds.h"
#include "module/ParameterIds.h"
#include "module/VelmorantInterfaceModule.h"
#include "tests/support/ByteWriter.h"
#include "tests/support/FakeCycleTask.h"
#include "tests/support/FakeCyclicCaller.h"
#include "tests/support/FakeMemory.h"
#include "tests/support/FakeObjectServer.h"
#include "tests/support/FakeUdpProt.h"
#include "tests/support/ModuleProbe.h"

namespace velmorant {
namespace {

using testing::ByteWriter;
using testing::FakeMemory;

constexpr uint16_t kPort = 48898;
constexpr Ipv4Address kMessageAddress = MakeIpv4Address(127, 0, 0, 1);
constexpr uint16_t kMessagePort = 6001;
constexpr Ipv4Address kStatusAddress = MakeIpv4Address(127, 0, 0, 2);
constexpr uint16_t kStatusPort = 6002;

// An initial parameter list as the host builds it: a 12-byte header with the entry count at
// offset 4, then group, PID, length and the data padded to 4 bytes.
class ParameterList {
 public:
  ParameterList& Add(uint32_t pid, const ByteWriter& data) {
    entries.U32(0).U32(pid).U32(data.Length()).Raw(data.Data(), data.Size());
    entries.Fill((4 - data.Size() % 4) % 4, 0);
    ++count;
    return *this;
  }
  ParameterList& AddU32(uint32_t pid, uint32_t value) { return Add(pid, ByteWriter().U32(value)); }

  const InitParameterList* Get() {
    bytes = ByteWriter().U32(0).U16(count).U16(0).U32(0);
    bytes.Raw(entries.Data(), entries.Size());
    return reinterpret_cast<const InitParameterList*>(bytes.Data());
  }

 private:
  ByteWriter entries;
  ByteWriter bytes;
  uint16_t count = 0;
};

// The whole life of one module as a host drives it: created by the class factory, configured,
// brought to OP, streamed to, read, taken down and released, with nothing left behind.
TEST(NormalRunTest, FromCreationToLastRelease) {
  FakeMemory::Reset();
  ModuleProbe::StartSeeded() = false;
  testing::FakeObjectServer server;
  testing::FakeUdpProt udp;
  testing::FakeCyclicCaller caller;
  testing::FakeCycleTask task;
  server.AddObject(hosting::kFirstUdpProtObjectId, &udp);
  server.AddObject(hosting::kTaskObjectId, &caller);

  CVelmorantInterfaceDriver driver;
  ASSERT_EQ(driver.Start(), S_OK);
  IClassFactory* factory = driver.ClassFactory();
  ASSERT_NE(factory, nullptr);

  // Creation and identity.
  ClassId classId = {};
  ASSERT_EQ(factory->ClassMapQuery(kClassMapEnumerate, 0, &classId, nullptr, nullptr, nullptr),
            S_OK);
  void* raw = nullptr;
  ASSERT_EQ(factory->ClassMapQuery(kClassMapCreate, 0, &classId, &kIidModuleObject, &raw, nullptr),
            S_OK);
  IModuleObject* module = static_cast<IModuleObject*>(raw);
  ASSERT_EQ(module->AssignObjectId(hosting::kFirstModuleObjectId), S_OK);
  ASSERT_EQ(module->AssignObjectName("Axis group 1"), S_OK);
  ASSERT_EQ(module->AssignParentObjId(0x01010001), S_OK);

  // Configuration by the initial parameter list of INIT to PREOP.
  ByteWriter link;
  link.U16(kPort).U32(kMessageAddress).U16(kMessagePort).U32(kStatusAddress).U16(kStatusPort);
  link.I16(100);
  ParameterList list;
  list.Add(PID_LinkParameters, link)
      .AddU32(PID_UdpProtOid, hosting::kFirstUdpProtObjectId)
      .AddU32(PID_CallerOid, hosting::kTaskObjectId)
      .AddU32(PID_TraceLevel, 0);
  ASSERT_EQ(module->ChangeObjState(kStatePreop, &server, list.Get()), S_OK);
  ASSERT_EQ(module->ChangeObjState(kStateSafeop, &server, nullptr), S_OK);
  ASSERT_EQ(module->ChangeObjState(kStateOp, &server, nullptr), S_OK);
  ASSERT_TRUE(udp.Receiver(kPort) != nullptr);
  ASSERT_EQ(caller.Attached(), 1u);

  // The process image, mapped as the host's I/O mapping would.
  IImageAccess* image = nullptr;
  ASSERT_EQ(QueryInterfaceAs(*module, kIidImageAccess, image), S_OK);
  void* inputsArea = nullptr;
  void* outputsArea = nullptr;
  ASSERT_EQ(image->MapImage(669, 0, 0, &inputsArea), S_OK);
  ASSERT_EQ(image->MapImage(1304, 0, 1, &outputsArea), S_OK);
  auto* inputs = static_cast<uint8_t*>(inputsArea);
  const auto* outputs = static_cast<const uint8_t*>(outputsArea);
  inputs[0] = 1;    // pass-through: the outputs show the host's targets
  inputs[668] = 3;  // status value

  // Limits, and four frames of 50 binary32 targets, through the UDP service.
  ByteWriter limits;
  limits.Tag("!CP_PAR#").Fill(64, 0);
  for (int axis = 0; axis < kAxisCount; ++axis) {
    limits.F64(10).F64(100).F64(1).F64(10).F64(100).F64(1).F64(-100).F64(100).F64(0);
  }
  udp.QueueDatagram(kPort, limits.bytes);
  ByteWriter data;
  data.Tag("!CP_DAT#").I32(1).U16(0).U8(0).U8(4).U8(kAxisCount).U8(1);
  for (int frame = 0; frame < 4; ++frame) {
    data.U32(0);
    for (int axis = 0; axis < kAxisCount; ++axis) data.F32(0.25f * (frame + 1) + axis);
  }
  udp.QueueDatagram(kPort, data.bytes);

  ASSERT_EQ(caller.RunAttached(&task), S_OK);  // polls: both datagrams arrive
  task.Advance(10000);
  ASSERT_EQ(caller.RunAttached(&task), S_OK);  // picks the first frame
  for (int cycle = 0; cycle < 3; ++cycle) {
    task.Advance(10000);
    ASSERT_EQ(caller.RunAttached(&task), S_OK);
  }

  // Frames 1 to 3 applied; the outputs read through the mapped area.
  auto outputDouble = [outputs](size_t offset) {
    double value;
    std::memcpy(&value, outputs + offset, 8);
    return value;
  };
  int32_t currentSequence;
  std::memcpy(&currentSequence, outputs, 4);
  EXPECT_EQ(currentSequence, 3);
  EXPECT_EQ(outputDouble(40 + 8 * 7), 0.75 + 7);        // positions[7]
  EXPECT_NEAR(outputDouble(840 + 8 * 7), 250.0, 1e-9);  // velocities[7]: 0.25 per 1 ms

  // A text message, then the status byte already went out on its change.
  std::memcpy(inputs + 11, "ready", 6);
  inputs[267] = 1;
  task.Advance(10000);
  ASSERT_EQ(caller.RunAttached(&task), S_OK);
  ASSERT_GE(udp.Sent().size(), 2u);
  const auto& status = udp.Sent().front();
  EXPECT_EQ(status.remoteAddress, kStatusAddress);
  EXPECT_EQ(status.remotePort, kStatusPort);
  EXPECT_EQ(status.localPort, kPort);
  EXPECT_EQ(status.payload, std::vector<uint8_t>{3});
  const auto& message = udp.Sent().back();
  EXPECT_EQ(message.remoteAddress, kMessageAddress);
  EXPECT_EQ(message.remotePort, kMessagePort);
  EXPECT_EQ(message.localPort, kPort);
  EXPECT_EQ(message.payload, (std::vector<uint8_t>{'r', 'e', 'a', 'd', 'y'}));
  EXPECT_EQ(inputs[267], 0);
  uint16_t messagesSent;
  std::memcpy(&messagesSent, outputs + 36, 2);
  EXPECT_EQ(messagesSent, 1);

  // Down again: the image holds keep OP until they are given back.
  EXPECT_EQ(module->ChangeObjState(kStateSafeop, nullptr, nullptr), S_FALSE);
  ObjectState state = 0;
  module->ReadObjState(&state);
  EXPECT_EQ(state, kStateOp);
  EXPECT_EQ(image->UnmapImage(), S_OK);
  EXPECT_EQ(image->UnmapImage(), S_OK);
  module->ReadObjState(&state);
  EXPECT_EQ(state, kStateSafeop);
  EXPECT_EQ(module->ChangeObjState(kStateInit, nullptr, nullptr), S_OK);
  image->Release();

  EXPECT_EQ(module->Release(), 0u);
  EXPECT_EQ(server.References(), 0);
  EXPECT_EQ(udp.References(), 0);
  EXPECT_EQ(caller.References(), 0);
  EXPECT_TRUE(server.Registered().empty());
  EXPECT_EQ(udp.Receiver(kPort), nullptr);
  EXPECT_EQ(caller.Attached(), 0u);
  driver.Stop();
  EXPECT_EQ(FakeMemory::Outstanding(), 0);
}

}  // namespace
}  // namespace velmorant
