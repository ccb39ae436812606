#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <limits>
#include <map>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "hostlink/DataMessage.h"
#include "hostlink/FrameQueue.h"
#include "hostlink/ParameterMessage.h"
#include "module/ParameterIds.h"
#include "module/VelmorantInterfaceModule.h"
#include "tests/support/FakeMemory.h"
#include "tests/support/LifecycleHarness.h"
#include "tests/support/ModuleProbe.h"

// A long seeded stream under the fake task's simulated clock, through the module's real paths:
// datagrams polled by its own cycle, state changes through ChangeObjState. The stream is a host
// application's with an unreliable network in between: reordered, duplicated, dropped and
// truncated datagrams, bursts after stalls, sequence jumps and the 32-bit wrap-around, new limits
// mid-stream, limit-set switches, pass-through phases, OP left and entered again, all three value
// encodings. Every cycle checks the frame queue and the shaped set-points against their limits.
//
// VELMORANT_SOAK_CYCLES sets the length (default 1000000), VELMORANT_SOAK_SEED the seed.

namespace velmorant {
namespace {

using testing::FakeMemory;

constexpr uint64_t kDefaultCycles = 1000000;
constexpr uint64_t kDefaultSeed = 20260117;
constexpr uint32_t kCycleTimeNs = 1000000;
constexpr double kDt = kCycleTimeNs * 1e-9;
constexpr int64_t kTicksPerCycle = kCycleTimeNs / 100;
// The module object and its name; every other block is a frame.
constexpr int64_t kModuleBlocks = 2;
constexpr int64_t kFrameBound = kMaxQueuedFrames + kMaxFramesPerMessage;
constexpr double kEpsilon = std::numeric_limits<double>::epsilon();
constexpr double kPi = 3.141592653589793;

uint64_t EnvironmentOr(const char* name, uint64_t fallback) {
  const char* text = std::getenv(name);
  if (text == nullptr || *text == '\0') return fallback;
  return std::strtoull(text, nullptr, 0);
}

// Appends little-endian values to a byte buffer sized in advance; the stream builds about a
// gigabyte of datagrams, so this stays out of per-byte container calls.
class Bytes {
 public:
  explicit Bytes(size_t size) : bytes(size) {}
  template <typename T>
  void Put(T value) {
    std::memcpy(bytes.data() + at, &value, sizeof(T));
    at += sizeof(T);
  }
  void PutTag(const char* tag) {
    std::memcpy(bytes.data() + at, tag, 8);
    at += 8;
  }
  std::vector<uint8_t> bytes;
  size_t at = 0;
};

// What the soak counts; printed in one line at the end.
struct Figures {
  uint64_t parameters[3] = {};  // !CP_PAR#, !CP_PA2#, !CP_PA3#
  uint64_t data[3] = {};        // binary64, binary32, int16
  uint64_t unknown = 0;
  uint64_t dropped = 0;
  uint64_t lostOutsideOp = 0;
  uint64_t truncated = 0;
  uint64_t delayed = 0;
  uint64_t duplicated = 0;
  uint64_t staleResent = 0;
  uint64_t bursts = 0;
  uint64_t largestBurst = 0;
  uint64_t jumps = 0;
  uint64_t wraps = 0;
  uint64_t opReentries = 0;
  uint64_t bypassToggles = 0;
  uint64_t limitSetSwitches = 0;
  uint64_t shapedCycles = 0;
  uint64_t passThroughCycles = 0;
  int64_t peakQueue = 0;
};

// The cases in which a shaped axis may leave |v| <= vmax or |dv| <= amax * dt; the soak counts
// each. Pass-through cycles are not shaped and not checked. Not among them: the one-time start
// seeding of axis 0's previous target, and the catch-up window, which may carry the candidate
// velocity out of the acceleration window; both only change which velocity the final clamp is
// given, and that clamp lies within the window but for the cases below.
enum Exception {
  // The first cycle shaped after pass-through differences the shaped position against the last
  // pass-through one (the derivative stage is shared and not reset), and the second differences
  // that velocity again: neither is bound by the shaping.
  kAfterPassThrough,
  // An axis whose acceleration limit is unset (stored as the largest double, as after entering
  // OP until the host sends limits again) has no acceleration window; its velocity is checked
  // alone, and not at all without a velocity limit.
  kUnlimited,
  // After its limits changed (new parameters, a switch of the limit set, or entering OP), an axis
  // faster than vmax + dv has an acceleration window that lies wholly above vmax; its bounds are
  // put in order, so the velocity may fall anywhere between vmax and v - dv: above vmax, and by
  // more than dv, but always falling.
  kFallingToNewLimits,
  // The braking window: an axis that cannot stop, at its acceleration limit, within the room to a
  // target that stands still (the stream stopped, a frame held or repeated) or to a position limit
  // ahead gets the braking velocity sqrt(2 r a) - dv even where that lies beyond the acceleration
  // window: it brakes harder than amax. For a position limit this needs limits that changed under
  // the axis: an axis that could stop before its limits never loses that.
  kBraking,
  // A candidate velocity of exactly 0 stops the axis at once, whatever the window; so does an
  // axis beyond a position limit that would move further out (after a change of its limits).
  kStopped,
  // An axis whose step would pass a position limit ends it on the limit (after a change of its
  // limits, as above).
  kOnPositionLimit,
  kExceptionCount,
};

const char* const kExceptionNames[] = {
    "after pass-through", "unlimited", "falling to new limits", "braking", "stopped",
    "on position limit"};
static_assert(sizeof(kExceptionNames) / sizeof(kExceptionNames[0]) == kExceptionCount,
              "a name for every exception");

int Sign(double x) { return x > 0.0 ? 1 : (x < 0.0 ? -1 : 0); }

class SoakTest : public testing::LifecycleTest {
 protected:
  struct Plan {
    double offset;
    double amplitude;
    double omega;  // [rad per frame]
    double phase;
  };

  void SetUp() override {
    testing::LifecycleTest::SetUp();
    cycles = EnvironmentOr("VELMORANT_SOAK_CYCLES", kDefaultCycles);
    seed = EnvironmentOr("VELMORANT_SOAK_SEED", kDefaultSeed);
    random.seed(seed);
    task.SetCycleTimeNs(kCycleTimeNs);
    testing::ByteWriter link;
    link.U16(kPort).U32(MakeIpv4Address(127, 0, 0, 1)).U16(6001);
    link.U32(MakeIpv4Address(127, 0, 0, 2)).U16(6002).I16(100);
    ASSERT_EQ(primary->SetObjPara(PID_LinkParameters, link.Length(), link.Data(), 0), S_OK);
  }

  // --- Random draws ---

  double Uniform(double low, double high) {
    return std::uniform_real_distribution<double>(low, high)(random);
  }
  int64_t Between(int64_t low, int64_t high) {
    return std::uniform_int_distribution<int64_t>(low, high)(random);
  }
  bool Chance(double p) { return std::bernoulli_distribution(p)(random); }

  // --- The host application ---

  void NewPlan() {
    const bool still = Chance(0.2);
    for (Plan& p : plan) {
      p.offset = Uniform(-3000, 3000);
      p.amplitude = Uniform(0, 2500);
      const double peakVelocity = Uniform(0, 600);  // [unit/s]
      p.omega = still || p.amplitude == 0 ? 0.0 : peakVelocity * kDt / p.amplitude;
      p.phase = Uniform(0, 2 * kPi);
    }
  }

  double Target(int axis, double t) const {
    const Plan& p = plan[axis];
    return p.offset + p.amplitude * std::sin(p.omega * t + p.phase);
  }

  // New limits for every axis in both sets, in one of the three kinds; now and then a 0, which
  // stands for no limit.
  std::vector<uint8_t> ParameterMessage() {
    const int kind = static_cast<int>(Between(0, 2));
    const char* const tags[] = {"!CP_PAR#", "!CP_PA2#", "!CP_PA3#"};
    ++figures.parameters[kind];
    Bytes w(kFullParameterMessageSize);
    w.PutTag(tags[kind]);
    for (int i = 0; i < 64; ++i) w.Put(static_cast<uint8_t>(Between(0, 255)));
    const int relation = static_cast<int>(Between(0, 2));  // 1: set 1 allows more, 2: less
    for (int axis = 0; axis < kAxisCount; ++axis) {
      double velocity[2];
      double acceleration[2];
      for (int set = 0; set < 2; ++set) {
        velocity[set] = Chance(0.03) ? 0.0 : Uniform(20, 400);
        acceleration[set] = Chance(0.03) ? 0.0 : Uniform(500, 20000);
      }
      if (relation != 0 && acceleration[0] != 0 && acceleration[1] != 0 &&
          (acceleration[1] < acceleration[0]) == (relation == 1)) {
        std::swap(acceleration[0], acceleration[1]);
      }
      const double range = Uniform(1500, 6000);
      w.Put(velocity[1]);
      w.Put(acceleration[1]);
      w.Put(Uniform(0.5, 2));
      w.Put(velocity[0]);
      w.Put(acceleration[0]);
      w.Put(Uniform(0.5, 2));
      w.Put(-range);
      w.Put(range);
      w.Put(Uniform(-100, 100));
    }
    return std::move(w.bytes);
  }

  // `frames` frames from `first`, the host's frame clock at `t0`, in `encoding`.
  std::vector<uint8_t> DataMessage(int32_t first, int frames, uint8_t encoding, double t0) {
    const uint32_t width =
        encoding == kEncodingBinary64 ? 8 : (encoding == kEncodingBinary32 ? 4 : 2);
    ++figures.data[encoding];
    Bytes w(kDataHeaderSize + frames * (kFramePrefixSize + kAxisCount * width));
    w.PutTag("!CP_DAT#");
    w.Put(first);
    w.Put(uint16_t{0});
    w.Put(limitSetSelect);
    w.Put(static_cast<uint8_t>(frames));
    w.Put(static_cast<uint8_t>(kAxisCount));
    w.Put(encoding);
    for (int i = 0; i < frames; ++i) {
      w.Put(uint32_t{0});
      for (int axis = 0; axis < kAxisCount; ++axis) {
        const double value = Target(axis, t0 + i);
        if (encoding == kEncodingBinary64) {
          w.Put(value);
        } else if (encoding == kEncodingBinary32) {
          w.Put(static_cast<float>(value));
        } else {
          w.Put(static_cast<int16_t>(std::lround(value)));
        }
      }
    }
    return std::move(w.bytes);
  }

  // Sends what the host holds in messages of its current size; after a stall that is a burst of
  // them in one cycle. The size stays for long stretches: the sequence rule flushes the queue
  // whenever a message follows the previous one by more than its own frame count, so a host that
  // shortens its messages loses its queue once.
  void SendFrames() {
    while (pendingFrames >= messageFrames) {
      const int frames = static_cast<int>(messageFrames);
      SequenceEvents(frames);
      const uint8_t encoding = static_cast<uint8_t>(Between(0, 2));
      Send(DataMessage(hostSequence, frames, encoding, pendingTime), true);
      hostSequence = static_cast<int32_t>(static_cast<uint32_t>(hostSequence) + frames);
      pendingFrames -= frames;
      pendingTime += frames;
      if (Chance(1.0 / 300)) limitSetSelect = limitSetSelect == 0 ? 1 : 0;
    }
  }

  // Jumps and the wrap-around happen between messages.
  void SequenceEvents(int frames) {
    if (wrapDue) {
      wrapDue = false;
      ++figures.wraps;
      hostSequence = std::numeric_limits<int32_t>::max() - static_cast<int32_t>(Between(0, 300));
    } else if (Chance(1.0 / 5000)) {
      ++figures.jumps;
      const int64_t leap = Chance(0.7) ? Between(frames + 1, 1000000) : -Between(1, 1000000);
      hostSequence =
          static_cast<int32_t>(static_cast<uint32_t>(hostSequence) + static_cast<uint32_t>(leap));
    }
  }

  // --- The network ---

  void Send(std::vector<uint8_t> bytes, bool isData) {
    if (Chance(0.01)) {
      ++figures.dropped;
      return;
    }
    if (Chance(0.005)) {
      ++figures.truncated;
      bytes.resize(static_cast<size_t>(Between(0, static_cast<int64_t>(bytes.size()) - 1)));
    }
    if (isData) {
      history.push_back(bytes);
      if (history.size() > 32) history.pop_front();
    }
    uint64_t arrival = cycle;
    if (Chance(0.02)) {
      ++figures.delayed;
      arrival += static_cast<uint64_t>(Between(1, 8));
    }
    if (Chance(0.01)) {
      ++figures.duplicated;
      network.insert({cycle + static_cast<uint64_t>(Between(0, 20)), bytes});
    }
    network.insert({arrival, std::move(bytes)});
  }

  // Hands the datagrams due in this cycle to the UDP service; outside OP nobody receives them.
  void Deliver(bool inOp) {
    if (Chance(0.002) && !history.empty()) {
      ++figures.staleResent;
      const int64_t last = static_cast<int64_t>(history.size()) - 1;
      network.insert({cycle, history[static_cast<size_t>(Between(0, last))]});
    }
    if (Chance(0.0005)) {
      ++figures.unknown;
      network.insert({cycle, std::vector<uint8_t>{'!', 'C', 'P', '_', 'X', 'Y', 'Z', '#', 1, 2}});
    }
    while (!network.empty() && network.begin()->first <= cycle) {
      if (inOp) {
        udp.QueueDatagram(kPort, std::move(network.begin()->second));
      } else {
        ++figures.lostOutsideOp;
      }
      network.erase(network.begin());
    }
  }

  // --- Checks ---

  std::string Where() const {
    return "seed " + std::to_string(seed) + ", cycle " + std::to_string(cycle) + ": ";
  }

  // Ascending unique sequences in wrap-around order, the current frame in the list, the bound.
  std::string CheckQueue() {
    const FrameQueue& q = Probe(module).frameQueue;
    int64_t count = 0;
    bool currentFound = q.current == nullptr;
    for (const FrameRecord* f = q.head; f != nullptr; f = f->next) {
      ++count;
      if (f == q.current) currentFound = true;
      if (f->next != nullptr) {
        const int32_t step = static_cast<int32_t>(static_cast<uint32_t>(f->next->sequence) -
                                                  static_cast<uint32_t>(f->sequence));
        if (step <= 0) {
          return "sequence " + std::to_string(f->next->sequence) + " follows " +
                 std::to_string(f->sequence);
        }
      }
      if (count > kMaxQueuedFrames) return "more than kMaxQueuedFrames frames held";
    }
    if (!currentFound) return "the current frame is not in the list";
    if (count > figures.peakQueue) figures.peakQueue = count;
    if (FakeMemory::Outstanding() - kModuleBlocks > kFrameBound) return "frames beyond the bound";
    return {};
  }

  // The state that one cycle's shaping starts from.
  struct Before {
    double setpointPosition[kAxisCount];
    double setpointVelocity[kAxisCount];
    double previousTarget[kAxisCount];
    double lastVelocity[kAxisCount];
    double lastPosition[kAxisCount];
    AxisLimits limits[2][kAxisCount];  // limitSet0, limitSet1
  };

  void TakeBefore() {
    std::memcpy(before.setpointPosition, Probe(module).setpointPosition,
                sizeof(before.setpointPosition));
    std::memcpy(before.setpointVelocity, Probe(module).setpointVelocity,
                sizeof(before.setpointVelocity));
    std::memcpy(before.previousTarget, Probe(module).previousTarget, sizeof(before.previousTarget));
    std::memcpy(before.lastVelocity, Probe(module).lastVelocity, sizeof(before.lastVelocity));
    std::memcpy(before.lastPosition, Probe(module).lastPosition, sizeof(before.lastPosition));
    std::memcpy(before.limits[0], Probe(module).limitSet0, sizeof(before.limits[0]));
    std::memcpy(before.limits[1], Probe(module).limitSet1, sizeof(before.limits[1]));
  }

  // One shaped cycle's outputs against the limits in force; `shapedInARow` counts the processed
  // cycles shaped since the last pass-through one.
  std::string CheckShapedAxes(uint64_t shapedInARow) {
    const ModuleOutputs& out = Probe(module).moduleOutputs;
    const AxisLimits* inForce = before.limits[Probe(module).limitSetActive != 0 ? 1 : 0];
    for (int i = 0; i < kAxisCount; ++i) {
      const AxisLimits& L = inForce[i];
      const double vmax = L.maxVelocity == 0.0 ? kBig : std::fabs(L.maxVelocity);
      const double a = std::fabs(L.maxAcceleration);
      const bool accelerationLimited = a != 0.0 && a < kBig;
      const double dv = a * kDt;
      const double v = out.velocities[i].Get();
      const double P = out.positions[i].Get();
      const double vS = before.setpointVelocity[i];
      const double PS = before.setpointPosition[i];
      const double X = Probe(module).previousTarget[i];
      const double Xp = before.previousTarget[i];

      if (std::memcmp(&L, &lastInForce[i], sizeof(L)) != 0) {
        lastInForce[i] = L;
        mayExceed[i] = true;
        clearOfLimits[i] = false;
      }
      // Landing on vmax from above ends the allowance, but that cycle's change is still one.
      const bool fallingAllowed = mayExceed[i];
      const bool wasClear = clearOfLimits[i];
      if (!accelerationLimited) clearOfLimits[i] = false;
      if (accelerationLimited && StoppableInside(L, P, v)) clearOfLimits[i] = true;
      if (shapedInARow == 1) {
        ++exceptions[kAfterPassThrough];
        continue;
      }

      // A velocity is a difference of positions over dt: its rounding grows with the position.
      const double scale = std::fmax(std::fabs(P), std::fabs(before.lastPosition[i]));
      const double tolerance = 16 * kEpsilon * scale / kDt + 1e-9 * (vmax < kBig ? vmax : 1.0);
      auto describe = [&](const char* what) {
        return "axis " + std::to_string(i) + " " + what + ": v " + std::to_string(v) +
               ", previous " + std::to_string(vS) + ", vmax " + std::to_string(vmax) + ", dv " +
               std::to_string(dv) + ", P " + std::to_string(PS) + " to " + std::to_string(P) +
               ", X " + std::to_string(X) + ", Xp " + std::to_string(Xp) + ", limits " +
               std::to_string(L.minPosition) + " to " + std::to_string(L.maxPosition);
      };

      if (vmax < kBig) {
        if (std::fabs(v) <= vmax + tolerance) {
          mayExceed[i] = false;
        } else if (mayExceed[i] && accelerationLimited &&
                   std::fabs(v) <= std::fabs(vS) - dv + tolerance) {
          ++exceptions[kFallingToNewLimits];
        } else {
          return describe("above vmax");
        }
      }
      if (!accelerationLimited) {
        ++exceptions[kUnlimited];
        continue;
      }
      if (shapedInARow == 2) {
        ++exceptions[kAfterPassThrough];
        continue;
      }
      const double change = v - before.lastVelocity[i];
      if (std::fabs(change) <= dv * (1 + 1e-9) + 2 * tolerance) continue;

      // Within the stopping distance ahead, in the direction of motion: the target if it stands
      // still, or a position limit (the lower one too, for an axis below it).
      const int direction = Sign(vS);
      const bool decelerating = direction != 0 && Sign(change) == -direction;
      const double stopping = vS * vS / (2 * a);
      auto within = [&](double boundary) {
        const double room = (boundary - PS) * direction;
        return room >= 0 && stopping > room * (1 - 1e-9);
      };
      const bool atLimit = P == L.maxPosition || P == L.minPosition;
      const bool brakingForTarget = decelerating && X == Xp && within(X);
      const bool brakingForLimit = decelerating && (within(L.maxPosition) || within(L.minPosition));
      // An axis that could stop inside its limits at some time since they last changed never
      // needs the limits' own exceptions: braking keeps it able to.
      if (wasClear && !brakingForTarget && (v == 0.0 || atLimit || brakingForLimit)) {
        return describe("stopped by a position limit it could have braked for");
      }
      if (v == 0.0) {
        ++exceptions[kStopped];
      } else if (atLimit) {
        ++exceptions[kOnPositionLimit];
      } else if (brakingForTarget || brakingForLimit) {
        ++exceptions[kBraking];
      } else if (fallingAllowed && std::fabs(vS) > vmax + dv && Sign(v) == direction &&
                 std::fabs(v) <= std::fabs(vS) - dv + tolerance &&
                 std::fabs(v) >= vmax - tolerance) {
        ++exceptions[kFallingToNewLimits];
      } else {
        return describe("velocity change beyond dv");
      }
    }
    return {};
  }

  // Inside the position limits and able to stop before the one ahead at the acceleration limit.
  static bool StoppableInside(const AxisLimits& L, double P, double v) {
    if (!(P >= L.minPosition && P <= L.maxPosition)) return false;
    const double room = v > 0 ? L.maxPosition - P : P - L.minPosition;
    return v * v <= 2 * std::fabs(L.maxAcceleration) * room;
  }

  uint64_t cycles = 0;
  uint64_t seed = 0;
  uint64_t cycle = 0;
  std::mt19937_64 random;
  Figures figures;
  uint64_t exceptions[kExceptionCount] = {};

  Plan plan[kAxisCount] = {};
  int32_t hostSequence = 1;
  int64_t pendingFrames = 0;
  double pendingTime = 0;
  int64_t messageFrames = 10;
  uint8_t limitSetSelect = 0;
  bool wrapDue = false;

  // Datagrams on their way, by the cycle they arrive in; the latest data messages, to resend.
  std::multimap<uint64_t, std::vector<uint8_t>> network;
  std::deque<std::vector<uint8_t>> history;

  Before before = {};
  AxisLimits lastInForce[kAxisCount] = {};
  // Per axis: the limits in force may have been lowered below its velocity; it has been inside
  // its position limits and able to stop before them since they last changed.
  bool mayExceed[kAxisCount] = {};
  bool clearOfLimits[kAxisCount] = {};
};

TEST_F(SoakTest, RandomizedStreamKeepsTheQueueTheLimitsAndTheMemory) {
  FakeMemory::ResetPeak();
  const uint64_t allocationsBefore = FakeMemory::Allocations();
  ASSERT_EQ(ChangeState(kStateSafeop), S_OK);
  ASSERT_EQ(ChangeState(kStateOp), S_OK);
  NewPlan();

  // Rare events come first at fixed points of the run, so a short run has each of them too.
  const uint64_t firstWrap = cycles * 3 / 10;
  const uint64_t firstReentry = cycles / 2;
  const uint64_t firstBypass = cycles * 3 / 20;
  bool inOp = true;
  uint64_t opBack = 0;         // cycle at which OP is entered again; 0: in OP
  uint64_t parametersDue = 1;  // cycle of the next parameter message; 0: none planned
  uint64_t bypassUntil = 0;
  uint64_t stallUntil = 0;
  uint64_t shapedInARow = 2;  // the derivative state starts consistent
  uint8_t limitSetActive = Probe(module).limitSetActive;
  uint64_t applied = task.QueryCycleTimePlan().Calls();

  for (cycle = 1; cycle <= cycles; ++cycle) {
    // The host's events.
    if (cycle == firstWrap || Chance(1.0 / 300000)) wrapDue = true;
    if (inOp && (cycle == firstReentry || Chance(1.0 / 150000))) {
      ASSERT_EQ(ChangeState(kStateSafeop), S_OK) << Where();
      ASSERT_EQ(Probe(module).frameQueue.head, nullptr) << Where();
      ASSERT_EQ(FakeMemory::Outstanding(), kModuleBlocks) << Where() << "frames outlived OP";
      inOp = false;
      opBack = cycle + Between(1, 300);
    } else if (!inOp && cycle == opBack) {
      ASSERT_EQ(ChangeState(kStateOp), S_OK) << Where();
      ++figures.opReentries;
      inOp = true;
      shapedInARow = 2;  // entering OP resets shaping and derivative state alike
      // The host notices late: until then every axis is unlimited.
      parametersDue = cycle + Between(0, 500);
    }
    if (parametersDue == cycle || Chance(1.0 / 8000)) {
      Send(ParameterMessage(), false);
      parametersDue = 0;
    }
    if (cycle == firstBypass || (bypassUntil == 0 && Chance(1.0 / 30000))) {
      bypassUntil = cycle + Between(20, 3000);
      Probe(module).moduleInputs.bypassShaping = 1;
      ++figures.bypassToggles;
    } else if (bypassUntil == cycle) {
      bypassUntil = 0;
      Probe(module).moduleInputs.bypassShaping = 0;
      ++figures.bypassToggles;
    }
    if (Chance(1.0 / 20000)) NewPlan();
    if (Chance(1.0 / 20000)) {
      messageFrames = Chance(0.7) ? Between(1, 20) : Between(21, kMaxFramesPerMessage);
    }
    if (Chance(1.0 / 2000))
      Probe(module).moduleInputs.statusValue = static_cast<uint8_t>(Between(0, 9));
    if (Chance(1.0 / 5000)) Probe(module).moduleInputs.messagePending = 1;

    // One frame per cycle; a stall holds them back and ends in a burst.
    ++pendingFrames;
    if (stallUntil == 0 && Chance(1.0 / 4000)) {
      stallUntil = cycle + (Chance(0.05) ? Between(1100, 1600) : Between(5, 300));
    }
    if (stallUntil == cycle) {
      stallUntil = 0;
      ++figures.bursts;
      if (static_cast<uint64_t>(pendingFrames) > figures.largestBurst) {
        figures.largestBurst = static_cast<uint64_t>(pendingFrames);
      }
      SendFrames();
    } else if (stallUntil == 0) {
      SendFrames();
    }
    Deliver(inOp);

    // The cycle.
    const bool shaping = Probe(module).moduleInputs.bypassShaping == 0;
    TakeBefore();
    task.Advance(kTicksPerCycle);
    caller.RunAttached(&task);

    const std::string queueFault = CheckQueue();
    ASSERT_TRUE(queueFault.empty()) << Where() << queueFault;
    if (Probe(module).limitSetActive != limitSetActive) {
      limitSetActive = Probe(module).limitSetActive;
      ++figures.limitSetSwitches;
    }
    const uint64_t queries = task.QueryCycleTimePlan().Calls();
    if (queries == applied) continue;  // no frame applied in this cycle
    applied = queries;
    if (!shaping) {
      ++figures.passThroughCycles;
      shapedInARow = 0;
      continue;
    }
    ++figures.shapedCycles;
    ++shapedInARow;
    const std::string limitFault = CheckShapedAxes(shapedInARow);
    ASSERT_TRUE(limitFault.empty()) << Where() << limitFault;
  }

  if (!inOp) {
    ASSERT_EQ(ChangeState(kStateOp), S_OK);
  }
  ASSERT_EQ(ChangeState(kStateSafeop), S_OK);
  EXPECT_EQ(FakeMemory::Outstanding(), kModuleBlocks) << "frames outlived OP";
  const int64_t peakFrames = FakeMemory::PeakOutstanding() - kModuleBlocks;
  EXPECT_LE(peakFrames, kFrameBound) << "seed " << seed;

  const ModuleOutputs& out = Probe(module).moduleOutputs;
  std::string exceptionText;
  for (int e = 0; e < kExceptionCount; ++e) {
    exceptionText +=
        std::string(e == 0 ? "" : ", ") + kExceptionNames[e] + " " + std::to_string(exceptions[e]);
  }
  std::printf(
      "soak: seed %llu, %llu cycles; datagrams: parameters %llu/%llu/%llu (PAR/PA2/PA3), data "
      "%llu/%llu/%llu (binary64/binary32/int16), unknown %llu, dropped %llu, lost outside OP "
      "%llu, truncated %llu, delayed %llu, duplicated %llu, stale resent %llu; bursts %llu "
      "(largest %llu frames), jumps %llu, wraps %llu, OP re-entries %llu, bypass toggles %llu, "
      "limit-set switches %llu; frames decoded %llu, applied %llu (shaped %llu, pass-through "
      "%llu), queue resets %u, skipped %u, held %u, starved %u; peak queue %lld, peak frames "
      "%lld (bound %lld); exceptions (axis-cycles): %s\n",
      static_cast<unsigned long long>(seed), static_cast<unsigned long long>(cycles),
      static_cast<unsigned long long>(figures.parameters[0]),
      static_cast<unsigned long long>(figures.parameters[1]),
      static_cast<unsigned long long>(figures.parameters[2]),
      static_cast<unsigned long long>(figures.data[0]),
      static_cast<unsigned long long>(figures.data[1]),
      static_cast<unsigned long long>(figures.data[2]),
      static_cast<unsigned long long>(figures.unknown),
      static_cast<unsigned long long>(figures.dropped),
      static_cast<unsigned long long>(figures.lostOutsideOp),
      static_cast<unsigned long long>(figures.truncated),
      static_cast<unsigned long long>(figures.delayed),
      static_cast<unsigned long long>(figures.duplicated),
      static_cast<unsigned long long>(figures.staleResent),
      static_cast<unsigned long long>(figures.bursts),
      static_cast<unsigned long long>(figures.largestBurst),
      static_cast<unsigned long long>(figures.jumps),
      static_cast<unsigned long long>(figures.wraps),
      static_cast<unsigned long long>(figures.opReentries),
      static_cast<unsigned long long>(figures.bypassToggles),
      static_cast<unsigned long long>(figures.limitSetSwitches),
      static_cast<unsigned long long>(FakeMemory::Allocations() - allocationsBefore),
      static_cast<unsigned long long>(figures.shapedCycles + figures.passThroughCycles),
      static_cast<unsigned long long>(figures.shapedCycles),
      static_cast<unsigned long long>(figures.passThroughCycles), out.queueResetCount.Get(),
      out.skippedFrameCount.Get(), out.heldFrameCount.Get(), out.starvationCount.Get(),
      static_cast<long long>(figures.peakQueue), static_cast<long long>(peakFrames),
      static_cast<long long>(kFrameBound), exceptionText.c_str());
}

}  // namespace
}  // namespace velmorant
