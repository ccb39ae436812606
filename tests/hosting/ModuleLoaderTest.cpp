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
    server.AddObject(kTaskObjectId, &caller);
    for (int i = 0; i < 3; ++i) {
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

  void TearDown() override {
    EXPECT_EQ(server.References(), 0) << "server reference left";
    EXPECT_EQ(caller.References(), 0) << "caller reference left";
    for (const testing::FakeUdpProt& link : udp) EXPECT_EQ(link.References(), 0);
    EXPECT_EQ(caller.Attached(), 0u) << "module left attached";
    EXPECT_TRUE(server.Registered().empty()) << "object left registered";
    EXPECT_EQ(testing::FakeMemory::Outstanding(), 0) << "memory left behind";
  }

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
    ModuleSettings own = settings;
    const auto port = static_cast<uint16_t>(settings.link.udpPort.Get() + i);
    own.link.udpPort = port;
    ASSERT_TRUE(loader.LoadModule(server, i, own, modules[i], failure));
    LoadedModule& m = modules[i];
    EXPECT_EQ(m.reached, kStateOp);
    ObjectState state = 0;
    m.object->ReadObjState(&state);
    EXPECT_EQ(state, kStateOp);
    EXPECT_NE(m.inputs, nullptr);
    EXPECT_NE(m.outputs, nullptr);
    EXPECT_EQ(m.object->ObjectIdValue(), kFirstModuleObjectId + static_cast<uint32_t>(i));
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
  EXPECT_EQ(caller.Attached(), 2u);
  for (LoadedModule& m : modules) {
    CModuleLoader::UnloadModule(m);
    EXPECT_EQ(m.object, nullptr);
    EXPECT_EQ(m.inputs, nullptr);
  }
  loader.UnloadDriver(server);
}

// Each step that fails is named with its code, and what the load reached is undone whole.
TEST_F(ModuleLoaderTest, AFailedStepIsNamedWithItsCodeAndUndoneWhole) {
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
    server.RegisterObjectPlan().Clear();
    udp[0].RegisterReceiverPlan().Clear();
    c.arrange(server, udp[0]);
    LoadedModule module;
    const bool loaded = loader.LoadDriver(server, failure) &&
                        loader.LoadModule(server, 0, settings, module, failure);
    EXPECT_FALSE(loaded);
    EXPECT_EQ(failure.step, c.step) << LoadStepName(failure.step);
    EXPECT_EQ(failure.code, c.code);
    EXPECT_EQ(module.reached, c.reached);
    if (c.inDriver) {
      EXPECT_EQ(module.object, nullptr);
    }
    CModuleLoader::UnloadModule(module);
    loader.UnloadDriver(server);
    EXPECT_TRUE(server.Registered().empty());
    EXPECT_EQ(udp[0].References(), 0);
  }
}

TEST(LoadStepNameTest, NamesEveryStepAsTheKernelHostLogsIt) {
  EXPECT_STREQ(LoadStepName(LoadStep::kEnterPreop), "INIT to PREOP");
  EXPECT_STREQ(LoadStepName(LoadStep::kEnterOp), "SAFEOP to OP");
  EXPECT_STREQ(LoadStepName(LoadStep::kMapOutputs), "mapping the outputs");
}

}  // namespace
}  // namespace velmorant::hosting
