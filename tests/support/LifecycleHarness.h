#pragma once

#include <string>
#include <vector>

#include "hosting/ModuleLoader.h"
#include "hosting/ObjectIds.h"
#include "tests/support/ConfigureInInit.h"
#include "tests/support/FakeCyclicCaller.h"
#include "tests/support/FakeObjectServer.h"
#include "tests/support/FakeUdpProt.h"
#include "tests/support/StreamHarness.h"

namespace velmorant::testing {

/// A module with the host objects it resolves: an object server that knows a UdpProt object and
/// a task's cyclic caller. At the end every reference and registration must have been given back.
class LifecycleTest : public StreamTest {
 protected:
  static constexpr uint16_t kPort = 48898;

  void SetUp() override {
    StreamTest::SetUp();
    server.AddObject(hosting::kFirstUdpProtObjectId, &udp);
    server.AddObject(hosting::kTaskObjectId, &caller);
    // Module 0 as every host identifies and configures it, the configuration written in INIT:
    // each test walks the states itself.
    hosting::ModuleSettings settings;
    settings.link.udpPort = kPort;
    hosting::CModuleLoader::IdentifyModule(*primary, 0, settings);
    ASSERT_EQ(ConfigureInInit(*primary, 0, settings), S_OK);
  }

  void TearDown() override {
    ObjectState state = 0;
    primary->ReadObjState(&state);
    if (state == kStateOp) primary->ChangeObjState(kStateSafeop, nullptr, nullptr);
    primary->ChangeObjState(kStateInit, nullptr, nullptr);
    StreamTest::TearDown();
    EXPECT_EQ(server.References(), 0) << "server reference left";
    EXPECT_EQ(udp.References(), 0) << "UdpProt reference left";
    EXPECT_EQ(caller.References(), 0) << "cyclic caller reference left";
    EXPECT_TRUE(server.Registered().empty()) << "object left registered";
    EXPECT_EQ(caller.Attached(), 0u) << "module left attached";
  }

  ObjectState State() {
    ObjectState state = 0;
    primary->ReadObjState(&state);
    return state;
  }

  HRESULT ChangeState(ObjectState target) {
    return primary->ChangeObjState(target, &server, nullptr);
  }

  /// Whether a receiver is registered on `port` now.
  bool Receiving(uint16_t port) const { return udp.Receiver(port) != nullptr; }

  FakeObjectServer server;
  FakeUdpProt udp;
  FakeCyclicCaller caller;
};

}  // namespace velmorant::testing
