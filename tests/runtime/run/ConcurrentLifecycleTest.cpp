// The module in the real runtime with its configuration threads running at once: a system manager
// cycling it between OP and SAFEOP, an image user mapping and unmapping its areas and writing its
// parameters, and a host application streaming to its port, all beside the task's real-time
// thread. Every result must mean what it says under that concurrency, and at the end everything
// the module took must be back. VELMORANT_CONCURRENT_ROUND_TRIPS sets the number of OP round
// trips (default 3000); every run draws a new seed and prints it, VELMORANT_CONCURRENT_SEED plays
// one again.

#include <dirent.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <iterator>
#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "client/VelmorantClient.h"
#include "hosting/ModuleLoader.h"
#include "hosting/ObjectIds.h"
#include "hostlink/LinkParameters.h"
#include "module/ParameterIds.h"
#include "module/TraceLog.h"
#include "motion/ProcessImage.h"
#include "runtime/realtime/FramePool.h"
#include "runtime/realtime/PeriodicTask.h"
#include "runtime/run/ResultWords.h"
#include "runtime/run/RuntimeHost.h"
#include "runtime/services/ObjectServer.h"
#include "runtime/services/UdpProt.h"
#include "tests/runtime/LoopbackHarness.h"

namespace velmorant {
namespace {

using namespace std::chrono_literals;
using testing::TestSocket;
using Clock = std::chrono::steady_clock;

constexpr uint64_t kDefaultRoundTrips = 3000;
// Well below the time the manager stays in OP, so that most OP periods run cycles and take
// datagrams in.
constexpr uint32_t kCycleTimeNs = 250000;
constexpr int kMaxOpDwellUs = 400;
constexpr int kMaxSafeopDwellUs = 100;
constexpr int kMaxImagePauseUs = 100;
constexpr int kMaxImageHolds = 3;
constexpr int kFramesPerMessage = 4;
constexpr auto kMessagePeriod = 200us;
// Only keeps a module that hangs from hanging the suite.
constexpr auto kGiveUp = 30s;
constexpr Ipv4Address kLoopback = MakeIpv4Address(127, 0, 0, 1);
constexpr int16_t kStatusRepeatsMs[] = {-1, 0, 1, 2, 5};

// Maps the image user tries that the module must refuse, with the code it must refuse them with.
struct RefusedMap {
  const char* what;
  uint32_t area;
  uint32_t offset;
  uint32_t size;
  HRESULT expected;
};
constexpr RefusedMap kRefusedMaps[] = {
    {"an area the module does not have", 2, 0, 1, kInvalidParameter},
    {"no bytes", kOutputsArea, 0, 0, kInvalidParameter},
    {"an offset at the area's end", kInputsArea, kInputsSize, 1, kInvalidData},
    {"one byte past the area's end", kOutputsArea, 8, kOutputsSize - 7, kInvalidSize},
    {"a size that wraps the offset", kInputsArea, 1, 0xFFFFFFFFu, kInvalidSize},
};

uint64_t EnvironmentOr(const char* name, uint64_t fallback) {
  const char* text = std::getenv(name);
  if (text == nullptr || *text == '\0') return fallback;
  return std::strtoull(text, nullptr, 0);
}

uint64_t Seed() {
  std::random_device device;
  return EnvironmentOr("VELMORANT_CONCURRENT_SEED",
                       (static_cast<uint64_t>(device()) << 32) | device());
}

std::string Describe(HRESULT hr) { return runtime::DescribeResult(hr); }

size_t OpenDescriptors() {
  size_t count = 0;
  if (DIR* dir = opendir("/proc/self/fd")) {
    while (readdir(dir) != nullptr) ++count;
    closedir(dir);
  }
  return count;
}

bool WaitUntil(const std::function<bool()>& done) {
  const auto giveUp = Clock::now() + kGiveUp;
  while (!done()) {
    if (Clock::now() > giveUp) return false;
    std::this_thread::sleep_for(100us);
  }
  return true;
}

void PauseUpTo(std::mt19937_64& random, int maxUs) {
  const int us = static_cast<int>(random() % static_cast<uint64_t>(maxUs + 1));
  if (us == 0) {
    std::this_thread::yield();
  } else {
    std::this_thread::sleep_for(std::chrono::microseconds(us));
  }
}

ObjectState StateOf(IModuleObject& object) {
  ObjectState state = 0;
  object.ReadObjState(&state);
  return state;
}

// The first unexpected result of any thread; it stops them all, since what follows it is only
// its consequence.
class CFirstFault {
 public:
  void Report(const std::string& what) {
    std::lock_guard<std::mutex> lock(mutex);
    if (text.empty()) text = what;
    stopped.store(true);
  }
  bool Stopped() const { return stopped.load(); }
  std::string Text() const {
    std::lock_guard<std::mutex> lock(mutex);
    return text;
  }

 private:
  mutable std::mutex mutex;
  std::string text;
  std::atomic<bool> stopped{false};
};

// Counts the module's cycles, on the task thread.
class CCycleCounter final : public hosting::ICycleHooks {
 public:
  void BeforeCycle(ICyclicModule*) override { cycles.fetch_add(1); }
  void AfterCycle(ICyclicModule*, HRESULT) override {}

  std::atomic<uint64_t> cycles{0};
};

// A receiver for probing whether a port is registered; it counts its references.
class CProbeReceiver final : public IUdpReceiver {
 public:
  uint32_t AddRef() override { return static_cast<uint32_t>(++references); }
  HRESULT QueryInterface(const InterfaceId&, void** out) override {
    if (out != nullptr) *out = nullptr;
    return kQueryInterfaceFailed;
  }
  uint32_t Release() override { return static_cast<uint32_t>(--references); }
  HRESULT OnDatagram(Ipv4Address, uint16_t, uint16_t, uint32_t, const void*) override {
    return S_OK;
  }

  std::atomic<int64_t> references{0};
};

// What the manager needs to know of the image user's calls to judge a result: every count only
// grows, and each is bumped on the right side of its call (begun before, ended after), so that
// equal counts read before and after a step prove that no call overlapped the step.
struct ImageTraffic {
  std::atomic<uint64_t> callsBegun{0};  // MapImage and UnmapImage calls
  std::atomic<uint64_t> callsEnded{0};
  std::atomic<uint64_t> holdsAsked{0};  // MapImage calls, each a hold that may be granted
  std::atomic<uint64_t> holdsGone{0};   // refused maps and returned unmaps
};

// How the manager and the image user meet at the end: the image user stops with holds in hand,
// the manager leaves OP, then the image user lets go.
enum Phase : int { kRunning, kFreeze, kFrozen, kRelease };

std::vector<uint8_t> Limits() {
  std::vector<uint8_t> bytes;
  client::EncodeParameterMessage(client::ParameterTag::kPar,
                                 std::vector<client::AxisRecord>(client::kMaxAxes), {}, {}, bytes,
                                 nullptr);
  return bytes;
}

std::vector<uint8_t> Frames(int32_t first) {
  std::vector<std::vector<double>> frames(kFramesPerMessage);
  for (int i = 0; i < kFramesPerMessage; ++i) {
    for (size_t axis = 0; axis < client::kMaxAxes; ++axis) {
      frames[i].push_back(1e-3 * (first + i) + static_cast<double>(axis));
    }
  }
  std::vector<uint8_t> bytes;
  client::EncodeDataMessage(first, 0, client::Encoding::kBinary64, frames, bytes, nullptr);
  return bytes;
}

// One module wired into the runtime as the runtime wires it, brought to OP with its task running.
class ConcurrentLifecycleTest : public ::testing::Test {
 public:
  void SetUp() override {
    framePoolBefore = runtime::ReadFramePoolStats();
    if (framePoolBefore.capacity == 0) {
      ASSERT_TRUE(runtime::ConfigureFramePool(runtime::FrameBlocksPerModule()));
      framePoolBefore = runtime::ReadFramePoolStats();
    }
    ASSERT_GE(framePoolBefore.capacity, runtime::FrameBlocksPerModule());

    logFile = std::tmpfile();
    ASSERT_NE(logFile, nullptr);
    runtime::CObjectServer::Options serverOptions;
    // Room for every transition's trace lines at the most detailed level: no line may be lost.
    serverOptions.logCapacity = 1 << 16;
    serverOptions.sink = logFile;
    server = std::make_unique<runtime::CObjectServer>(serverOptions);

    runtime::TaskOptions taskOptions;
    taskOptions.cycleTimeNs = kCycleTimeNs;
    task = std::make_unique<runtime::CPeriodicTask>(taskOptions);
    task->SetHooks(&counter);
    ASSERT_EQ(
        server->RegisterObject(hosting::kTaskObjectId, static_cast<ICyclicCaller*>(task.get())),
        S_OK);

    hosting::LoadFailure failure;
    ASSERT_TRUE(loader.LoadDriver(*server, failure)) << hosting::LoadStepName(failure.step);

    udp = std::make_unique<runtime::CUdpProt>(runtime::CUdpProt::Options{});
    ASSERT_EQ(server->RegisterObject(hosting::kFirstUdpProtObjectId, udp.get()), S_OK);

    // Loaded as the runtime loads it but for the areas: the image user maps them itself, and a
    // mapping held from the start would hold up every exit from OP.
    port = testing::PortBelowEphemeralRange();
    hosting::ModuleSettings settings;
    settings.link = Link(statusSockets[0].port, 1);
    settings.traceLevel = kTraceDetail;
    ASSERT_TRUE(loader.CreateModule(0, settings, loaded, failure))
        << hosting::LoadStepName(failure.step);
    for (uint32_t area : {kInputsArea, kOutputsArea}) {
      uint32_t size = area == kInputsArea ? kInputsSize : kOutputsSize;
      ASSERT_EQ(loaded.object->AreaPointer(area, 0, &size, &areaBase[area], 0), S_OK);
    }
    // Up to SAFEOP the module opens nothing.
    descriptorsOutsideOp = OpenDescriptors();
    ASSERT_TRUE(hosting::CModuleLoader::StartModule(*server, 0, settings, loaded, failure))
        << hosting::LoadStepName(failure.step);
    ASSERT_EQ(task->Start(nullptr), S_OK);
  }

  void TearDown() override {
    // Whatever a failed test left: the way down as the runtime takes it.
    if (task) task->Stop();
    hosting::CModuleLoader::UnloadModule(loaded);
    if (server) {
      server->UnregisterObject(hosting::kFirstUdpProtObjectId);
      loader.UnloadDriver(*server);
      server->UnregisterObject(hosting::kTaskObjectId);
    }
    server.reset();
    if (logFile != nullptr) std::fclose(logFile);
  }

  // The link of the module's port, with status datagrams to `statusPort` on loopback.
  LinkParameters Link(uint16_t statusPort, int16_t statusRepeatMs) const {
    LinkParameters link = {};
    link.udpPort = port;
    link.messageAddress = kLoopback;
    link.messagePort = statusSockets[0].port;
    link.statusAddress = kLoopback;
    link.statusPort = statusPort;
    link.statusRepeatMs = statusRepeatMs;
    return link;
  }

  std::vector<std::string> LogLines() const {
    std::string text;
    char buffer[4096];
    off_t offset = 0;
    for (ssize_t got; (got = pread(fileno(logFile), buffer, sizeof buffer, offset)) > 0;) {
      text.append(buffer, static_cast<size_t>(got));
      offset += got;
    }
    std::vector<std::string> lines;
    for (size_t start = 0, end; (end = text.find('\n', start)) != std::string::npos;
         start = end + 1) {
      lines.push_back(text.substr(start, end - start));
    }
    return lines;
  }

  runtime::FramePoolStats framePoolBefore = {};
  FILE* logFile = nullptr;
  CCycleCounter counter;
  std::unique_ptr<runtime::CObjectServer> server;
  std::unique_ptr<runtime::CPeriodicTask> task;
  hosting::CModuleLoader loader;
  std::unique_ptr<runtime::CUdpProt> udp;
  hosting::LoadedModule loaded;
  void* areaBase[2] = {};
  uint16_t port = 0;
  // Where the module's status datagrams go, by turns.
  TestSocket statusSockets[2] = {TestSocket("127.0.0.1", 20), TestSocket("127.0.0.1", 20)};
  size_t descriptorsOutsideOp = 0;
};

// The system manager: OP and back, again and again, judging each result by what the image user
// can have done meanwhile.
class CManager {
 public:
  CManager(IModuleObject& object, const ImageTraffic& traffic, std::atomic<int>& phase,
           CFirstFault& fault, uint64_t seed)
      : object(object), traffic(traffic), phase(phase), fault(fault), random(seed) {}

  void Run(uint64_t roundTrips) {
    for (uint64_t trip = 1; trip <= roundTrips && !fault.Stopped(); ++trip) {
      const std::string at = "round trip " + std::to_string(trip) + ": ";
      // Only this thread ever leaves OP, so a finished entry stays seen.
      const HRESULT entered = object.ChangeObjState(kStateOp, nullptr, nullptr);
      const ObjectState afterEntry = StateOf(object);
      if (entered != S_OK || afterEntry != kStateOp) {
        return fault.Report(at + "OP gave " + Describe(entered) + " with the state at " +
                            std::to_string(afterEntry));
      }
      PauseUpTo(random, kMaxOpDwellUs);
      if (trip == roundTrips) break;  // the last exit is the meeting's

      const uint64_t endedBefore = traffic.callsEnded.load();
      const uint64_t goneBefore = traffic.holdsGone.load();
      const HRESULT left = object.ChangeObjState(kStateSafeop, nullptr, nullptr);
      const ObjectState afterExit = StateOf(object);
      // Counts read after equal to those read before: no image call overlapped the request and
      // the read, or no hold can have existed meanwhile.
      const bool quiet = traffic.callsBegun.load() == endedBefore;
      const bool unheld = traffic.holdsAsked.load() == goneBefore;
      if (left != S_OK && left != S_FALSE) {
        return fault.Report(at + "SAFEOP gave " + Describe(left));
      }
      if (unheld && left != S_OK) {
        return fault.Report(at + "SAFEOP was deferred with no image hold to wait for");
      }
      const ObjectState expected = left == S_OK ? kStateSafeop : kStateOp;
      if (quiet ? afterExit != expected : afterExit != kStateSafeop && afterExit != kStateOp) {
        return fault.Report(at + "SAFEOP gave " + Describe(left) + " with the state at " +
                            std::to_string(afterExit) + (quiet ? " and no image call" : ""));
      }
      if (quiet) ++strictExits;
      if (left == S_FALSE) ++deferredExits;
      PauseUpTo(random, kMaxSafeopDwellUs);
      if (StateOf(object) == kStateSafeop) ++exitsSeen;
    }
    if (fault.Stopped()) return;

    // The meeting: the image user holds still with at least one hold, so the exit must wait for
    // it, and its last unmap finishes the exit.
    phase.store(kFreeze);
    if (!WaitUntil([this] { return phase.load() == kFrozen || fault.Stopped(); })) {
      return fault.Report("the image user never held still");
    }
    if (fault.Stopped()) return;
    const HRESULT left = object.ChangeObjState(kStateSafeop, nullptr, nullptr);
    const ObjectState afterExit = StateOf(object);
    if (left != S_FALSE || afterExit != kStateOp) {
      fault.Report("the last SAFEOP, with holds, gave " + Describe(left) + " with the state at " +
                   std::to_string(afterExit));
    }
    phase.store(kRelease);
  }

  uint64_t strictExits = 0;
  uint64_t deferredExits = 0;
  uint64_t exitsSeen = 0;

 private:
  IModuleObject& object;
  const ImageTraffic& traffic;
  std::atomic<int>& phase;
  CFirstFault& fault;
  std::mt19937_64 random;
};

// The image user: maps and unmaps the image, right and wrong, and writes the parameters a host
// writes while the module runs.
class CImageUser {
 public:
  CImageUser(ConcurrentLifecycleTest& test, ImageTraffic& traffic, std::atomic<int>& phase,
             CFirstFault& fault, uint64_t seed)
      : test(test), traffic(traffic), phase(phase), fault(fault), random(seed) {}

  void Run() {
    while (phase.load() == kRunning && !fault.Stopped()) {
      const uint64_t pick = random() % 100;
      if (pick < 25 && holds < kMaxImageHolds) {
        MapSome();
      } else if (pick < 35) {
        MapRefused(kRefusedMaps[random() % std::size(kRefusedMaps)]);
      } else if (pick < 75) {
        Unmap(holds > 0 ? S_OK : kInvalidState);
      } else {
        WriteParameter();
      }
      PauseUpTo(random, kMaxImagePauseUs);
    }
    if (!fault.Stopped()) Meet();
    // Also after a fault, so that the way down finds no hold.
    while (holds > 0) Unmap(S_OK);
  }

 private:
  void Meet() {
    // The manager's last entry into OP has finished and nobody leaves OP meanwhile.
    if (holds == 0) MapSome();
    if (holds == 0) fault.Report("a map in OP was refused");
    phase.store(kFrozen);
    if (!WaitUntil([this] { return phase.load() == kRelease || fault.Stopped(); })) {
      fault.Report("the manager never left OP");
    }
    if (fault.Stopped()) return;
    while (holds > 0) {
      Unmap(S_OK);
      // The last unmap runs the deferred exit on this thread, before it returns.
      const ObjectState expected = holds > 0 ? kStateOp : kStateSafeop;
      if (StateOf(*test.loaded.object) != expected) {
        return fault.Report("after an unmap with " + std::to_string(holds) +
                            " holds left the state is " +
                            std::to_string(StateOf(*test.loaded.object)));
      }
    }
    Unmap(kInvalidState);
  }

  void MapSome() {
    const uint32_t area = static_cast<uint32_t>(random() % 2);
    const uint32_t areaSize = area == kInputsArea ? kInputsSize : kOutputsSize;
    const auto offset = static_cast<uint32_t>(random() % areaSize);
    const auto size = static_cast<uint32_t>(1 + random() % (areaSize - offset));
    void* pointer = nullptr;
    const HRESULT hr = Map(size, offset, area, &pointer);
    if (hr == S_OK) {
      ++holds;
      if (pointer != static_cast<uint8_t*>(test.areaBase[area]) + offset) {
        fault.Report("a map of area " + std::to_string(area) + " at " + std::to_string(offset) +
                     " pointed elsewhere");
      }
    } else if (hr != E_FAIL) {
      // E_FAIL: an exit from OP was under way.
      fault.Report("a map of " + std::to_string(size) + " bytes at " + std::to_string(offset) +
                   " of area " + std::to_string(area) + " gave " + Describe(hr));
    }
  }

  void MapRefused(const RefusedMap& map) {
    void* pointer = nullptr;
    const HRESULT hr = Map(map.size, map.offset, map.area, &pointer);
    if (hr == S_OK) ++holds;  // to give it back
    if (hr != map.expected) {
      fault.Report(std::string("a map of ") + map.what + " gave " + Describe(hr) + ", not " +
                   Describe(map.expected));
    }
  }

  HRESULT Map(uint32_t size, uint32_t offset, uint32_t area, void** pointer) {
    traffic.callsBegun.fetch_add(1);
    traffic.holdsAsked.fetch_add(1);
    const HRESULT hr = test.loaded.image->MapImage(size, offset, area, pointer);
    if (hr != S_OK) traffic.holdsGone.fetch_add(1);
    traffic.callsEnded.fetch_add(1);
    return hr;
  }

  void Unmap(HRESULT expected) {
    traffic.callsBegun.fetch_add(1);
    const HRESULT hr = test.loaded.image->UnmapImage();
    // Given back whatever the answer, so that every loop over the holds ends; a wrong answer
    // stops the run anyway.
    if (expected == S_OK) {
      --holds;
      traffic.holdsGone.fetch_add(1);
    }
    traffic.callsEnded.fetch_add(1);
    if (hr != expected) {
      fault.Report("an unmap with " + std::to_string(holds) + " holds gave " + Describe(hr) +
                   ", not " + Describe(expected));
    }
  }

  // Values the runtime could write while the module runs: the same port, since a new one only
  // counts from the next entry into OP; the right object IDs.
  void WriteParameter() {
    int32_t traceLevel = 0;
    LinkParameters link = {};
    const void* data = nullptr;
    uint32_t pid = 0;
    uint32_t length = 4;
    switch (random() % 4) {
      case 0:
        // From errors up: a failed registration must reach the log.
        traceLevel = static_cast<int32_t>(kTraceError + random() % kTraceDetail);
        pid = PID_TraceLevel;
        data = &traceLevel;
        break;
      case 1:
        link = test.Link(test.statusSockets[random() % 2].port,
                         kStatusRepeatsMs[random() % std::size(kStatusRepeatsMs)]);
        pid = PID_LinkParameters;
        data = &link;
        length = sizeof(link);
        break;
      case 2:
        pid = PID_CallerOid;
        data = &hosting::kTaskObjectId;
        break;
      default:
        pid = PID_UdpProtOid;
        data = &hosting::kFirstUdpProtObjectId;
        break;
    }
    const HRESULT hr = test.loaded.object->SetObjPara(pid, length, data, 0);
    // This thread is the only writer, so the value read back is the one written.
    uint8_t readBack[sizeof(LinkParameters)] = {};
    uint32_t readLength = sizeof(readBack);
    void* readData = readBack;
    const HRESULT read = test.loaded.object->ReadObjPara(pid, readLength, readData, 0);
    if (hr != S_OK || read != S_OK || readLength != length ||
        std::memcmp(readBack, data, length) != 0) {
      char what[96];
      std::snprintf(what, sizeof what, "PID 0x%08X: the write gave ", pid);
      fault.Report(what + Describe(hr) + ", the read " + Describe(read));
    }
  }

  ConcurrentLifecycleTest& test;
  ImageTraffic& traffic;
  std::atomic<int>& phase;
  CFirstFault& fault;
  std::mt19937_64 random;
  int holds = 0;
};

TEST_F(ConcurrentLifecycleTest,
       RoundTripsBesideAnImageUserAndAStreamAnswerTrueAndGiveEverythingBack) {
  const uint64_t roundTrips = EnvironmentOr("VELMORANT_CONCURRENT_ROUND_TRIPS", kDefaultRoundTrips);
  const uint64_t seed = Seed();
  SCOPED_TRACE("VELMORANT_CONCURRENT_SEED=" + std::to_string(seed));
  RecordProperty("seed", std::to_string(seed));

  // The limits first: frames are applied only after them, and they survive every OP period.
  {
    TestSocket application;
    application.SendTo(port, Limits());
    ASSERT_TRUE(WaitUntil([this] { return udp->ReadStats().received >= 1; }));
  }

  CFirstFault fault;
  ImageTraffic traffic;
  std::atomic<int> phase{kRunning};
  std::atomic<bool> streaming{true};
  CManager manager(*loaded.object, traffic, phase, fault, seed);
  CImageUser imageUser(*this, traffic, phase, fault, seed + 1);
  const auto start = Clock::now();
  std::thread sender([this, &streaming] {
    TestSocket application;
    for (int32_t sequence = 1; streaming.load(); sequence += kFramesPerMessage) {
      application.SendTo(port, Frames(sequence));
      std::this_thread::sleep_for(kMessagePeriod);
    }
  });
  std::thread imageThread([&imageUser] { imageUser.Run(); });
  std::thread managerThread([&manager, roundTrips] { manager.Run(roundTrips); });
  managerThread.join();
  imageThread.join();
  streaming.store(false);
  sender.join();
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  std::printf(
      "concurrent lifecycle: seed %llu, %llu round trips in %.2f s, %llu exits deferred, "
      "%llu judged strictly, %llu seen in SAFEOP, %llu cycles, %llu datagrams received\n",
      static_cast<unsigned long long>(seed), static_cast<unsigned long long>(roundTrips), seconds,
      static_cast<unsigned long long>(manager.deferredExits),
      static_cast<unsigned long long>(manager.strictExits),
      static_cast<unsigned long long>(manager.exitsSeen),
      static_cast<unsigned long long>(counter.cycles.load()),
      static_cast<unsigned long long>(udp->ReadStats().received));

  EXPECT_EQ(fault.Text(), "");
  EXPECT_EQ(StateOf(*loaded.object), kStateSafeop) << "the last state asked for";
  EXPECT_GT(counter.cycles.load(), 0u);
  EXPECT_GT(udp->ReadStats().received, 1u) << "the stream reached the module";

  // Detached: the task runs on, the module's cycles do not.
  const uint64_t moduleCycles = counter.cycles.load();
  const uint64_t taskCycles = task->Cycles();
  EXPECT_TRUE(WaitUntil([&] { return task->Cycles() >= taskCycles + 3; }));
  EXPECT_EQ(counter.cycles.load(), moduleCycles) << "still attached";
  // Unregistered and closed: the port can be registered again, and no socket is left open.
  CProbeReceiver probe;
  EXPECT_EQ(udp->RegisterReceiver(port, &probe), S_OK) << udp->LastError();
  EXPECT_EQ(udp->UnregisterReceiver(port), S_OK);
  EXPECT_EQ(probe.references.load(), 0);
  EXPECT_EQ(OpenDescriptors(), descriptorsOutsideOp);
  // What SAFEOP keeps: the server; of the others, only their registrations' references.
  EXPECT_EQ(udp->References(), 1);
  EXPECT_EQ(task->References(), 1);
  EXPECT_EQ(server->References(), 1);
  EXPECT_EQ(loaded.object->AddRef(), 5u) << "the loader's three and the registration's";
  loaded.object->Release();
  EXPECT_EQ(runtime::ReadFramePoolStats().inUse, framePoolBefore.inUse) << "frames left queued";
  EXPECT_EQ(runtime::ReadFramePoolStats().exhausted, framePoolBefore.exhausted);

  // Sends left from the module's port, wherever they went.
  uint64_t statusDatagrams = 0;
  for (TestSocket& socket : statusSockets) {
    uint16_t from = 0;
    for (std::vector<uint8_t> datagram; !(datagram = socket.Receive(&from)).empty();) {
      ++statusDatagrams;
      EXPECT_EQ(datagram.size(), 1u);
      EXPECT_EQ(from, port);
    }
  }
  EXPECT_GT(statusDatagrams, 0u);

  task->Stop();
  EXPECT_EQ(loaded.object->ChangeObjState(kStateInit, nullptr, nullptr), S_OK);
  EXPECT_EQ(server->References(), 0);
  loaded.reached = kStateInit;
  EXPECT_EQ(hosting::CModuleLoader::UnloadModule(loaded), 0u) << "a reference left with the module";
  EXPECT_EQ(server->UnregisterObject(hosting::kFirstUdpProtObjectId), S_OK);
  loader.UnloadDriver(*server);
  EXPECT_EQ(server->UnregisterObject(hosting::kTaskObjectId), S_OK);
  EXPECT_EQ(server->RegisteredCount(), 0u);
  EXPECT_EQ(udp->References(), 0);
  EXPECT_EQ(task->References(), 0);
  EXPECT_EQ(runtime::ReadFramePoolStats().inUse, framePoolBefore.inUse);

  server->Flush();
  EXPECT_EQ(server->DroppedLogLines(), 0u) << "a lost line could be the one looked for";
  EXPECT_EQ(udp->LastError(), "");
  for (const std::string& line : LogLines()) {
    EXPECT_EQ(line.rfind("[error]", 0), std::string::npos) << line;
  }
}

}  // namespace
}  // namespace velmorant
