/*
 * Drives a module through INIT, PREOP, SAFEOP and OP against fake server, UDP and task objects,
 * and checks what a transition acquires, gives back, traces and returns. The tests share the
 * harness's `module`, `primary`, `server`, `udp` and `caller`, and read or plant private state
 * through `Probe(module)`. Failures are planned on a fake before the call that should meet them. A
 * transition is then judged by its result code, the state reached and what the fakes recorded.
 * Order matters: OP is entered from SAFEOP, and a hold taken in OP has to be given back before the
 * module can leave it.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cstddef>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "hostlink/LinkParameters.h"
#include "module/ParameterIds.h"
#include "tests/support/ByteWriter.h"
#include "tests/support/LifecycleHarness.h"
#include "tests/support/ModuleProbe.h"

namespace velmorant {
namespace {

// Adds nothing to the harness fixture of the same name; it gives the suite a class of its own in
// this unnamed namespace.
class LifecycleTest : public testing::LifecycleTest {};

TEST_F(LifecycleTest, WalksUpToOpAndBackDown) {
  ASSERT_EQ(ChangeState(kStatePreop), S_OK);
  EXPECT_EQ(server.References(), 1);
  EXPECT_EQ(server.Registered().count(hosting::kFirstModuleObjectId), 1u);
  ASSERT_EQ(ChangeState(kStateSafeop), S_OK);
  ASSERT_EQ(ChangeState(kStateOp), S_OK);
  EXPECT_EQ(State(), kStateOp);
  // In OP the module holds itself, so the count rests at `kOwnOpHold`, not at zero; holds from
  // outside come on top of it.
  EXPECT_EQ(Probe(module).opHoldCount, ModuleProbe::kOwnOpHold);
  EXPECT_TRUE(Receiving(kPort));
  EXPECT_EQ(caller.Attached(), 1u);
  ASSERT_EQ(caller.Calls().size(), 1u);
  EXPECT_EQ(caller.Calls()[0].info, &Probe(module).callerInfo);
  // An interface base may lie at another address than the object itself, so the expected pointer
  // is cast to the interface the task was given.
  EXPECT_EQ(caller.Calls()[0].module, static_cast<ICyclicModule*>(module));

  ASSERT_EQ(ChangeState(kStateSafeop), S_OK);
  EXPECT_EQ(Probe(module).opHoldCount, 0);
  EXPECT_FALSE(Receiving(kPort));
  EXPECT_EQ(caller.Attached(), 0u) << "leaving OP detaches from the task";
  EXPECT_EQ(Probe(module).udpProt, nullptr);
  ASSERT_EQ(ChangeState(kStateInit), S_OK);
  EXPECT_EQ(server.References(), 0);
  EXPECT_TRUE(server.Registered().empty());
}

TEST_F(LifecycleTest, OneCallCrossesSeveralStatesButOpOnlyFromAndToSafeop) {
  // `after` is the state expected once the call has returned. A refused jump leaves `from`
  // untouched: INIT to OP is not walked part of the way to SAFEOP.
  const struct {
    const char* name;
    ObjectState from;
    ObjectState target;
    HRESULT result;
    ObjectState after;
  } cases[] = {
      {"INIT to SAFEOP", kStateInit, kStateSafeop, S_OK, kStateSafeop},
      {"INIT to OP", kStateInit, kStateOp, kInvalidState, kStateInit},
      {"PREOP to OP", kStatePreop, kStateOp, kInvalidState, kStatePreop},
      {"SAFEOP to INIT", kStateSafeop, kStateInit, S_OK, kStateInit},
      {"OP to PREOP", kStateOp, kStatePreop, kInvalidState, kStateOp},
      {"OP to INIT", kStateOp, kStateInit, kInvalidState, kStateOp},
      {"PREOP to PREOP", kStatePreop, kStatePreop, S_OK, kStatePreop},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // gtest has already run SetUp for this test, so the manual pair swaps in a fresh module for
    // the case and keeps the calls balanced with gtest's final TearDown.
    TearDown();
    SetUp();
    for (ObjectState step : {kStatePreop, kStateSafeop, kStateOp}) {
      // Relies on the state values rising from INIT to OP. For `from` = SAFEOP the loop walks
      // PREOP and SAFEOP and skips OP; for INIT it makes no step.
      if (c.from >= step) {
        ASSERT_EQ(ChangeState(step), S_OK);
      }
    }
    EXPECT_EQ(ChangeState(c.target), c.result);
    EXPECT_EQ(State(), c.after);
  }
}

TEST_F(LifecycleTest, InitToPreopNeedsAServer) {
  EXPECT_EQ(primary->ChangeObjState(kStatePreop, nullptr, nullptr), E_POINTER);
  EXPECT_EQ(State(), kStateInit);
}

TEST_F(LifecycleTest, FailedRegistrationKeepsInitAndTheServer) {
  // The plan counts calls from 1 and fails that call alone, which is why the second attempt below
  // succeeds without the plan being cleared.
  server.RegisterObjectPlan().FailCall(1, kInvalidObjectId);
  EXPECT_EQ(ChangeState(kStatePreop), kInvalidObjectId);
  EXPECT_EQ(State(), kStateInit);
  EXPECT_EQ(server.References(), 1) << "the server reference stays held";
  EXPECT_EQ(ChangeState(kStatePreop), S_OK) << "and the next try succeeds";
}

TEST_F(LifecycleTest, ObjectIdZeroIsNotRegistered) {
  // An object ID of 0 means there is no registry entry, so neither the way up nor the way down may
  // call the registry.
  primary->AssignObjectId(0);
  ASSERT_EQ(ChangeState(kStatePreop), S_OK);
  EXPECT_TRUE(server.RegistryCalls().empty());
  ASSERT_EQ(ChangeState(kStateInit), S_OK);
  EXPECT_TRUE(server.RegistryCalls().empty());
}

// Every failure on the way into OP leaves SAFEOP with the registrations rolled back.
TEST_F(LifecycleTest, FailuresEnteringOpRollBack) {
  // The rows pin down the order of entry: resolve UdpProt (first resolve call), register the
  // receiver, check and resolve the caller (second resolve call), attach. `receiverWasRegistered`
  // is true for failures after the second step, where the roll-back has a registration to undo.
  const struct {
    const char* name;
    std::function<void()> arrange;
    HRESULT result;
    bool receiverWasRegistered;
  } cases[] = {
      {"caller object ID 0", [this] { Probe(module).callerObjectId = 0; }, kInvalidObjectId, true},
      {"UdpProt not resolved",
       [this] { server.ResolveObjectInterfacePlan().FailCall(1, kInvalidObjectId); },
       kInvalidObjectId, false},
      {"receiver refused", [this] { udp.RegisterReceiverPlan().FailCall(1, kInvalidState); },
       kInvalidState, false},
      {"caller not resolved",
       [this] { server.ResolveObjectInterfacePlan().FailCall(2, kInvalidObjectId); },
       kInvalidObjectId, true},
      {"attach refused", [this] { caller.AttachPlan().FailCall(1, E_FAIL); }, E_FAIL, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TearDown();
    SetUp();
    ASSERT_EQ(ChangeState(kStateSafeop), S_OK);
    // A non-zero setpoint planted in SAFEOP shows afterwards whether the run-time state was reset
    // although the entry failed.
    Probe(module).setpointPosition[3] = 7.0;
    Probe(module).limitSet0[3].maxVelocity = 2.0;
    c.arrange();
    // Taken just before the attempt, so the loop below looks only at receiver calls made by the
    // failing entry and its roll-back.
    const size_t callsBefore = udp.ReceiverCalls().size();
    EXPECT_EQ(ChangeState(kStateOp), c.result);
    EXPECT_EQ(State(), kStateSafeop);
    EXPECT_EQ(Probe(module).opHoldCount, 0);
    EXPECT_FALSE(Receiving(kPort));
    EXPECT_EQ(Probe(module).udpProt, nullptr);
    EXPECT_EQ(Probe(module).cyclicCaller, nullptr);
    EXPECT_EQ(caller.Attached(), 0u);
    // Both interfaces are back at zero references, so the roll-back also released what it had
    // resolved; clearing the pointers alone would not show that.
    EXPECT_EQ(udp.References(), 0);
    EXPECT_EQ(caller.References(), 0);
    int unregisters = 0;
    for (size_t i = callsBefore; i < udp.ReceiverCalls().size(); ++i) {
      const auto& call = udp.ReceiverCalls()[i];
      if (call.operation == testing::FakeUdpProt::ReceiverOperation::kUnregister) ++unregisters;
    }
    // A receiver that was refused, or not reached, must not be unregistered, and one that was
    // accepted must be unregistered exactly once.
    EXPECT_EQ(unregisters, c.receiverWasRegistered ? 1 : 0);
    // The resets were done all the same.
    EXPECT_EQ(Probe(module).setpointPosition[3], 0.0);
  }
}

TEST_F(LifecycleTest, EnteringOpWhileHeldIsRefused) {
  ASSERT_EQ(ChangeState(kStateSafeop), S_OK);
  // A count above zero in SAFEOP stands for a user who has not let go yet. Entry must be refused
  // before the first step, and the foreign hold must stay counted.
  Probe(module).opHoldCount = 1;  // a holder of the OP before
  EXPECT_EQ(ChangeState(kStateOp), kAccessDenied);
  EXPECT_EQ(State(), kStateSafeop);
  EXPECT_EQ(Probe(module).opHoldCount, 1);
  EXPECT_TRUE(udp.ReceiverCalls().empty()) << "nothing was attempted";
  // Nothing else in this test gives the planted hold back, so it is zeroed by hand before the
  // fixture cleans up.
  Probe(module).opHoldCount = 0;
}

TEST_F(LifecycleTest, OpWithoutUdpLinkNeverResolvesUdpProt) {
  // With ID 0 the module runs in OP without a UDP link. The single resolve call left is the one
  // for the task, which is the second call when a link is configured.
  Probe(module).udpProtObjectId = 0;
  ASSERT_EQ(ChangeState(kStateSafeop), S_OK);
  ASSERT_EQ(ChangeState(kStateOp), S_OK);
  EXPECT_EQ(Probe(module).udpProt, nullptr);
  ASSERT_EQ(server.ResolveCalls().size(), 1u);
  EXPECT_EQ(server.ResolveCalls()[0].objectId, hosting::kTaskObjectId);
}

TEST_F(LifecycleTest, EnteringOpResetsTheRunTimeStateOnly) {
  ASSERT_EQ(ChangeState(kStateSafeop), S_OK);
  for (AxisLimits* set : {Probe(module).limitSet1, Probe(module).limitSet0}) {
    // In order: maxVelocity 3, maxAcceleration 4, correctionGain 0.5, minPosition -2, maxPosition
    // 2, startPosition 1. The values differ from one another, so a field that was reset or swapped
    // shows up in the checks below.
    set[5] = {3.0, 4.0, 0.5, -2.0, 2.0, 1.0};
  }
  // The fields from here to `lastStatusTime` belong to the stream and must be zero after entry.
  // The four from `appliedSequence` on must keep their values, as they describe the host's
  // parameters or count across runs.
  Probe(module).setpointVelocity[5] = 1.0;
  Probe(module).lastPosition[5] = 1.0;
  Probe(module).framesInMessage = 4;
  Probe(module).longBufferStreak = 9;
  Probe(module).lastStatusSent = 3;
  Probe(module).lastStatusTime = 99;
  Probe(module).appliedSequence = 17;
  Probe(module).parametersReceived = 1;
  Probe(module).limitSetActive = 1;
  Probe(module).moduleOutputs.starvationCount = 5u;
  ASSERT_EQ(ChangeState(kStateOp), S_OK);
  // The host's limits survive whole: a stream is never applied without them.
  for (const AxisLimits* set : {Probe(module).limitSet1, Probe(module).limitSet0}) {
    EXPECT_EQ(set[5].maxVelocity, 3.0);
    EXPECT_EQ(set[5].maxAcceleration, 4.0);
    EXPECT_EQ(set[5].correctionGain, 0.5);
    EXPECT_EQ(set[5].minPosition, -2.0);
    EXPECT_EQ(set[5].maxPosition, 2.0);
    EXPECT_EQ(set[5].startPosition, 1.0);
  }
  EXPECT_EQ(Probe(module).setpointVelocity[5], 0.0);
  EXPECT_EQ(Probe(module).lastPosition[5], 0.0);
  EXPECT_EQ(Probe(module).framesInMessage, 0);
  EXPECT_EQ(Probe(module).longBufferStreak, 0);
  EXPECT_EQ(Probe(module).lastStatusSent, 0);
  EXPECT_EQ(Probe(module).lastStatusTime, 0);
  EXPECT_EQ(Probe(module).appliedSequence, 17);
  EXPECT_EQ(Probe(module).parametersReceived, 1u);
  EXPECT_EQ(Probe(module).limitSetActive, 1);
  EXPECT_EQ(Probe(module).moduleOutputs.starvationCount.Get(), 5u);
}

TEST_F(LifecycleTest, LeavingOpFreesTheQueueAndReenteringAttachesAfresh) {
  ASSERT_EQ(ChangeState(kStateSafeop), S_OK);
  ASSERT_EQ(ChangeState(kStateOp), S_OK);
  SendLimits(AxisLimits{});
  SendNumberedFrames(1, 20);
  // Each queued frame is one allocation: 20 frames plus the object and its name make 22. Leaving
  // OP must bring this back to 2, or frames leak at each exit.
  EXPECT_EQ(testing::FakeMemory::Outstanding(), 22);
  ASSERT_EQ(ChangeState(kStateSafeop), S_OK);
  EXPECT_EQ(Probe(module).frameQueue.head, nullptr);
  EXPECT_EQ(testing::FakeMemory::Outstanding(), 2) << "the object and its name";
  ASSERT_EQ(ChangeState(kStateOp), S_OK);
  EXPECT_EQ(caller.Attached(), 1u);
  EXPECT_EQ(caller.Calls().size(), 3u) << "attach, detach, attach";
}

// The text goes out once per request: one made before OP waits for the first cycle in OP, and
// entering OP again sends nothing unless the configuration asks again.
TEST_F(LifecycleTest, TextRequestedBeforeOpGoesOutOnceInTheFirstCycleInOp) {
  LinkParameters link = {};
  link.udpPort = kPort;
  link.messageAddress = MakeIpv4Address(10, 0, 0, 9);
  link.messagePort = 6001;
  // The link is set as one whole structure while the module is still in INIT, so it is in place
  // when OP is entered.
  ASSERT_EQ(primary->SetObjPara(PID_LinkParameters, sizeof(link), &link, 0), S_OK);
  ASSERT_EQ(ChangeState(kStateSafeop), S_OK);
  ModuleInputs& inputs = Probe(module).moduleInputs;
  // Copies six bytes to include the terminating zero; the datagram checked below carries the five
  // letters without it.
  std::memcpy(inputs.messageText, "hello", 6);
  inputs.messagePending = 1;
  // Nothing is attached to the task in SAFEOP, so this runs no module code and the request stays
  // pending.
  caller.RunAttached(&task);
  EXPECT_TRUE(udp.Sent().empty()) << "no cycle runs before OP";

  ASSERT_EQ(ChangeState(kStateOp), S_OK);
  caller.RunAttached(&task);
  ASSERT_EQ(udp.Sent().size(), 1u);
  EXPECT_EQ(udp.Sent()[0].remotePort, 6001);
  EXPECT_EQ(udp.Sent()[0].payload, (std::vector<uint8_t>{'h', 'e', 'l', 'l', 'o'}));
  // A second cycle in the same stay in OP; the final count of 1 covers it as well as the re-entry.
  caller.RunAttached(&task);

  ASSERT_EQ(ChangeState(kStateSafeop), S_OK);
  ASSERT_EQ(ChangeState(kStateOp), S_OK);
  for (int cycle = 0; cycle < 3; ++cycle) caller.RunAttached(&task);
  EXPECT_EQ(udp.Sent().size(), 1u) << "not again at the next entry into OP";
  EXPECT_EQ(Probe(module).moduleOutputs.messagesSent.Get(), 1);
}

TEST_F(LifecycleTest, UnregistersThePortItRegistered) {
  ASSERT_EQ(ChangeState(kStateSafeop), S_OK);
  ASSERT_EQ(ChangeState(kStateOp), S_OK);
  // The port changes while the receiver is registered on `kPort`. The exit has to unregister the
  // port used at entry, not the one now configured, or `kPort` would stay registered.
  Probe(module).EditLink([](LinkParameters& l) { l.udpPort = uint16_t{50000}; });
  ASSERT_EQ(ChangeState(kStateSafeop), S_OK);
  EXPECT_FALSE(Receiving(kPort));
  ASSERT_EQ(ChangeState(kStateOp), S_OK);
  EXPECT_TRUE(Receiving(50000)) << "the new port takes effect at the next entry into OP";
}

TEST_F(LifecycleTest, DeferredExitRunsWhenTheLastOutsideHoldIsGivenBack) {
  ASSERT_EQ(ChangeState(kStateSafeop), S_OK);
  ASSERT_EQ(ChangeState(kStateOp), S_OK);
  ASSERT_EQ(primary->TryHoldOp(), S_OK);
  EXPECT_EQ(Probe(module).opHoldCount, ModuleProbe::kOwnOpHold + 1);

  // The deferred exit gives back the module's own hold at once: `kOwnOpHold` + 1 drops to 1. The
  // receiver stays registered and the state stays OP until the outside hold goes too.
  EXPECT_EQ(ChangeState(kStateSafeop), S_FALSE) << "deferred: not there yet";
  EXPECT_EQ(State(), kStateOp) << "deferred while held";
  EXPECT_EQ(Probe(module).pendingState, kStateSafeop);
  EXPECT_TRUE(Receiving(kPort));
  // A repeated request must not take the own hold off a second time; the count would then reach 0
  // with the user still holding.
  EXPECT_EQ(ChangeState(kStateSafeop), S_FALSE) << "asking again changes nothing";
  EXPECT_EQ(Probe(module).opHoldCount, 1) << "the image user's hold alone";

  // This release takes the count from 1 to 0, so the pending exit runs inside the call, and its
  // effects can be checked straight after it.
  EXPECT_EQ(primary->ReleaseOpHold(), S_OK);
  EXPECT_EQ(State(), kStateSafeop);
  EXPECT_EQ(Probe(module).pendingState, 0);
  EXPECT_EQ(Probe(module).opHoldCount, 0);
  EXPECT_FALSE(Receiving(kPort));
}

TEST_F(LifecycleTest, HoldsOutsideOpFail) {
  ASSERT_EQ(ChangeState(kStateSafeop), S_OK);
  // `TryHoldOp` does not change the state: in SAFEOP it fails, whereas `HoldOp` enters OP first.
  EXPECT_EQ(primary->TryHoldOp(), E_FAIL);
  EXPECT_EQ(primary->ReleaseOpHold(), kInvalidState);
  IImageAccess* image = nullptr;
  ASSERT_EQ(QueryInterfaceAs(*primary, kIidImageAccess, image), S_OK);
  // Unmapping gives back a hold, so without one it fails with the same code as `ReleaseOpHold` and
  // must not push the count below 0.
  EXPECT_EQ(image->UnmapImage(), kInvalidState);
  image->Release();
  EXPECT_EQ(Probe(module).opHoldCount, 0);
  EXPECT_EQ(State(), kStateSafeop);
}

TEST_F(LifecycleTest, HoldOpBringsAModuleInSafeopIntoOp) {
  ASSERT_EQ(ChangeState(kStateSafeop), S_OK);
  EXPECT_EQ(primary->HoldOp(), S_OK);
  EXPECT_EQ(State(), kStateOp);
  EXPECT_EQ(Probe(module).opHoldCount, ModuleProbe::kOwnOpHold + 1);
  // A hold left over would defer a later move out of OP, so the test returns the one it took.
  EXPECT_EQ(primary->ReleaseOpHold(), S_OK);
}

TEST_F(LifecycleTest, HoldOpFromPreopFailsWithTheStateCode) {
  ASSERT_EQ(ChangeState(kStatePreop), S_OK);
  // `HoldOp` tries the step to OP, which is refused from PREOP; the caller gets that code and no
  // hold remains counted.
  EXPECT_EQ(primary->HoldOp(), kInvalidState);
  EXPECT_EQ(Probe(module).opHoldCount, 0);
}

TEST_F(LifecycleTest, FailedUnregistrationLeavesPreopWithoutServerThatCanStartAgain) {
  ASSERT_EQ(ChangeState(kStateSafeop), S_OK);
  // SAFEOP to INIT passes through PREOP. The failure hits the second step, so the module stops in
  // PREOP instead of returning to SAFEOP.
  server.UnregisterObjectPlan().FailCall(1, kInvalidObjectId);
  EXPECT_EQ(ChangeState(kStateInit), kInvalidObjectId);
  EXPECT_EQ(State(), kStatePreop);
  EXPECT_EQ(Probe(module).server, nullptr) << "the server reference is already released";

  EXPECT_EQ(ChangeState(kStateSafeop), S_OK);
  // Calls the module directly to pass a null server. PREOP to SAFEOP works without one, but
  // entering OP needs a server to resolve objects, and the module holds none at this point.
  EXPECT_EQ(primary->ChangeObjState(kStateOp, nullptr, nullptr), E_POINTER);
  EXPECT_EQ(State(), kStateSafeop);
  EXPECT_EQ(ChangeState(kStateInit), S_OK);

  // The entry the failed call left behind goes with the server's own clean-up.
  server.UnregisterObject(hosting::kFirstModuleObjectId);
  ASSERT_EQ(ChangeState(kStateSafeop), S_OK);
  EXPECT_EQ(ChangeState(kStateOp), S_OK);
}

TEST_F(LifecycleTest, TraceLinesOfEnteringOpByLevel) {
  const std::vector<std::string> information = {
      "CVelmorantInterfaceModule::OpenUDPServer() <<< Register UdpProt",
      "CVelmorantInterfaceModule::OpenUDPServer() <<< Server: UdpProt listen to Port: 48898",
  };
  std::vector<std::string> detail = {
      "CVelmorantInterfaceModule::AddModuleToCaller() >>> ",
      "CVelmorantInterfaceModule::AddModuleToCaller() <<< hr=0x00000000",
      "CVelmorantInterfaceModule::SetObjStateSO() <<< hr=0x00000000"};
  // The information lines go in front because the UDP server is opened before the module is added
  // to the caller; the comparison below is sensitive to order.
  detail.insert(detail.begin(), information.begin(), information.end());
  const struct {
    int32_t level;
    std::vector<std::string> lines;
  } cases[] = {{0, {}}, {3, information}, {4, detail}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.level);
    TearDown();
    SetUp();
    ASSERT_EQ(ChangeState(kStateSafeop), S_OK);
    Probe(module).traceLevel = c.level;
    // Drops anything recorded on the way to SAFEOP, so the texts compared belong to the entry into
    // OP alone.
    server.Clear();
    ASSERT_EQ(ChangeState(kStateOp), S_OK);
    EXPECT_EQ(server.Texts(), c.lines);
    for (const auto& line : server.Lines()) {
      // Both information lines name `OpenUDPServer` and no detail line does, so the method name is
      // enough to tell which class flag a line must carry.
      const bool isInformation = line.text.find("OpenUDPServer") != std::string::npos;
      EXPECT_EQ(line.flags, isInformation ? kLogClassInformation : kLogClassDetail) << line.text;
    }
  }
}

TEST_F(LifecycleTest, TraceLinesOfTheOtherTransitions) {
  Probe(module).traceLevel = 4;
  ASSERT_EQ(ChangeState(kStateSafeop), S_OK);
  ASSERT_EQ(ChangeState(kStateOp), S_OK);
  server.Clear();
  ASSERT_EQ(ChangeState(kStateSafeop), S_OK);
  ASSERT_EQ(ChangeState(kStateInit), S_OK);
  // The detach is nested inside the step from OP to SAFEOP. The step from PREOP to INIT adds no
  // line, even at level 4.
  const std::vector<std::string> expected = {
      "CVelmorantInterfaceModule::SetObjStateOS() >>> ",
      "CVelmorantInterfaceModule::RemoveModuleFromCaller() >>> ",
      "CVelmorantInterfaceModule::RemoveModuleFromCaller() <<< ",
      "CVelmorantInterfaceModule::SetObjStateOS() <<< hr=0x00000000",
      "CVelmorantInterfaceModule::SetObjStateSP() >>> ",
      "CVelmorantInterfaceModule::SetObjStateSP() <<< hr=0x00000000",
  };
  EXPECT_EQ(server.Texts(), expected);
}

TEST_F(LifecycleTest, RefusedReceiverIsTracedAsAnError) {
  ASSERT_EQ(ChangeState(kStateSafeop), S_OK);
  // Level 1 lets the error through but none of the detail lines, so exactly one line is expected.
  Probe(module).traceLevel = 1;
  udp.RegisterReceiverPlan().FailCall(1, kInvalidState);
  EXPECT_EQ(ChangeState(kStateOp), kInvalidState);
  ASSERT_EQ(server.Lines().size(), 1u);
  EXPECT_EQ(
      server.Lines()[0].text,
      "CVelmorantInterfaceModule::OpenUDPServer() <<< Server: UdpProtRegisterReceiver failed on "
      "Port: 48898");
  EXPECT_EQ(server.Lines()[0].flags, kLogClassError);
}

}  // namespace
}  // namespace velmorant

namespace velmorant {
namespace {

class LifecycleListTest : public testing::LifecycleTest {};

TEST_F(LifecycleListTest, FailingInitialListRemovesTheServerEntryAgain) {
  testing::ByteWriter list;
  // The 2 matches the two entries that follow. An entry is a zero word, the parameter ID, the data
  // length in bytes and the data: 4 bytes for the first, 8 for the second.
  list.U32(0).U16(2).U16(0).U32(0);
  list.U32(0).U32(0x03002103).U32(4).I32(4);         // trace level 4
  list.U32(0).U32(0x03002060).U32(8).U32(1).U32(2);  // caller ID with a wrong length
  const auto* initData = reinterpret_cast<const InitParameterList*>(list.Data());
  // The returned code is 0x98112705, while the trace line below shows 0x98110705. They differ by
  // 0x2000, so one cannot stand in for the other in these checks.
  EXPECT_EQ(primary->ChangeObjState(kStatePreop, &server, initData), ToResult(0x98112705u));
  EXPECT_EQ(State(), kStateInit);
  EXPECT_EQ(Probe(module).traceLevel, 4) << "the entry before the failure stays applied";
  EXPECT_TRUE(server.Registered().empty());
  // Two calls mean the object was registered before the list was applied, and the failure then had
  // to take that entry out again. Parameters already applied are not undone.
  ASSERT_EQ(server.RegistryCalls().size(), 2u);
  EXPECT_EQ(server.RegistryCalls()[1].operation,
            testing::FakeObjectServer::RegistryOperation::kUnregister);
  ASSERT_FALSE(server.Lines().empty());
  EXPECT_EQ(server.Lines().back().text,
            "SetObjPara failed ('Module 1' OID 0x01010010) hr = 0x98110705, PID = 0x03002060, "
            "LEN = 8");
}

TEST_F(LifecycleListTest, ImageSizesInEveryStateAndNoHoldWithoutAnOutPointer) {
  IImageAccess* image = nullptr;
  ASSERT_EQ(QueryInterfaceAs(*primary, kIidImageAccess, image), S_OK);
  for (ObjectState state : {kStateInit, kStatePreop, kStateSafeop, kStateOp}) {
    SCOPED_TRACE(state);
    ASSERT_EQ(ChangeState(state), S_OK);
    uint32_t inputs = 0;
    uint32_t outputs = 0;
    EXPECT_EQ(image->QueryImageSize(0, &inputs), S_OK);
    EXPECT_EQ(image->QueryImageSize(1, &outputs), S_OK);
    // Area 0 is the input image and area 1 the output image. Their sizes are fixed in every state,
    // so a change to either structure's layout has to be matched here.
    EXPECT_EQ(inputs, 669u);
    EXPECT_EQ(outputs, 1304u);
    EXPECT_EQ(image->QueryImageSize(0, nullptr), E_POINTER);
  }
  const int32_t holds = Probe(module).opHoldCount;
  EXPECT_EQ(image->MapImage(4, 0, 0, nullptr), E_POINTER);
  EXPECT_EQ(Probe(module).opHoldCount, holds);
  void* out = nullptr;
  // Asks for 4 bytes at offset 669 of the 669-byte input image, which starts right at its end.
  EXPECT_EQ(image->MapImage(4, 669, 0, &out), kInvalidData) << "a refused range gives it back";
  EXPECT_EQ(Probe(module).opHoldCount, holds);
  image->Release();
}

TEST_F(LifecycleListTest, MapImageBringsSafeopIntoOpUntilUnmapped) {
  ASSERT_EQ(ChangeState(kStateSafeop), S_OK);
  IImageAccess* image = nullptr;
  ASSERT_EQ(QueryInterfaceAs(*primary, kIidImageAccess, image), S_OK);
  void* outputs = nullptr;
  ASSERT_EQ(image->MapImage(1304, 0, 1, &outputs), S_OK);
  // The mapping is the module's own output structure, not a copy, which is why it has to hold OP
  // for as long as it is in use.
  EXPECT_EQ(outputs, static_cast<void*>(&Probe(module).moduleOutputs));
  EXPECT_EQ(State(), kStateOp);
  EXPECT_EQ(ChangeState(kStateSafeop), S_FALSE);
  EXPECT_EQ(State(), kStateOp) << "held by the mapping";
  // Returns the last hold, so the exit deferred above completes inside this call.
  EXPECT_EQ(image->UnmapImage(), S_OK);
  EXPECT_EQ(State(), kStateSafeop);
  image->Release();
}

// A poll puts datagrams off only to a UdpProt that says it keeps them; one that does not know
// the answer could lose what is put off, so it gets every datagram taken.
TEST_F(LifecycleTest, OnlyAUdpProtThatKeepsWhatIsPutOffIsAnsweredSFalse) {
  // Both rounds use the same module. The drain and the step back to SAFEOP at the end of a round
  // let the next one start with an empty queue and read `keepsPutOff` anew on entering OP.
  for (const bool keeps : {true, false}) {
    SCOPED_TRACE(keeps ? "keeps" : "does not say");
    udp.keepsPutOff = keeps;
    ASSERT_EQ(ChangeState(kStateSafeop), S_OK);
    ASSERT_EQ(ChangeState(kStateOp), S_OK);
    EXPECT_EQ(Probe(module).udpKeepsPutOff, keeps);
    constexpr int kMessages = 100;  // 100 x 18 units, beyond one poll's work
    for (int m = 0; m < kMessages; ++m) {
      testing::ByteWriter w;
      // Message m starts at sequence 1 + 10 * m, so message 0 starts at 1 and message 1 at 11. Ten
      // pairs of a zero word and a zero position follow, matching the 10 in the header.
      w.Tag("!CP_DAT#").I32(1 + 10 * m).U16(0).U8(0).U8(10).U8(1).U8(0);
      for (int i = 0; i < 10; ++i) w.U32(0).F64(0.0);
      udp.QueueDatagram(kPort, w.bytes);
    }
    // The fake's results pile up over cycles and rounds; this offset cuts out the answers given in
    // the single cycle below.
    const size_t before = udp.DeliveryResults().size();
    caller.RunAttached(&task);
    const std::vector<HRESULT> results(
        udp.DeliveryResults().begin() + static_cast<std::ptrdiff_t>(before),
        udp.DeliveryResults().end());
    const auto taken = static_cast<int>(std::count(results.begin(), results.end(), S_OK));
    if (keeps) {
      EXPECT_LT(taken, kMessages);
      // Once a datagram is put off, nothing more is delivered in that cycle, so the refusal is the
      // last answer.
      EXPECT_EQ(results.back(), S_FALSE);
    } else {
      EXPECT_EQ(taken, kMessages);
      // One answer for each message shows that none was put off and offered again.
      EXPECT_EQ(results.size(), static_cast<size_t>(kMessages));
    }
    while (udp.Queued() > 0) caller.RunAttached(&task);
    ASSERT_EQ(ChangeState(kStateSafeop), S_OK);
  }
}

}  // namespace
}  // namespace velmorant
