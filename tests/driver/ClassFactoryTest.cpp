/*
 * Checks how the class factory answers class-map queries, how it creates modules, and how the
 * driver owns the factory. The factory tests call a factory held in the fixture, while the driver
 * tests reach one through Start or CreateClassFactory. FakeMemory is the shared state behind them:
 * it counts blocks and can make a chosen allocation fail, so each test can show both the answer
 * and what was left allocated. The last test joins the two halves in the host's order: start,
 * enumerate, name, create, release, stop.
 */
#include "driver/VelmorantInterfaceClassFactory.h"

#include <gtest/gtest.h>

#include <cstring>

#include "driver/VelmorantInterfaceDriver.h"
#include "host/ClassFactory.h"
#include "host/ModuleInterfaces.h"
#include "module/VelmorantInterfaceModule.h"
#include "tests/support/FakeMemory.h"
#include "tests/support/ModuleInterfaceTable.h"
#include "tests/support/ModuleProbe.h"

namespace velmorant {
namespace {

using testing::FakeMemory;

// The module's class ID with its last byte changed: a comparison of fewer than 16 bytes passes it.
ClassId ForeignClassId() {
  // XOR with 0xFF flips every bit of the byte, so the result differs from the module's ID whatever
  // that byte holds.
  ClassId id = kVelmorantInterfaceClassId;
  id.data4[7] ^= 0xFF;
  return id;
}

// Stand-ins for what a query leaves alone.
void* const kUntouchedInterface = reinterpret_cast<void*>(0x1234);
const char* const kUntouchedName = "untouched";

// Every test checks that nothing it created outlives it.
class LeakCheckedTest : public ::testing::Test {
 protected:
  // The memory counters and the seed flag are shared by all tests in the process, so both are put
  // back before each one.
  void SetUp() override {
    FakeMemory::Reset();
    ModuleProbe::StartSeeded() = false;
  }
  // Runs after the test body has returned, so a driver declared there has already been destroyed
  // and its factory is counted as freed.
  void TearDown() override { EXPECT_EQ(FakeMemory::Outstanding(), 0) << "memory left behind"; }
};

// A factory of the test's own, as the driver would hold one.
class FactoryTest : public LeakCheckedTest {
 protected:
  // Passes a local copy because the class ID parameter is also an output when enumerating, and so
  // cannot point at the constant. The name pointer is null, as creation does not need it.
  HRESULT Create(const InterfaceId& iid, void** out) {
    ClassId classId = kVelmorantInterfaceClassId;
    return factory.ClassMapQuery(kClassMapCreate, 0, &classId, &iid, out, nullptr);
  }

  // A member of the fixture, not a heap object: its count may fall to 0 in a test, and it must
  // still be there for the fixture to destroy.
  CVelmorantInterfaceClassFactory factory;
};

using ClassMapQueryTest = FactoryTest;

enum class ClassArg { kModule, kForeign, kNullPointer };

// Pointer arguments passed as null; the others point at buffers.
enum NullArgs : unsigned { kAllGiven = 0, kNullIid = 1, kNullOut = 2, kNullName = 4 };

// One call and its expected effects. The rows also fix the order of checks: a null class ID gives
// E_POINTER for every code, and a null iid or out pointer wins over a foreign class. Only then is
// the class compared, so "context" answers kInvalidContext for the module's ID but kInvalidClassId
// for a foreign one.
struct QueryCase {
  const char* name;
  int32_t code;
  int32_t index;
  ClassArg classArg;
  unsigned nullArgs;
  HRESULT expected;
  bool writesClassId;
  bool storesName;
};

// None of these creates an object; creation itself is tested below.
const QueryCase kQueryCases[] = {
    {"enumerate 0, null class ID", kClassMapEnumerate, 0, ClassArg::kNullPointer, kAllGiven,
     E_POINTER, false, false},
    {"enumerate 0 into a foreign ID", kClassMapEnumerate, 0, ClassArg::kForeign, kAllGiven, S_OK,
     true, false},
    {"enumerate 0 into the module ID", kClassMapEnumerate, 0, ClassArg::kModule, kAllGiven, S_OK,
     true, false},
    {"enumerate 0 needs no other pointer", kClassMapEnumerate, 0, ClassArg::kForeign,
     kNullIid | kNullOut | kNullName, S_OK, true, false},
    {"enumerate 1", kClassMapEnumerate, 1, ClassArg::kForeign, kAllGiven, S_FALSE, false, false},
    {"enumerate 2", kClassMapEnumerate, 2, ClassArg::kForeign, kAllGiven, S_FALSE, false, false},
    {"enumerate -1", kClassMapEnumerate, -1, ClassArg::kForeign, kAllGiven, S_FALSE, false, false},
    {"create, null class ID", kClassMapCreate, 0, ClassArg::kNullPointer, kAllGiven, E_POINTER,
     false, false},
    {"create, null iid", kClassMapCreate, 0, ClassArg::kModule, kNullIid, E_POINTER, false, false},
    {"create, null iid, foreign class", kClassMapCreate, 0, ClassArg::kForeign, kNullIid, E_POINTER,
     false, false},
    {"create, null out", kClassMapCreate, 0, ClassArg::kModule, kNullOut, E_POINTER, false, false},
    {"create, null out, foreign class", kClassMapCreate, 0, ClassArg::kForeign, kNullOut, E_POINTER,
     false, false},
    {"create, foreign class", kClassMapCreate, 0, ClassArg::kForeign, kAllGiven, kInvalidClassId,
     false, false},
    {"class name, null class ID", kClassMapClassName, 0, ClassArg::kNullPointer, kAllGiven,
     E_POINTER, false, false},
    {"class name", kClassMapClassName, 0, ClassArg::kModule, kAllGiven, S_OK, false, true},
    {"class name, null out", kClassMapClassName, 0, ClassArg::kModule, kNullName, E_POINTER, false,
     false},
    {"class name, null out, foreign class", kClassMapClassName, 0, ClassArg::kForeign, kNullName,
     E_POINTER, false, false},
    {"class name, foreign class", kClassMapClassName, 0, ClassArg::kForeign, kAllGiven,
     kInvalidClassId, false, false},
    {"context, null class ID", kClassMapContext, 0, ClassArg::kNullPointer, kAllGiven, E_POINTER,
     false, false},
    {"context", kClassMapContext, 0, ClassArg::kModule, kAllGiven, kInvalidContext, false, false},
    {"context, foreign class", kClassMapContext, 0, ClassArg::kForeign, kAllGiven, kInvalidClassId,
     false, false},
    {"code 4, null class ID", 4, 0, ClassArg::kNullPointer, kAllGiven, E_POINTER, false, false},
    {"code 4", 4, 0, ClassArg::kModule, kAllGiven, kInvalidClassId, false, false},
    {"code 4, foreign class", 4, 0, ClassArg::kForeign, kAllGiven, kInvalidClassId, false, false},
    {"code -1, null class ID", -1, 0, ClassArg::kNullPointer, kAllGiven, E_POINTER, false, false},
    {"code -1", -1, 0, ClassArg::kModule, kAllGiven, kInvalidClassId, false, false},
    {"code -1, foreign class", -1, 0, ClassArg::kForeign, kAllGiven, kInvalidClassId, false, false},
};

TEST_F(ClassMapQueryTest, AnswersEachCodeAndWritesOnlyWhatItReturns) {
  for (const QueryCase& c : kQueryCases) {
    SCOPED_TRACE(c.name);
    // Restarts the counters so that the request count at the end belongs to this row alone.
    FakeMemory::Reset();
    // The null-pointer rows also start from the foreign ID; its address is not passed, so it must
    // simply stay as it was.
    const ClassId before =
        c.classArg == ClassArg::kModule ? kVelmorantInterfaceClassId : ForeignClassId();
    ClassId classId = before;
    const InterfaceId iid = kIidModuleObject;
    void* out = kUntouchedInterface;
    const char* className = kUntouchedName;

    const HRESULT hr = factory.ClassMapQuery(
        c.code, c.index, c.classArg == ClassArg::kNullPointer ? nullptr : &classId,
        (c.nullArgs & kNullIid) != 0 ? nullptr : &iid,
        (c.nullArgs & kNullOut) != 0 ? nullptr : &out,
        (c.nullArgs & kNullName) != 0 ? nullptr : &className);

    EXPECT_EQ(hr, c.expected);
    // Only a row starting from the foreign ID can show that enumeration writes: starting from the
    // module's ID, written and untouched look the same.
    EXPECT_EQ(classId, c.writesClassId ? kVelmorantInterfaceClassId : before);
    if (c.storesName) {
      EXPECT_STREQ(className, "VelmorantInterface!CVelmorantInterfaceModule");
    } else {
      // Compares addresses, not text, so storing a different pointer to equal text would fail too.
      EXPECT_EQ(className, kUntouchedName);
    }
    // Every failed creation leaves the out pointer null, whichever other pointer is missing.
    const bool clearsOut = c.code == kClassMapCreate && (c.nullArgs & kNullOut) == 0;
    // For "create, null iid" the out pointer goes from 0x1234 to null. For "create, null out" its
    // address was never passed, so it stays 0x1234, as it does for every code other than create.
    EXPECT_EQ(out, clearsOut ? nullptr : kUntouchedInterface);
    EXPECT_EQ(FakeMemory::Requests(), 0u) << "an object was allocated";
  }
}

// The host's registration walk: indices from 0 until the answer is not 0.
TEST_F(ClassMapQueryTest, EnumerationYieldsTheModuleClassOnly) {
  ClassId found[4] = {};
  int count = 0;
  // The bound matches the size of found, so a factory that never stops answering S_OK cannot write
  // past the array. As expected, index 0 gives S_OK, index 1 gives S_FALSE, and the loop ends with
  // a count of 1.
  for (int32_t index = 0; index < 4; ++index) {
    ClassId classId = {};
    if (factory.ClassMapQuery(kClassMapEnumerate, index, &classId, nullptr, nullptr, nullptr) !=
        S_OK) {
      break;
    }
    found[count++] = classId;
  }
  ASSERT_EQ(count, 1);
  EXPECT_EQ(found[0], kVelmorantInterfaceClassId);
}

TEST_F(FactoryTest, CreatesAModuleWithOneReferenceForEachOfItsInterfaces) {
  for (const testing::ModuleInterfaceCase& c : testing::kModuleInterfaces) {
    SCOPED_TRACE(c.name);
    void* out = nullptr;
    ASSERT_EQ(Create(c.iid, &out), S_OK);
    ASSERT_NE(out, nullptr);
    // The out pointer is untyped and holds the address for this one interface, so the case's own
    // asBase converts it; a cast to some other interface type could give a wrong address.
    IObjectBase* base = c.asBase(out);

    IModuleObject* primary = nullptr;
    ASSERT_EQ(QueryInterfaceAs(*base, kIidModuleObject, primary), S_OK);
    // The downcast is valid only because this factory creates that very class; Probe needs the
    // concrete type.
    auto* module = static_cast<CVelmorantInterfaceModule*>(primary);
    // One reference from creation and one from the query just above.
    EXPECT_EQ(Probe(module).refCount, 2u) << "creation must hold exactly one reference";
    EXPECT_EQ(primary->ClassIdValue(), kVelmorantInterfaceClassId);
    // The pointer handed out is the one the object itself gives for that interface.
    void* again = nullptr;
    ASSERT_EQ(primary->QueryInterface(c.iid, &again), S_OK);
    EXPECT_EQ(again, out);
    // Gives back the reference the second query took, bringing the count from 3 to 2 for the
    // releases below.
    c.asBase(again)->Release();

    // The two references go one at a time: 2 to 1 through primary, then 1 to 0 through base, which
    // destroys the object. Neither pointer may be used after that.
    EXPECT_EQ(primary->Release(), 1u);
    EXPECT_EQ(base->Release(), 0u);
    EXPECT_EQ(FakeMemory::Outstanding(), 0);
  }
}

// The factory makes the object first and asks it for the interface afterwards, so a refusal must
// also destroy what was made. Allocations above 0 with nothing outstanding shows both steps took
// place.
TEST_F(FactoryTest, InterfaceTheModuleDoesNotOfferLeavesNoObject) {
  const struct {
    const char* name;
    InterfaceId iid;
  } cases[] = {
      {"UdpProt", kIidUdpProt},
      {"CyclicCaller", kIidCyclicCaller},
      {"the factory's own", kIidClassFactory},
      {"the class ID", kVelmorantInterfaceClassId},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeMemory::Reset();
    void* out = kUntouchedInterface;
    EXPECT_EQ(Create(c.iid, &out), kQueryInterfaceFailed);
    EXPECT_EQ(out, nullptr);
    EXPECT_GT(FakeMemory::Allocations(), 0u) << "the object should have been made and destroyed";
    EXPECT_EQ(FakeMemory::Outstanding(), 0);
  }
}

TEST_F(FactoryTest, ObjectWithoutMemoryIsOutOfMemoryAndLeavesNothing) {
  // The first allocation is the module object itself. The out pointer starts non-null to prove
  // that the failure clears it.
  FakeMemory::FailAllocation(1);
  void* out = kUntouchedInterface;
  EXPECT_EQ(Create(kIidModuleObject, &out), kOutOfMemory);
  EXPECT_EQ(out, nullptr);
  EXPECT_EQ(FakeMemory::Outstanding(), 0);
}

TEST_F(FactoryTest, ObjectWhoseNameCouldNotBeAllocatedStillWorks) {
  // Lets the object's allocation through and fails the next one, for its name. Creation still
  // succeeds with an empty name, and a later assignment can allocate again.
  FakeMemory::FailAllocation(2);
  IModuleObject* primary = nullptr;
  ASSERT_EQ(Create(kIidModuleObject, reinterpret_cast<void**>(&primary)), S_OK);
  ASSERT_NE(primary, nullptr);
  EXPECT_STREQ(primary->ObjectNameValue(), "");
  EXPECT_EQ(primary->AssignObjectName("Module 1"), S_OK);
  EXPECT_STREQ(primary->ObjectNameValue(), "Module 1");
  EXPECT_EQ(primary->Release(), 0u);
}

TEST_F(FactoryTest, NamesTheImage) {
  EXPECT_STREQ(factory.FileName(), "VelmorantInterface.rtm");
  const ModuleVersion version = factory.Version();
  EXPECT_EQ(version.major, 1);
  EXPECT_EQ(version.minor, 4);
  EXPECT_EQ(version.build, 0);
  EXPECT_EQ(version.revision, 0);
}

// The count starts at 0 and each successful query adds one, giving 2. The two failing queries must
// leave it there, and the failed lookup of a foreign interface must also null its out pointer.
TEST_F(FactoryTest, AnswersItsTwoInterfacesWithAReference) {
  IObjectBase* base = nullptr;
  ASSERT_EQ(QueryInterfaceAs(factory, kIidObjectBase, base), S_OK);
  EXPECT_EQ(base, static_cast<IObjectBase*>(&factory));
  IClassFactory* asFactory = nullptr;
  ASSERT_EQ(QueryInterfaceAs(*base, kIidClassFactory, asFactory), S_OK);
  EXPECT_EQ(asFactory, static_cast<IClassFactory*>(&factory));
  EXPECT_EQ(factory.refCount, 2u);

  void* out = kUntouchedInterface;
  EXPECT_EQ(factory.QueryInterface(kIidModuleObject, &out), kQueryInterfaceFailed);
  EXPECT_EQ(out, nullptr);
  EXPECT_EQ(factory.QueryInterface(kIidObjectBase, nullptr), E_POINTER);
  EXPECT_EQ(factory.refCount, 2u);

  EXPECT_EQ(asFactory->AddRef(), 3u);
  // Two releases through asFactory undo its query and the AddRef; the last, through base, undoes
  // the first query.
  EXPECT_EQ(asFactory->Release(), 2u);
  EXPECT_EQ(asFactory->Release(), 1u);
  EXPECT_EQ(base->Release(), 0u);
}

using DriverTest = LeakCheckedTest;

TEST_F(DriverTest, IsNamed) {
  CVelmorantInterfaceDriver driver;
  EXPECT_STREQ(driver.DriverName(), "VELMORANTINTERFACE");
}

TEST_F(DriverTest, StartCreatesTheFactoryAndStopFreesIt) {
  CVelmorantInterfaceDriver driver;
  EXPECT_EQ(driver.ClassFactory(), nullptr);
  EXPECT_EQ(driver.Start(), S_OK);
  ASSERT_NE(driver.ClassFactory(), nullptr);
  // The driver holds its factory without counting a reference, so a fresh one stands at 0 although
  // it is in use.
  EXPECT_EQ(driver.ClassFactory()->refCount, 0u);
  EXPECT_EQ(FakeMemory::Outstanding(), 1);
  driver.Stop();
  EXPECT_EQ(driver.ClassFactory(), nullptr);
  EXPECT_EQ(FakeMemory::Outstanding(), 0);
}

// Success from Start does not promise a factory: when the allocation fails, ClassFactory stays
// null, and Stop must cope with having nothing to free.
TEST_F(DriverTest, StartWithoutMemoryStillSucceedsWithoutAFactory) {
  CVelmorantInterfaceDriver driver;
  FakeMemory::FailAllocation(1);
  EXPECT_EQ(driver.Start(), S_OK);
  EXPECT_EQ(driver.ClassFactory(), nullptr);
  driver.Stop();
  EXPECT_EQ(FakeMemory::Allocations(), 0u);
}

// A second creation answers S_OK without replacing the factory, so pointers already handed out
// stay valid and the block count stays at 1.
TEST_F(DriverTest, SecondCreationKeepsTheFirstFactory) {
  CVelmorantInterfaceDriver driver;
  ASSERT_EQ(driver.CreateClassFactory(), S_OK);
  CVelmorantInterfaceClassFactory* first = driver.ClassFactory();
  ASSERT_EQ(driver.CreateClassFactory(), S_OK);
  EXPECT_EQ(driver.ClassFactory(), first);
  EXPECT_EQ(FakeMemory::Outstanding(), 1);
  driver.DeleteClassFactory();
}

// The factory is deleted with its count at 2, so the count does not protect pointers still held;
// they dangle after this call. The second deletion finds nothing, and the number of frees stays at
// 1.
TEST_F(DriverTest, DeletionFreesTheFactoryWhateverItsCountAndCanBeRepeated) {
  CVelmorantInterfaceDriver driver;
  driver.Start();
  ASSERT_NE(driver.ClassFactory(), nullptr);
  driver.ClassFactory()->AddRef();
  driver.ClassFactory()->AddRef();
  driver.DeleteClassFactory();
  EXPECT_EQ(driver.ClassFactory(), nullptr);
  EXPECT_EQ(FakeMemory::Outstanding(), 0);
  driver.DeleteClassFactory();
  EXPECT_EQ(FakeMemory::Frees(), 1u);
}

TEST_F(DriverTest, FactoryOutlivesTheHostsLastRelease) {
  CVelmorantInterfaceDriver driver;
  driver.Start();
  IClassFactory* held = nullptr;
  ASSERT_EQ(QueryInterfaceAs(*driver.ClassFactory(), kIidClassFactory, held), S_OK);
  // The count returns to 0 here, yet the block stays: the driver frees the factory, not Release.
  // The host can therefore drop its last reference and query again later.
  EXPECT_EQ(held->Release(), 0u);
  EXPECT_EQ(FakeMemory::Outstanding(), 1);
  EXPECT_STREQ(driver.ClassFactory()->FileName(), "VelmorantInterface.rtm");
  driver.Stop();
}

TEST_F(DriverTest, DestructionFreesAHeldFactory) {
  {
    // The inner scope ends the driver's life without a call to Stop, so the one free counted
    // afterwards comes from its destructor.
    CVelmorantInterfaceDriver driver;
    driver.Start();
    ASSERT_NE(driver.ClassFactory(), nullptr);
  }
  EXPECT_EQ(FakeMemory::Frees(), 1u);
}

// Load, registration, creation and unload as the host performs them; the module outlives nothing.
TEST_F(DriverTest, HostCreatesAModuleThroughTheDriversFactory) {
  CVelmorantInterfaceDriver driver;
  ASSERT_EQ(driver.Start(), S_OK);
  IClassFactory* factory = driver.ClassFactory();
  ASSERT_NE(factory, nullptr);

  // Filled in by enumeration and then passed to the name and create queries, so the ID the factory
  // reports is proved to be one it accepts.
  ClassId classId = {};
  ASSERT_EQ(factory->ClassMapQuery(kClassMapEnumerate, 0, &classId, nullptr, nullptr, nullptr),
            S_OK);
  const char* className = nullptr;
  ASSERT_EQ(factory->ClassMapQuery(kClassMapClassName, 0, &classId, nullptr, nullptr, &className),
            S_OK);
  EXPECT_STREQ(className, kModuleClassName);
  void* out = nullptr;
  ASSERT_EQ(factory->ClassMapQuery(kClassMapCreate, 0, &classId, &kIidModuleObject, &out, nullptr),
            S_OK);
  auto* module = static_cast<IModuleObject*>(out);
  ObjectState state = 0;
  EXPECT_EQ(module->ReadObjState(&state), S_OK);
  EXPECT_EQ(state, kStateInit);
  // Creation left one reference, so this release destroys the module, before Stop frees the
  // factory that made it.
  EXPECT_EQ(module->Release(), 0u);

  driver.Stop();
}

}  // namespace
}  // namespace velmorant
