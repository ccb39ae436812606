/*
 * Drives the module loader against fake host services and checks what a load reaches, what a
 * failed step reports and what unloading gives back. A test loads the driver first, which
 * registers the class factory, then creates and starts modules, either in one go with LoadModule
 * or by CreateModule and StartModule. The LoadedModule record carries the object, its interfaces,
 * the mapped areas and the state reached from one call to the next, and UnloadModule works from
 * it. Modules are unloaded before the driver. The fixture's fakes count references, registrations
 * and memory, so anything not given back shows at the end.
 */
#include "hosting/ModuleLoader.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "hosting/ObjectIds.h"
#include "hostlink/LinkParameters.h"
#include "module/ParameterIds.h"
#include "tests/support/FakeCyclicCaller.h"
#include "tests/support/FakeMemory.h"
#include "tests/support/FakeObjectServer.h"
#include "tests/support/FakeUdpProt.h"

namespace velmorant::hosting {
namespace {

// A host's services as the loader finds them: the task's caller and each module's UDP object
// registered under the IDs every host gives them. At the end every reference and registration
// must have been given back.
class ModuleLoaderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    testing::FakeMemory::Reset();
    // The loader is given the server alone and finds the caller and the UDP objects by these IDs,
    // so they must be registered before a module is started.
    server.AddObject(kTaskObjectId, &caller);
    for (int i = 0; i < 3; ++i) {
      // Module i belongs to the UDP object at the first ID plus i; three fakes therefore serve the
      // indexes 0 to 2 that the tests start.
      server.AddObject(kFirstUdpProtObjectId + static_cast<uint32_t>(i), &udp[i]);
    }
    settings.link.udpPort = uint16_t{48898};
    settings.link.messageAddress = MakeIpv4Address(10, 0, 0, 9);
    settings.link.messagePort = uint16_t{6001};
    settings.link.statusAddress = MakeIpv4Address(10, 0, 0, 8);
    settings.link.statusPort = uint16_t{6002};
    settings.link.statusRepeatMs = int16_t{100};
    settings.traceLevel = 2;
  }

  // Runs after the test body while the fakes still exist, so a test must have unloaded its modules
  // and the driver by then. The loader's destructor comes too late to help.
  void TearDown() override {
    EXPECT_EQ(server.References(), 0) << "server reference left";
    EXPECT_EQ(caller.References(), 0) << "caller reference left";
    for (const testing::FakeUdpProt& link : udp) EXPECT_EQ(link.References(), 0);
    EXPECT_EQ(caller.Attached(), 0u) << "module left attached";
    EXPECT_TRUE(server.Registered().empty()) << "object left registered";
    EXPECT_EQ(testing::FakeMemory::Outstanding(), 0) << "memory left behind";
  }

  // Reads a parameter of four bytes. The value starts at 0, so a failed read returns 0 besides
  // failing the test.
  static uint32_t ReadWord(IModuleObject& object, uint32_t pid) {
    uint32_t value = 0;
    uint32_t length = 4;
    void* data = &value;
    EXPECT_EQ(object.ReadObjPara(pid, length, data, 0), S_OK);
    return value;
  }

  static ObjectState StateOf(IModuleObject& object) {
    ObjectState state = 0;
    object.ReadObjState(&state);
    return state;
  }

  // Members are destroyed in reverse order, so the loader goes before the fakes it has worked
  // with.
  testing::FakeObjectServer server;
  testing::FakeCyclicCaller caller;
  testing::FakeUdpProt udp[3];
  ModuleSettings settings;
  CModuleLoader loader;
  LoadFailure failure;
};

TEST_F(ModuleLoaderTest, LoadsModulesToOpWithTheirAreasMappedAndUnloadsEverything) {
  ASSERT_TRUE(loader.LoadDriver(server, failure));
  EXPECT_EQ(server.Registered().count(kFactoryObjectId), 1u);
  LoadedModule modules[2];
  for (int i = 0; i < 2; ++i) {
    SCOPED_TRACE(i);
    // Each module gets its own copy of the settings, so the change of port does not reach the next
    // round or the comparisons below.
    ModuleSettings own = settings;
    // Module 0 listens on 48898 and module 1 on 48899. A module that took the wrong UDP object
    // would leave udp[i] without a receiver on that port.
    const auto port = static_cast<uint16_t>(settings.link.udpPort.Get() + i);
    own.link.udpPort = port;
    ASSERT_TRUE(loader.LoadModule(server, i, own, modules[i], failure));
    LoadedModule& m = modules[i];
    EXPECT_EQ(m.reached, kStateOp);
    ObjectState state = 0;
    // The record's state is what the loader noted; the object is asked as well, since the two
    // could differ.
    m.object->ReadObjState(&state);
    EXPECT_EQ(state, kStateOp);
    EXPECT_NE(m.inputs, nullptr);
    EXPECT_NE(m.outputs, nullptr);
    EXPECT_EQ(m.object->ObjectIdValue(), kFirstModuleObjectId + static_cast<uint32_t>(i));
    // Indexes count from 0 and names from 1, so index 0 is "Module 1".
    EXPECT_STREQ(m.object->ObjectNameValue(), ("Module " + std::to_string(i + 1)).c_str());
    // Its own UDP object, on its own port, with the destinations it was given.
    EXPECT_NE(udp[i].Receiver(port), nullptr);
    LinkParameters link = {};
    uint32_t length = sizeof(link);
    void* data = &link;
    ASSERT_EQ(m.object->ReadObjPara(PID_LinkParameters, length, data, 0), S_OK);
    EXPECT_EQ(link.udpPort.Get(), port);
    EXPECT_EQ(link.messageAddress.Get(), settings.link.messageAddress.Get());
    EXPECT_EQ(link.statusPort.Get(), settings.link.statusPort.Get());
    EXPECT_EQ(link.statusRepeatMs.Get(), settings.link.statusRepeatMs.Get());
  }
  // Both modules hang on the same task, so the one caller counts two.
  EXPECT_EQ(caller.Attached(), 2u);
  for (LoadedModule& m : modules) {
    CModuleLoader::UnloadModule(m);
    // The record is emptied along with the object, so no pointer to a released module or an
    // unmapped area stays in it.
    EXPECT_EQ(m.object, nullptr);
    EXPECT_EQ(m.inputs, nullptr);
  }
  loader.UnloadDriver(server);
}

// Each step that fails is named with its code, and what the load reached is undone whole.
TEST_F(ModuleLoaderTest, AFailedStepIsNamedWithItsCodeAndUndoneWhole) {
  // Each case arranges one refusal and states the step, code and last state reached that must
  // follow. The state is the one before the refused transition: a refusal on the way from SAFEOP
  // to OP leaves kStateSafeop.
  const struct {
    const char* name;
    void (*arrange)(testing::FakeObjectServer& server, testing::FakeUdpProt& udp);
    bool inDriver;
    LoadStep step;
    HRESULT code;
    ObjectState reached;
  } cases[] = {
      {"the server refuses the class factory",
       [](testing::FakeObjectServer& server, testing::FakeUdpProt&) {
         server.RegisterObjectPlan().FailCall(1, kInvalidObjectId);
       },
       true, LoadStep::kRegisterFactory, kInvalidObjectId, kStateInit},
      {"the server refuses the module's own registration",
       [](testing::FakeObjectServer& server, testing::FakeUdpProt&) {
         // LoadDriver's registration of the class factory is the first call, so the module's own
         // is the second.
         server.RegisterObjectPlan().FailCall(2, kInvalidObjectId);
       },
       false, LoadStep::kEnterPreop, kInvalidObjectId, kStateInit},
      {"the UDP object refuses the receiver",
       [](testing::FakeObjectServer&, testing::FakeUdpProt& udp) {
         udp.RegisterReceiverPlan().FailCall(1, E_FAIL);
       },
       false, LoadStep::kEnterOp, E_FAIL, kStateSafeop},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The fakes outlive a round, so a plan left from the case before could fail a call that this
    // case expects to succeed.
    server.RegisterObjectPlan().Clear();
    udp[0].RegisterReceiverPlan().Clear();
    c.arrange(server, udp[0]);
    LoadedModule module;
    // If the driver does not load, LoadModule is not called and the record keeps its initial
    // values, which the check of module.object below relies on.
    const bool loaded = loader.LoadDriver(server, failure) &&
                        loader.LoadModule(server, 0, settings, module, failure);
    EXPECT_FALSE(loaded);
    EXPECT_EQ(failure.step, c.step) << LoadStepName(failure.step);
    EXPECT_EQ(failure.code, c.code);
    EXPECT_EQ(module.reached, c.reached);
    if (c.inDriver) {
      EXPECT_EQ(module.object, nullptr);
    }
    // Called even where no module was created and where the driver failed to load, so both unload
    // calls must cope with a load that stopped at an early step.
    CModuleLoader::UnloadModule(module);
    loader.UnloadDriver(server);
    EXPECT_TRUE(server.Registered().empty());
    EXPECT_EQ(udp[0].References(), 0);
  }
}

// The steps of LoadModule taken apart, as a host that drives the states itself takes them.
TEST_F(ModuleLoaderTest, CreateModuleLeavesItIdentifiedInInitAndStartModuleTakesItToOpUnmapped) {
  ASSERT_TRUE(loader.LoadDriver(server, failure));
  // A parent other than 0 makes it visible that CreateModule passes the setting on.
  settings.parentObjectId = 0x01010001;
  LoadedModule m;
  // Index 2 runs through the whole test: the name becomes "Module 3", the ID the first module ID
  // plus 2, and the UDP object udp[2].
  ASSERT_TRUE(loader.CreateModule(2, settings, m, failure));
  ASSERT_NE(m.object, nullptr);
  EXPECT_NE(m.cyclic, nullptr);
  EXPECT_NE(m.image, nullptr);
  EXPECT_EQ(m.reached, kStateInit);
  EXPECT_EQ(StateOf(*m.object), kStateInit);
  EXPECT_EQ(m.object->ObjectIdValue(), kFirstModuleObjectId + 2);
  EXPECT_STREQ(m.object->ObjectNameValue(), "Module 3");
  uint32_t parent = 0;
  m.object->ReadParentObjId(&parent);
  EXPECT_EQ(parent, settings.parentObjectId);
  // Nothing taken from the host yet, and nothing configured.
  EXPECT_EQ(server.References(), 0);
  // The one registration comes from LoadDriver. The module adds its own when StartModule takes it
  // to PREOP.
  EXPECT_EQ(server.Registered().size(), 1u) << "the class factory alone";
  // The object IDs are still 0 because they arrive with the initial list, which StartModule
  // applies.
  EXPECT_EQ(ReadWord(*m.object, PID_UdpProtOid), 0u);
  EXPECT_EQ(ReadWord(*m.object, PID_CallerOid), 0u);

  ASSERT_TRUE(CModuleLoader::StartModule(server, 2, settings, m, failure));
  EXPECT_EQ(m.reached, kStateOp);
  EXPECT_EQ(StateOf(*m.object), kStateOp);
  EXPECT_EQ(server.Registered().count(kFirstModuleObjectId + 2), 1u);
  EXPECT_NE(udp[2].Receiver(settings.link.udpPort.Get()), nullptr);
  EXPECT_EQ(caller.Attached(), 1u);
  EXPECT_EQ(ReadWord(*m.object, PID_UdpProtOid), kFirstUdpProtObjectId + 2);
  EXPECT_EQ(ReadWord(*m.object, PID_CallerOid), kTaskObjectId);
  EXPECT_EQ(ReadWord(*m.object, PID_TraceLevel), 2u);
  // StartModule stops at OP without mapping the areas; LoadModule is the call that maps them too.
  EXPECT_EQ(m.inputs, nullptr);
  EXPECT_EQ(m.outputs, nullptr);
  // Unmapped, so the way out of OP is not held up.
  EXPECT_EQ(m.object->ChangeObjState(kStateSafeop, nullptr, nullptr), S_OK);
  // The state was changed on the object itself, so the record has to be brought into step by hand
  // before UnloadModule gets it.
  m.reached = kStateSafeop;
  EXPECT_EQ(CModuleLoader::UnloadModule(m), 0u);
  EXPECT_EQ(m.object, nullptr);
  loader.UnloadDriver(server);
}

// The initial list a host applies itself configures module i as StartModule configures it.
TEST_F(ModuleLoaderTest, TheInitialListOfModuleINamesItsOwnUdpObjectAndTheTask) {
  ASSERT_TRUE(loader.LoadDriver(server, failure));
  LoadedModule m;
  ASSERT_TRUE(loader.CreateModule(1, settings, m, failure));
  InitListWriter list;
  CModuleLoader::WriteInitList(1, settings, list);
  // Takes the place of StartModule's first transition: the same kind of list goes to the object
  // together with the server.
  ASSERT_EQ(m.object->ChangeObjState(kStatePreop, &server, list.List()), S_OK);
  m.reached = kStatePreop;
  EXPECT_EQ(ReadWord(*m.object, PID_UdpProtOid), kFirstUdpProtObjectId + 1);
  EXPECT_EQ(ReadWord(*m.object, PID_CallerOid), kTaskObjectId);
  // Trace level 2 comes from SetUp, so it shows that the list carries more than the object IDs.
  EXPECT_EQ(ReadWord(*m.object, PID_TraceLevel), 2u);
  LinkParameters link = {};
  uint32_t length = sizeof(link);
  void* data = &link;
  ASSERT_EQ(m.object->ReadObjPara(PID_LinkParameters, length, data, 0), S_OK);
  // Compares the whole block, so a link field that the list dropped or moved shows without being
  // named here.
  EXPECT_EQ(std::memcmp(&link, &settings.link, sizeof(link)), 0);
  EXPECT_EQ(CModuleLoader::UnloadModule(m), 0u);
  loader.UnloadDriver(server);
}

// Names run past one digit, and a module without a parent in its settings gets none.
TEST_F(ModuleLoaderTest, IdentifiesModuleIByItsIdAndNumberAndTheParentItIsGiven) {
  ASSERT_TRUE(loader.LoadDriver(server, failure));
  // The indexes give names of one, two and three digits: 0 is "Module 1", 9 is "Module 10" and 122
  // is "Module 123". The modules are created but not started, so indexes beyond the three UDP
  // fakes do no harm.
  const struct {
    int index;
    uint32_t parent;
    const char* name;
  } cases[] = {{0, 0, "Module 1"}, {9, 0x01010001, "Module 10"}, {122, 7, "Module 123"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ModuleSettings own = settings;
    own.parentObjectId = c.parent;
    LoadedModule m;
    ASSERT_TRUE(loader.CreateModule(c.index, own, m, failure));
    EXPECT_EQ(m.object->ObjectIdValue(), kFirstModuleObjectId + static_cast<uint32_t>(c.index));
    EXPECT_STREQ(m.object->ObjectNameValue(), c.name);
    // Starts at a value no case uses, so that a parent of 0 has to be written by the call and
    // cannot be left over.
    uint32_t parent = 0xFFFFFFFF;
    m.object->ReadParentObjId(&parent);
    EXPECT_EQ(parent, c.parent);
    EXPECT_EQ(CModuleLoader::UnloadModule(m), 0u);
  }
  loader.UnloadDriver(server);
}

// CreateModule and StartModule each name the step that failed with its code and leave what they
// reached, which UnloadModule and UnloadDriver give back whole.
TEST_F(ModuleLoaderTest, CreateAndStartNameTheFailedStepAndUnloadWhatTheyReached) {
  // The order matters: the loop below calls StartModule for kStartUncreated and the values after
  // it. A new value that must not start the module belongs before kStartUncreated.
  enum Calls { kCreateUnloaded, kCreate, kStartUncreated, kCreateAndStart, kStartTwice };
  using Arrange =
      void (*)(testing::FakeObjectServer&, testing::FakeUdpProt&, testing::FakeCyclicCaller&);
  const struct {
    const char* name;
    Arrange arrange;
    Calls calls;
    LoadStep step;
    HRESULT code;
    ObjectState reached;
  } cases[] = {
      {"no driver loaded", nullptr, kCreateUnloaded, LoadStep::kStartDriver, kInvalidState,
       kStateInit},
      {"the class factory finds no memory for the module",
       [](testing::FakeObjectServer&, testing::FakeUdpProt&, testing::FakeCyclicCaller&) {
         testing::FakeMemory::FailAllocation(1);
       },
       kCreate, LoadStep::kCreateModule, kOutOfMemory, kStateInit},
      {"no module created", nullptr, kStartUncreated, LoadStep::kCreateModule, kInvalidState,
       kStateInit},
      {"the server refuses the module's registration",
       [](testing::FakeObjectServer& server, testing::FakeUdpProt&, testing::FakeCyclicCaller&) {
         // The class factory is registered before this plan is set, so here the module's
         // registration is call 1.
         server.RegisterObjectPlan().FailCall(1, kInvalidObjectId);
       },
       kCreateAndStart, LoadStep::kEnterPreop, kInvalidObjectId, kStateInit},
      {"the UDP object refuses the receiver",
       [](testing::FakeObjectServer&, testing::FakeUdpProt& udp, testing::FakeCyclicCaller&) {
         udp.RegisterReceiverPlan().FailCall(1, E_FAIL);
       },
       kCreateAndStart, LoadStep::kEnterOp, E_FAIL, kStateSafeop},
      {"the task refuses the module",
       [](testing::FakeObjectServer&, testing::FakeUdpProt&, testing::FakeCyclicCaller& caller) {
         // The task is asked during the same transition as the UDP object, so this also ends in
         // SAFEOP, and the receiver must be given back by the time the module is unloaded.
         caller.AttachPlan().FailCall(1, kInvalidState);
       },
       kCreateAndStart, LoadStep::kEnterOp, kInvalidState, kStateSafeop},
      {"started already", nullptr, kStartTwice, LoadStep::kEnterPreop, kInvalidState, kStateOp},
      {"started in part already",
       [](testing::FakeObjectServer&, testing::FakeUdpProt& udp, testing::FakeCyclicCaller&) {
         udp.RegisterReceiverPlan().FailCall(1, E_FAIL);
       },
       kStartTwice, LoadStep::kEnterPreop, kInvalidState, kStateSafeop},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.calls != kCreateUnloaded) {
      ASSERT_TRUE(loader.LoadDriver(server, failure));
    }
    // Arranged after LoadDriver, so that the counted calls and allocations are those of the module
    // and not of the driver.
    if (c.arrange != nullptr) c.arrange(server, udp[0], caller);
    LoadedModule module;
    bool done = true;
    // kStartUncreated skips this with done still true, so StartModule is handed an empty record
    // and must refuse it.
    if (c.calls != kStartUncreated) done = loader.CreateModule(0, settings, module, failure);
    // The first start's own outcome is not the case's.
    if (c.calls == kStartTwice) CModuleLoader::StartModule(server, 0, settings, module, failure);
    if (done && c.calls >= kStartUncreated) {
      done = CModuleLoader::StartModule(server, 0, settings, module, failure);
    }
    EXPECT_FALSE(done);
    EXPECT_EQ(failure.step, c.step) << LoadStepName(failure.step);
    EXPECT_EQ(failure.code, c.code);
    EXPECT_EQ(module.reached, c.reached);
    // The two cases without a module have no object to ask. In the others the record and the
    // object must agree even after a failure.
    if (module.object != nullptr) {
      EXPECT_EQ(StateOf(*module.object), c.reached);
    }
    EXPECT_EQ(CModuleLoader::UnloadModule(module), 0u);
    loader.UnloadDriver(server);
    EXPECT_TRUE(server.Registered().empty());
    // These repeat what TearDown checks, but inside the loop, so that a leak is reported with the
    // name of its case.
    EXPECT_EQ(server.References(), 0);
    EXPECT_EQ(udp[0].References(), 0);
    EXPECT_EQ(caller.References(), 0);
    EXPECT_EQ(caller.Attached(), 0u);
    EXPECT_EQ(testing::FakeMemory::Outstanding(), 0);
  }
}

// What still holds the module after the loader has let go shows in what UnloadModule answers.
TEST_F(ModuleLoaderTest, UnloadModuleAnswersWhatTheLastReleaseLeft) {
  LoadedModule none;
  EXPECT_EQ(CModuleLoader::UnloadModule(none), 0u) << "no module";
  ASSERT_TRUE(loader.LoadDriver(server, failure));
  LoadedModule m;
  ASSERT_TRUE(loader.LoadModule(server, 0, settings, m, failure));
  IModuleObject* kept = m.object;
  // Stands for a holder outside the loader and keeps the object alive beyond UnloadModule.
  kept->AddRef();
  // The answer is the count of references left after the loader's last release: 0 when the module
  // is gone, here 1 for the extra reference.
  EXPECT_EQ(CModuleLoader::UnloadModule(m), 1u);
  EXPECT_EQ(StateOf(*kept), kStateInit) << "walked down all the same";
  // This release frees the module. It has to come before TearDown, which counts the memory still
  // outstanding.
  EXPECT_EQ(kept->Release(), 0u);
  loader.UnloadDriver(server);
}

TEST(LoadStepNameTest, NamesEveryStepAsTheKernelHostLogsIt) {
  // STREQ compares the characters; EXPECT_EQ on two C strings would compare their addresses.
  EXPECT_STREQ(LoadStepName(LoadStep::kEnterPreop), "INIT to PREOP");
  EXPECT_STREQ(LoadStepName(LoadStep::kEnterOp), "SAFEOP to OP");
  EXPECT_STREQ(LoadStepName(LoadStep::kMapOutputs), "mapping the outputs");
}

}  // namespace
}  // namespace velmorant::hosting
