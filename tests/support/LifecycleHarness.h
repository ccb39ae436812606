#pragma once

#include <string>
#include <vector>

#include "hosting/ObjectIds.h"
#include "hostlink/LinkParameters.h"
#include "module/ParameterIds.h"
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
    // Configured as a host does, by parameter.
    LinkParameters link = {};
    link.udpPort = kPort;
    ASSERT_EQ(primary->SetObjPara(PID_LinkParameters, sizeof(link), &link, 0), S_OK);
    ASSERT_EQ(primary->SetObjPara(PID_UdpProtOid, 4, &hosting::kFirstUdpProtObjectId, 0), S_OK);
    ASSERT_EQ(primary->SetObjPara(PID_CallerOid, 4, &hosting::kTaskObjectId, 0), S_OK);
    primary->AssignObjectId(hosting::kFirstModuleObjectId);
    primary->AssignObjectName("Axes 1");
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
