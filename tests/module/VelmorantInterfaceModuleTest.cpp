/*
 * Exercises the module object through its interfaces: reference counting, identity, name handling,
 * start values, and creation and destruction when memory or a lock is refused. The fixture tests
 * start with a module that holds one reference, reached through primary for calls and through
 * Probe for its fields. The creation tests make their own object after resetting the fake memory.
 * The fakes count what is handed out and given back, so a leak shows up as a wrong number at the
 * end.
 */
#include "module/VelmorantInterfaceModule.h"

#include "host/Memory.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <string>

#include "tests/support/FakeCyclicCaller.h"
#include "tests/support/FakeHostLock.h"
#include "tests/support/FakeMemory.h"
#include "tests/support/FakeObjectServer.h"
#include "tests/support/FakeUdpProt.h"
#include "tests/support/ModuleHarness.h"
#include "tests/support/ModuleInterfaceTable.h"
#include "tests/support/ModuleProbe.h"

namespace velmorant {
namespace {

using testing::FakeMemory;
using testing::ModuleTest;

class ModuleObjectTest : public ModuleTest {};

TEST_F(ModuleObjectTest, EachInterfaceIsAnsweredWithOneMoreReference) {
  for (const testing::ModuleInterfaceCase& c : testing::kModuleInterfaces) {
    SCOPED_TRACE(c.name);
    const uint32_t before = Probe(module).refCount;
    void* out = nullptr;
    ASSERT_EQ(primary->QueryInterface(c.iid, &out), S_OK);
    EXPECT_EQ(out, c.expected(module));
    EXPECT_EQ(Probe(module).refCount, before + 1);
    // Gives back the reference taken by the query. Doing so through primary works for every
    // interface in the table because they share one count.
    primary->Release();
  }
}

TEST_F(ModuleObjectTest, AllInterfacesShareOneReferenceCount) {
  IParameterWatch* watch = nullptr;
  ASSERT_EQ(QueryInterfaceAs(*primary, kIidParameterWatch, watch), S_OK);
  // One reference from the fixture and one from the query. The count then goes to 3 by AddRef on
  // watch and back to 2 by Release on primary, whichever interface is used.
  EXPECT_EQ(Probe(module).refCount, 2u);
  EXPECT_EQ(watch->AddRef(), 3u);
  EXPECT_EQ(primary->Release(), 2u);

  // A query through a secondary interface answers for the whole object.
  IUdpReceiver* receiver = nullptr;
  ASSERT_EQ(QueryInterfaceAs(*watch, kIidUdpReceiver, receiver), S_OK);
  // The second query had raised the count to 3, so this leaves 2, and the release of watch leaves
  // the fixture's own reference.
  EXPECT_EQ(receiver->Release(), 2u);
  EXPECT_EQ(watch->Release(), 1u);
}

TEST_F(ModuleObjectTest, UnknownInterfaceFailsWithNullAndNoReference) {
  // Differs from a supported id in the final byte alone, so a comparison that stops early would
  // wrongly accept it.
  InterfaceId lastByteDiffers = kIidUdpReceiver;
  lastByteDiffers.data4[7] = 0x65;
  // The class id is in the list because it names the object's class and not an interface, so a
  // query for it must fail too.
  const InterfaceId unknown[] = {MakeInterfaceId(0x03010097), MakeInterfaceId(0), lastByteDiffers,
                                 kVelmorantInterfaceClassId};
  for (const InterfaceId& iid : unknown) {
    SCOPED_TRACE(iid.data1);
    void* out = this;  // must be overwritten
    EXPECT_EQ(primary->QueryInterface(iid, &out), kQueryInterfaceFailed);
    EXPECT_EQ(out, nullptr);
    EXPECT_EQ(Probe(module).refCount, 1u);
  }
  // The id is a supported one here, so the null pointer alone causes the refusal, and it must come
  // without a reference being taken.
  EXPECT_EQ(primary->QueryInterface(kIidModuleObject, nullptr), E_POINTER);
  EXPECT_EQ(Probe(module).refCount, 1u);
}

TEST_F(ModuleObjectTest, LastReleaseDestroysTheObject) {
  EXPECT_EQ(FakeMemory::Outstanding(), 2) << "the object and its empty name";
  EXPECT_EQ(primary->Release(), 0u);
  // The object is gone after its last release, so the fixture's pointer is cleared to keep it from
  // being used again.
  primary = nullptr;
  EXPECT_EQ(FakeMemory::Outstanding(), 0);
}

TEST_F(ModuleObjectTest, LastReleaseGivesBackEveryHostReferenceAndTouchesNothingElse) {
  testing::FakeObjectServer server;
  testing::FakeUdpProt udp;
  testing::FakeCyclicCaller caller;
  // The fields below are set directly, which takes no reference. Each fake is therefore given the
  // one that the module will release, and a count of 0 at the end means exactly one release each.
  server.AddRef();
  udp.AddRef();
  caller.AddRef();
  Probe(module).server = &server;
  Probe(module).udpProt = &udp;
  Probe(module).cyclicCaller = &caller;

  EXPECT_EQ(primary->Release(), 0u);
  primary = nullptr;
  EXPECT_EQ(server.References(), 0);
  EXPECT_EQ(udp.References(), 0);
  EXPECT_EQ(caller.References(), 0);
  // Unregistering and detaching belong to the way down through the states, not to destruction.
  EXPECT_TRUE(server.RegistryCalls().empty());
  EXPECT_TRUE(udp.ReceiverCalls().empty());
  EXPECT_TRUE(caller.Calls().empty());
}

TEST_F(ModuleObjectTest, FreshObjectHasItsStartValues) {
  ObjectState state = 0;
  EXPECT_EQ(primary->ReadObjState(&state), S_OK);
  EXPECT_EQ(state, kStateInit);
  // 99 differs from the expected 0, so a getter that returns S_OK without writing anything is
  // noticed.
  uint32_t id = 99;
  EXPECT_EQ(primary->ReadObjectId(&id), S_OK);
  EXPECT_EQ(id, 0u);
  uint32_t parent = 99;
  EXPECT_EQ(primary->ReadParentObjId(&parent), S_OK);
  EXPECT_EQ(parent, 0u);
  EXPECT_STREQ(primary->ObjectNameValue(), "");
  EXPECT_EQ(Probe(module).refCount, 1u);

  // The memory service hands out garbage: every member must have been set by construction.
  const ModuleInputs zeroInputs = {};
  const ModuleOutputs zeroOutputs = {};
  const LinkParameters zeroLink = {};
  EXPECT_EQ(std::memcmp(&Probe(module).moduleInputs, &zeroInputs, sizeof(zeroInputs)), 0);
  EXPECT_EQ(std::memcmp(&Probe(module).moduleOutputs, &zeroOutputs, sizeof(zeroOutputs)), 0);
  EXPECT_EQ(std::memcmp(&Probe(module).linkParameters, &zeroLink, sizeof(zeroLink)), 0);
  // The limit sets are compared with a default AxisLimits and not with zeros, because some of its
  // defaults are not zero, such as the gain of 1.
  const AxisLimits defaults;
  for (int axis = 0; axis < kAxisCount; ++axis) {
    SCOPED_TRACE(axis);
    EXPECT_EQ(std::memcmp(&Probe(module).limitSet1[axis], &defaults, sizeof(defaults)), 0);
    EXPECT_EQ(std::memcmp(&Probe(module).limitSet0[axis], &defaults, sizeof(defaults)), 0);
    EXPECT_EQ(Probe(module).setpointPosition[axis], 0.0);
    EXPECT_EQ(Probe(module).lastPosition[axis], 0.0);
  }
  // This is the smallest positive normal double, not the most negative one, so the default lower
  // position limit lies just above 0. The upper one is the largest finite double.
  EXPECT_EQ(Probe(module).limitSet0[0].minPosition, 2.2250738585072014e-308);
  EXPECT_EQ(Probe(module).limitSet0[0].maxPosition, 1.7976931348623157e308);
  EXPECT_EQ(Probe(module).limitSet0[0].correctionGain, 1.0);
  EXPECT_EQ(Probe(module).frameQueue.head, nullptr);
  EXPECT_EQ(Probe(module).frameQueue.current, nullptr);
  EXPECT_EQ(Probe(module).frameQueue.count, 0);
  EXPECT_EQ(Probe(module).parametersReceived, 0u);
  EXPECT_EQ(Probe(module).server, nullptr);
  EXPECT_EQ(Probe(module).udpProt, nullptr);
  EXPECT_EQ(Probe(module).cyclicCaller, nullptr);
  EXPECT_EQ(Probe(module).opHoldCount, 0);
  EXPECT_EQ(Probe(module).pendingState, 0);
  EXPECT_EQ(Probe(module).traceLevel, 0);
}

// The cycle's per-axis loops move two values per load and store; on a 16-byte boundary none of
// them straddles a cache line. A member added in the wrong place shows up here.
TEST_F(ModuleObjectTest, PerAxisArraysOfTheCycleStartOn16ByteBoundaries) {
  const auto offset = [](const void* address) {
    return reinterpret_cast<std::uintptr_t>(address) % 16;
  };
  // The checks below look at absolute addresses, so they say something about the member layout
  // only if the object itself starts on a boundary. With a block that is 8 bytes off, a correctly
  // placed array would also give 8.
  ASSERT_EQ(offset(module), 0u) << "the memory service hands out 16-byte aligned blocks";
  EXPECT_EQ(offset(&Probe(module).moduleOutputs.positions[0]), 0u);
  EXPECT_EQ(offset(&Probe(module).moduleOutputs.accelerations[0]), 0u);
  EXPECT_EQ(offset(&Probe(module).moduleOutputs.velocities[0]), 0u);
  EXPECT_EQ(offset(Probe(module).lastPosition), 0u);
  EXPECT_EQ(offset(Probe(module).lastVelocity), 0u);
  EXPECT_EQ(offset(Probe(module).setpointPosition), 0u);
  EXPECT_EQ(offset(Probe(module).setpointVelocity), 0u);
  EXPECT_EQ(offset(Probe(module).previousTarget), 0u);
}

TEST_F(ModuleObjectTest, ClassIdIsTheSameBothWays) {
  ClassId read = {};
  EXPECT_EQ(primary->ReadClassId(&read), S_OK);
  EXPECT_EQ(read, kVelmorantInterfaceClassId);
  EXPECT_EQ(primary->ClassIdValue(), kVelmorantInterfaceClassId);
}

TEST_F(ModuleObjectTest, IdentitySettersReadBack) {
  EXPECT_EQ(primary->AssignObjectId(0x01010010), S_OK);
  EXPECT_EQ(primary->AssignParentObjId(0x02010020), S_OK);
  uint32_t id = 0;
  uint32_t parent = 0;
  primary->ReadObjectId(&id);
  primary->ReadParentObjId(&parent);
  EXPECT_EQ(id, 0x01010010u);
  EXPECT_EQ(primary->ObjectIdValue(), 0x01010010u);
  EXPECT_EQ(parent, 0x02010020u);
}

TEST_F(ModuleObjectTest, NullOutParametersGiveEPointer) {
  EXPECT_EQ(primary->ReadClassId(nullptr), E_POINTER);
  EXPECT_EQ(primary->ReadObjectId(nullptr), E_POINTER);
  EXPECT_EQ(primary->ReadParentObjId(nullptr), E_POINTER);
  EXPECT_EQ(primary->ReadObjState(nullptr), E_POINTER);
  EXPECT_EQ(primary->AssignObjectName(nullptr), E_POINTER);
  EXPECT_STREQ(primary->ObjectNameValue(), "") << "a refused name changes nothing";
}

// At most length - 1 characters are copied and the rest of length is filled with zeros. "ABCD"
// into 4 gives "ABC" and a terminator; into 8 it gives "ABCD" and four zeros. The ninth byte lies
// beyond every length used and must stay a dot.
TEST_F(ModuleObjectTest, NameIsCutToTheBufferAndAlwaysTerminated) {
  const struct {
    const char* name;
    uint32_t length;
    const char* expected;  // the buffer's bytes up to length; '.' = untouched
    size_t compared;
  } cases[] = {
      {"ABCD", 4, "ABC\0.....", 9}, {"ABCD", 5, "ABCD\0....", 9}, {"ABCD", 8, "ABCD\0\0\0\0.", 9},
      {"ABCD", 1, "\0........", 9}, {"", 3, "\0\0\0......", 9},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.name) + " into " + std::to_string(c.length));
    ASSERT_EQ(primary->AssignObjectName(c.name), S_OK);
    char buffer[9];
    std::memset(buffer, '.', sizeof(buffer));
    EXPECT_EQ(primary->ReadObjectName(buffer, c.length), S_OK);
    EXPECT_EQ(std::memcmp(buffer, c.expected, c.compared), 0);
  }
}

TEST_F(ModuleObjectTest, ReadingANameIntoNoBufferWritesNothing) {
  primary->AssignObjectName("Axis group");
  char buffer[4] = {'x', 'x', 'x', 'x'};
  // A length of 0 leaves no room even for the terminator, so the buffer stays as it was, yet the
  // call still succeeds. A null buffer with a length is accepted in the same way.
  EXPECT_EQ(primary->ReadObjectName(buffer, 0), S_OK);
  EXPECT_EQ(std::memcmp(buffer, "xxxx", 4), 0);
  EXPECT_EQ(primary->ReadObjectName(nullptr, 4), S_OK);
}

TEST_F(ModuleObjectTest, NameWithoutMemoryFailsAndReadsEmpty) {
  primary->AssignObjectName("Old");
  FakeMemory::FailAllocation(1);
  EXPECT_EQ(primary->AssignObjectName("New"), E_OUTOFMEMORY);
  // Unlike a null argument, which keeps the current name, a failed allocation loses the old one.
  // The pointer is then null, and both ways of reading the name must turn that into an empty
  // string.
  EXPECT_EQ(Probe(module).objectName, nullptr);
  EXPECT_STREQ(primary->ObjectNameValue(), "");
  char buffer[4] = {'x', 'x', 'x', 'x'};
  primary->ReadObjectName(buffer, 4);
  EXPECT_EQ(buffer[0], '\0');
  EXPECT_EQ(primary->AssignObjectName("Again"), S_OK);
  EXPECT_STREQ(primary->ObjectNameValue(), "Again");
}

TEST_F(ModuleObjectTest, NameCanBeAssignedFromItself) {
  primary->AssignObjectName("Module 1");
  // The argument points into the name the module already holds, so the new copy has to be made
  // before the old memory is freed.
  EXPECT_EQ(primary->AssignObjectName(primary->ObjectNameValue()), S_OK);
  EXPECT_STREQ(primary->ObjectNameValue(), "Module 1");
}

TEST(ModuleCreationTest, FailsCleanlyWithoutMemory) {
  FakeMemory::Reset();
  FakeMemory::FailAllocation(1);
  EXPECT_EQ(CVelmorantInterfaceModule::Create(), nullptr);
  EXPECT_EQ(FakeMemory::Outstanding(), 0);
}

TEST(ModuleCreationTest, FailsCleanlyWithoutALockAndGivesItsLockBackAtTheEnd) {
  FakeMemory::Reset();
  // The lock counter is not reset here as the memory counter is, so the checks compare with its
  // value at the start.
  const int64_t locksBefore = testing::FakeHostLock::Outstanding();
  testing::FakeHostLock::FailCreation(1);
  EXPECT_EQ(CVelmorantInterfaceModule::Create(), nullptr);
  // A refused lock must undo the whole creation, including any memory already taken for the
  // object.
  EXPECT_EQ(FakeMemory::Outstanding(), 0);
  EXPECT_EQ(testing::FakeHostLock::Outstanding(), locksBefore);

  CVelmorantInterfaceModule* module = CVelmorantInterfaceModule::Create();
  ASSERT_NE(module, nullptr);
  EXPECT_EQ(testing::FakeHostLock::Outstanding(), locksBefore + 1);
  // Create returns the object with a count of 0, so one AddRef and one Release are enough to
  // destroy it.
  module->AddRef();
  EXPECT_EQ(module->Release(), 0u);
  EXPECT_EQ(testing::FakeHostLock::Outstanding(), locksBefore);
}

TEST(ModuleCreationTest, ObjectWhoseNameCouldNotBeAllocatedReadsAnEmptyName) {
  FakeMemory::Reset();
  // The first allocation is the object and the second its name. Only the loss of the first makes
  // creation fail; without the second the object exists and reads an empty name.
  FakeMemory::FailAllocation(2);
  CVelmorantInterfaceModule* module = CVelmorantInterfaceModule::Create();
  ASSERT_NE(module, nullptr);
  EXPECT_STREQ(module->ObjectNameValue(), "");
  module->AddRef();
  EXPECT_EQ(module->Release(), 0u);
  EXPECT_EQ(FakeMemory::Outstanding(), 0);
}

TEST(ModuleCreationTest, DestroyWithoutFreeKeepsTheMemory) {
  FakeMemory::Reset();
  CVelmorantInterfaceModule* module = CVelmorantInterfaceModule::Create();
  ASSERT_NE(module, nullptr);
  // Passing false ends the object but leaves its block allocated, so one of the two allocations
  // remains and the caller has to free it. No reference was taken before, as Destroy is called
  // directly and not through Release.
  module->Destroy(false);
  EXPECT_EQ(FakeMemory::Outstanding(), 1) << "only the name is given back";
  HostFree(module);
}

}  // namespace
}  // namespace velmorant
