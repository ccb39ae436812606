/*
 * Checks when a module may leave OP while others hold it there. Cases use the fixture's primary
 * interface for state changes and direct holds and a separate image interface for maps, then
 * compare the state, the hold count and the references left on the host fakes. Short sequences
 * come from a table, hooks in the fake caller look into a transition while it runs, and threads
 * mix maps, parameter writes and state changes. The tests go to SAFEOP first, since they enter OP
 * from there, and hooks that capture locals are cleared before those locals go away.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "module/ParameterIds.h"
#include "tests/support/FakeHostLock.h"
#include "tests/support/LifecycleHarness.h"
#include "tests/support/ModuleProbe.h"

// OP holds and transitions as image users and the system manager mix them, on one thread and on
// several.

namespace velmorant {
namespace {

// OP's own share of the hold count. A module in OP that nobody else holds shows this value. A
// request to leave OP takes the share away, so what remains is the number of holds still delaying
// the exit.
constexpr int32_t kOwn = ModuleProbe::kOwnOpHold;
// A result no operation gives.
constexpr HRESULT kNotRun = ToResult(0x8000FFFFu);

class OpHoldTest : public testing::LifecycleTest {
 protected:
  void SetUp() override {
    testing::LifecycleTest::SetUp();
    ASSERT_EQ(QueryInterfaceAs(*primary, kIidImageAccess, image), S_OK);
  }
  // The image reference goes back before the base takes the module down. Clearing the pointer
  // keeps a later TearDown from releasing it twice if the SetUp in between stops early.
  void TearDown() override {
    if (image != nullptr) image->Release();
    image = nullptr;
    testing::LifecycleTest::TearDown();
  }

  // What a module holds of its host at the end of a case, beside its state.
  void ExpectHostObjectsOf(ObjectState state) {
    // In OP the port receives, one caller is attached and the UDP and caller objects carry one
    // reference each. In other states all four are back to nothing, so a leaked reference or
    // registration shows here.
    const bool op = state == kStateOp;
    EXPECT_EQ(Receiving(kPort), op);
    EXPECT_EQ(caller.Attached(), op ? 1u : 0u);
    EXPECT_EQ(udp.References(), op ? 1 : 0);
    EXPECT_EQ(caller.References(), op ? 1 : 0);
  }

  // An owned reference, null until SetUp has queried it and again after TearDown.
  IImageAccess* image = nullptr;
};

// kTry and kHold are separate calls on the primary interface, while the map steps go through the
// image interface. The two bad maps differ in what is wrong: an area index that does not exist, or
// an offset at the area's end.
enum class Step { kOp, kSafeop, kTry, kHold, kRelease, kMap, kMapBadArea, kMapPastEnd, kUnmap };

// The result is compared exactly, so S_FALSE for an exit that has to wait and S_OK for one that is
// done are different outcomes.
struct StepResult {
  Step step;
  HRESULT result;
};

// A start other than kStateOp leaves the module in SAFEOP. The holds are the total after the last
// step, OP's own share included.
struct HoldCase {
  const char* name;
  ObjectState start;
  std::vector<StepResult> steps;
  ObjectState state;
  int32_t holds;
};

// Example for the totals: kMap from SAFEOP enters OP and gives kOwn + 1. kSafeop then answers
// S_FALSE and removes the own share, which leaves 1. kUnmap brings the count to 0 and thereby
// completes the exit.
const HoldCase kHoldCases[] = {
    {"a release without a hold is refused and leaves OP's own hold",
     kStateOp,
     {{Step::kRelease, kInvalidState}, {Step::kUnmap, kInvalidState}},
     kStateOp,
     kOwn},
    {"after an unmatched release, leaving OP still leaves",
     kStateOp,
     {{Step::kUnmap, kInvalidState}, {Step::kSafeop, S_OK}},
     kStateSafeop,
     0},
    {"holds outside OP are refused",
     kStateSafeop,
     {{Step::kTry, E_FAIL}, {Step::kRelease, kInvalidState}, {Step::kUnmap, kInvalidState}},
     kStateSafeop,
     0},
    {"the last release finishes a deferred exit",
     kStateOp,
     {{Step::kTry, S_OK},
      {Step::kHold, S_OK},
      {Step::kSafeop, S_FALSE},
      {Step::kRelease, S_OK},
      {Step::kRelease, S_OK}},
     kStateSafeop,
     0},
    {"a release more than was held, after the exit, is refused",
     kStateOp,
     {{Step::kTry, S_OK}, {Step::kSafeop, S_FALSE}, {Step::kRelease, S_OK}, {Step::kRelease,
                                                                             kInvalidState}},
     kStateSafeop,
     0},
    {"a hold while the exit waits is granted and delays it",
     kStateOp,
     {{Step::kTry, S_OK}, {Step::kSafeop, S_FALSE}, {Step::kTry, S_OK}, {Step::kRelease, S_OK}},
     kStateOp,
     1},
    {"asking for OP withdraws the waiting exit",
     kStateOp,
     {{Step::kTry, S_OK}, {Step::kSafeop, S_FALSE}, {Step::kOp, S_OK}, {Step::kRelease, S_OK}},
     kStateOp,
     kOwn},
    {"after a withdrawn exit, leaving OP leaves at once",
     kStateOp,
     {{Step::kTry, S_OK},
      {Step::kSafeop, S_FALSE},
      {Step::kOp, S_OK},
      {Step::kRelease, S_OK},
      {Step::kSafeop, S_OK}},
     kStateSafeop,
     0},
    {"a map brings SAFEOP into OP and holds it",
     kStateSafeop,
     {{Step::kMap, S_OK}, {Step::kSafeop, S_FALSE}},
     kStateOp,
     1},
    {"an unmap finishes the exit it held up",
     kStateSafeop,
     {{Step::kMap, S_OK}, {Step::kSafeop, S_FALSE}, {Step::kUnmap, S_OK}},
     kStateSafeop,
     0},
    {"a map of an area the module lacks changes no state",
     kStateSafeop,
     {{Step::kMapBadArea, kInvalidParameter}},
     kStateSafeop,
     0},
    {"a map past the area's end changes no state",
     kStateSafeop,
     {{Step::kMapPastEnd, kInvalidData}},
     kStateSafeop,
     0},
    {"a refused map in OP takes no hold",
     kStateOp,
     {{Step::kMapBadArea, kInvalidParameter}, {Step::kSafeop, S_OK}},
     kStateSafeop,
     0},
};

TEST_F(OpHoldTest, SequencesOfHoldsAndTransitionsEndWhereTheyShould) {
  for (const HoldCase& c : kHoldCases) {
    SCOPED_TRACE(c.name);
    // The framework has already run SetUp once, so the first pass throws that module away.
    // Rebuilding for each case keeps holds and a waiting exit from leaking into the next one.
    TearDown();
    SetUp();
    ASSERT_EQ(ChangeState(kStateSafeop), S_OK);
    if (c.start == kStateOp) {
      ASSERT_EQ(ChangeState(kStateOp), S_OK);
    }
    int index = 0;
    for (const StepResult& s : c.steps) {
      SCOPED_TRACE("step " + std::to_string(index++));
      void* pointer = nullptr;
      // If a step had no case in the switch, this value would remain and the comparison below
      // would fail.
      HRESULT hr = kNotRun;
      switch (s.step) {
        case Step::kOp:
          hr = ChangeState(kStateOp);
          break;
        case Step::kSafeop:
          hr = ChangeState(kStateSafeop);
          break;
        case Step::kTry:
          hr = primary->TryHoldOp();
          break;
        case Step::kHold:
          hr = primary->HoldOp();
          break;
        case Step::kRelease:
          hr = primary->ReleaseOpHold();
          break;
        case Step::kMap:
          hr = image->MapImage(kOutputsSize, 0, kOutputsArea, &pointer);
          break;
        case Step::kMapBadArea:
          // Offset and length would fit either real area, so the area index alone is the reason
          // for the refusal.
          hr = image->MapImage(4, 0, 7, &pointer);
          break;
        case Step::kMapPastEnd:
          // The offset equals the area's size, which is the first byte behind it.
          hr = image->MapImage(4, kInputsSize, kInputsArea, &pointer);
          break;
        case Step::kUnmap:
          hr = image->UnmapImage();
          break;
      }
      EXPECT_EQ(hr, s.result);
      // 0 from a state change means the state is there; a refused map writes no pointer.
      if ((s.step == Step::kOp || s.step == Step::kSafeop) && hr == S_OK) {
        EXPECT_EQ(State(), s.step == Step::kOp ? kStateOp : kStateSafeop);
      }
      if (s.step == Step::kMapBadArea || s.step == Step::kMapPastEnd) {
        EXPECT_EQ(pointer, nullptr);
      }
    }
    EXPECT_EQ(State(), c.state);
    // State, count and host objects are compared before the leftover holds are given back, because
    // the last release can itself finish a waiting exit and change all three.
    EXPECT_EQ(Probe(module).opHoldCount, c.holds);
    ExpectHostObjectsOf(c.state);
    // Whatever the case left held is given back, so the way down finds a module it can take.
    while (primary->ReleaseOpHold() == S_OK) {
    }
  }
}

// What a host or an image user sees of a transition from inside it, on the transition's own
// thread: the state before it, and no hold.
TEST_F(OpHoldTest, InsideATransitionTheStateIsTheOneBeforeAndNoHoldIsGranted) {
  // Both results start as S_OK, which none of the expectations accepts, so a hook that was never
  // called makes the test fail.
  struct Seen {
    ObjectState state = 0;
    HRESULT tryHold = S_OK;
    HRESULT release = S_OK;
  };
  Seen duringAttach;
  Seen duringDetach;
  // Calls back into the module from the thread that is in the middle of its transition, so these
  // three calls must return without waiting for that transition to end.
  const auto look = [this](Seen& seen) {
    primary->ReadObjState(&seen.state);
    seen.tryHold = primary->TryHoldOp();
    seen.release = primary->ReleaseOpHold();
  };
  caller.duringAttach = [&] { look(duringAttach); };
  caller.duringDetach = [&] { look(duringDetach); };
  ASSERT_EQ(ChangeState(kStateSafeop), S_OK);
  ASSERT_EQ(ChangeState(kStateOp), S_OK);
  ASSERT_EQ(ChangeState(kStateSafeop), S_OK);
  // The hooks refer to locals of this test, while the fixture's caller outlives the test body.
  caller.duringAttach = nullptr;
  caller.duringDetach = nullptr;

  EXPECT_EQ(duringAttach.state, kStateSafeop) << "OP is not entered before the attach returned";
  EXPECT_EQ(duringAttach.tryHold, E_FAIL);
  EXPECT_EQ(duringAttach.release, kInvalidState);
  EXPECT_EQ(duringDetach.state, kStateOp) << "SAFEOP is not reached before the detach returned";
  EXPECT_EQ(duringDetach.tryHold, E_FAIL) << "the exit has begun";
  EXPECT_EQ(duringDetach.release, kInvalidState);
  EXPECT_EQ(Probe(module).opHoldCount, 0);
  ExpectHostObjectsOf(kStateSafeop);
}

TEST_F(OpHoldTest, HoldTriedDuringAFailingAttachLeavesNothingBehind) {
  HRESULT tried = S_OK;
  caller.duringAttach = [&] { tried = primary->TryHoldOp(); };
  // Fails the first attach only, so the second attempt to enter OP further down can succeed.
  caller.AttachPlan().FailCall(1, E_FAIL);
  ASSERT_EQ(ChangeState(kStateSafeop), S_OK);
  // The attach's own error comes back from the state change.
  EXPECT_EQ(ChangeState(kStateOp), E_FAIL);
  caller.duringAttach = nullptr;
  EXPECT_EQ(tried, E_FAIL);
  EXPECT_EQ(Probe(module).opHoldCount, 0);
  // The UDP reference and the receiver must be gone too, although it was the attach that failed.
  ExpectHostObjectsOf(kStateSafeop);
  EXPECT_EQ(ChangeState(kStateOp), S_OK) << "the module can enter OP again";
  ExpectHostObjectsOf(kStateOp);
}

// An image user's map on another thread while the module leaves OP: it waits for the exit to
// finish, then brings the module into OP afresh.
TEST_F(OpHoldTest, MapDuringAnExitWaitsForItAndEntersOpAfresh) {
  ASSERT_EQ(ChangeState(kStateSafeop), S_OK);
  ASSERT_EQ(ChangeState(kStateOp), S_OK);
  HRESULT mapped = kNotRun;
  void* pointer = nullptr;
  // Declared outside the hook so that it can be joined after the exit. Joining inside the hook
  // would deadlock, because the user waits for the lock that the exit holds until the hook
  // returns.
  std::thread user;
  caller.duringDetach = [&] {
    // Read before the thread starts, so that a changed count means the user has reached the lock.
    const int waitingBefore = testing::FakeHostLock::Waiting();
    user = std::thread([&] { mapped = image->MapImage(kOutputsSize, 0, kOutputsArea, &pointer); });
    // The user waits on the transition lock that this exit holds.
    while (testing::FakeHostLock::Waiting() == waitingBefore) std::this_thread::yield();
  };
  EXPECT_EQ(ChangeState(kStateSafeop), S_OK);
  caller.duringDetach = nullptr;
  user.join();

  EXPECT_EQ(mapped, S_OK);
  EXPECT_EQ(pointer, static_cast<void*>(&Probe(module).moduleOutputs));
  EXPECT_EQ(State(), kStateOp);
  // OP's own share from the new entry plus the one hold of the map.
  EXPECT_EQ(Probe(module).opHoldCount, kOwn + 1);
  ExpectHostObjectsOf(kStateOp);
  int registrations = 0;
  for (const auto& call : udp.ReceiverCalls()) {
    if (call.operation == testing::FakeUdpProt::ReceiverOperation::kRegister) ++registrations;
  }
  EXPECT_EQ(registrations, 2) << "once per entry, none refused";
  EXPECT_EQ(image->UnmapImage(), S_OK);
}

// The system manager cycling OP and SAFEOP while image users map and unmap and a third thread
// writes parameters. Every transition's host calls happen under the module's lock, so the fakes
// need none of their own.
TEST_F(OpHoldTest, ConcurrentStateChangesMapsAndParameterWritesLoseNothing) {
  constexpr int kRoundTrips = 2000;
  std::atomic<bool> done{false};
  std::vector<std::string> unexpected;
  std::atomic<int> mapsGranted{0};
  ASSERT_EQ(ChangeState(kStateSafeop), S_OK);

  // Counts the two image users and the writer, which makes the 3 the manager waits for.
  std::atomic<int> running{0};
  std::thread manager([&] {
    // Starts once every other thread runs, so that they overlap from the first round trip.
    while (running < 3) std::this_thread::yield();
    for (int i = 0; i < kRoundTrips; ++i) {
      const HRESULT up = ChangeState(kStateOp);
      const HRESULT down = ChangeState(kStateSafeop);
      // Going up must succeed even if the previous exit is still waiting. Going down may answer
      // S_FALSE, because a user's map can hold OP at that moment.
      if (up != S_OK || (down != S_OK && down != S_FALSE)) {
        unexpected.push_back("round trip " + std::to_string(i) + ": " + std::to_string(up) +
                             " then " + std::to_string(down));
        break;
      }
    }
    // Reached after an early break as well. Without it the other threads would loop forever and
    // the joins would hang.
    done = true;
  });

  // One list per user, read after the joins, so the lists need no lock.
  std::vector<std::string> userErrors[2];
  std::vector<std::thread> users;
  for (int u = 0; u < 2; ++u) {
    // The index is captured by value, since the loop changes it while the thread runs.
    users.emplace_back([&, u] {
      std::mt19937 random(static_cast<unsigned>(u + 1));
      IImageAccess* own = nullptr;
      QueryInterfaceAs(*primary, kIidImageAccess, own);
      int held = 0;
      ++running;
      while (!done) {
        void* pointer = nullptr;
        const bool bad = random() % 4 == 0;
        // The bad range starts 4 bytes before the end and asks for 8. It must give kInvalidSize
        // even while the module is changing state, so the range is judged without regard to the
        // state.
        const HRESULT hr = bad ? own->MapImage(8, kInputsSize - 4, kInputsArea, &pointer)
                               : own->MapImage(kInputsSize, 0, kInputsArea, &pointer);
        if (bad) {
          if (hr != kInvalidSize) userErrors[u].push_back("bad map " + std::to_string(hr));
        } else if (hr == S_OK) {
          ++held;
          ++mapsGranted;
        } else if (hr != E_FAIL) {
          // E_FAIL: the module was leaving OP at that moment.
          userErrors[u].push_back("map " + std::to_string(hr));
        }
        // Unmapping about half the time lets holds outlast a round trip. A user unmaps no more
        // than it was granted, so each unmap has to succeed.
        if (held > 0 && random() % 2 == 0) {
          if (own->UnmapImage() != S_OK) userErrors[u].push_back("unmap of a held map refused");
          --held;
        }
      }
      while (held-- > 0) {
        if (own->UnmapImage() != S_OK) userErrors[u].push_back("final unmap refused");
      }
      own->Release();
    });
  }

  std::thread writer([&] {
    std::mt19937 random(7);
    ++running;
    while (!done) {
      const int32_t level = static_cast<int32_t>(random() % 5);
      primary->SetObjPara(PID_TraceLevel, 4, &level, 0);
      LinkParameters link = {};
      // The receive port stays the same because the host object check looks at kPort. Only the
      // status port varies.
      link.udpPort = kPort;
      link.statusPort = static_cast<uint16_t>(6000 + random() % 100);
      primary->SetObjPara(PID_LinkParameters, sizeof(link), &link, 0);
      primary->SetObjPara(PID_CallerOid, 4, &hosting::kTaskObjectId, 0);
      uint32_t length = 4;
      uint32_t read = 0;
      void* target = &read;
      primary->ReadObjPara(PID_UdpProtOid, length, target, 0);
    }
  });

  manager.join();
  for (std::thread& t : users) t.join();
  writer.join();

  // The message after << is evaluated only when the check fails, so front() is not called on an
  // empty list.
  EXPECT_TRUE(unexpected.empty()) << unexpected.front();
  for (const auto& errors : userErrors) EXPECT_TRUE(errors.empty()) << errors.front();
  // Guards against a run in which no map was granted and the hold checks proved nothing.
  EXPECT_GT(mapsGranted.load(), 0);
  // The manager's last request was SAFEOP; the users' maps may have brought OP back since.
  const ObjectState state = State();
  ASSERT_TRUE(state == kStateOp || state == kStateSafeop) << state;
  EXPECT_EQ(Probe(module).opHoldCount, state == kStateOp ? kOwn : 0) << "no user hold is left";
  ExpectHostObjectsOf(state);
  // With no user hold left the exit cannot be deferred, so S_OK is required here, not S_FALSE.
  EXPECT_EQ(ChangeState(kStateSafeop), S_OK);
  ExpectHostObjectsOf(kStateSafeop);
  for (const auto& line : server.Texts()) {
    EXPECT_EQ(line.find("failed"), std::string::npos) << line;
  }
}

}  // namespace
}  // namespace velmorant
