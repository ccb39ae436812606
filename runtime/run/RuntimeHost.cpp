#include "runtime/run/RuntimeHost.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <thread>

#include "hosting/ModuleLoader.h"
#include "hosting/ObjectIds.h"
#include "hostlink/LinkParameters.h"
#include "module/ParameterIds.h"
#include "motion/ProcessImage.h"
#include "net/Clock.h"
#include "runtime/realtime/FramePool.h"
#include "runtime/realtime/ThreadPlacement.h"

namespace velmorant::runtime {

namespace {

// StreamDiagnostics is 4-byte values only; the host keeps it as words.
constexpr size_t kDiagnosticWords = sizeof(StreamDiagnostics) / sizeof(uint32_t);
static_assert(kDiagnosticWords * sizeof(uint32_t) == sizeof(StreamDiagnostics), "");
static_assert(kNoLimitSet == client::kTelemetryNoLimitSet, "no limit set reads the same");

// A duration for a 32-bit field [ns]: up to 4.29 s, the most beyond.
uint32_t Saturated(int64_t ns) {
  return static_cast<uint32_t>(std::clamp<int64_t>(ns, 0, UINT32_MAX));
}

}  // namespace

// One module and what the host keeps of it.
struct CRuntimeHost::Instance {
  uint16_t port = 0;
  hosting::LoadedModule module;
  bool messagePosted = false;
  // Written by the task thread, read by the status line.
  std::atomic<int64_t> queuedFrames{0};
  std::atomic<uint64_t> starvation{0};
  std::atomic<uint64_t> held{0};
  std::atomic<uint64_t> skipped{0};
  std::atomic<uint64_t> queueResets{0};
  // The module's StreamDiagnostics as words, each a relaxed atomic of its own.
  std::atomic<uint32_t> diagnostics[kDiagnosticWords] = {};
};

CRuntimeHost::CRuntimeHost(const RuntimeOptions& options) : options(options) {}

CRuntimeHost::~CRuntimeHost() { Stop(); }

std::string CRuntimeHost::DescribeResult(HRESULT hr) {
  char code[16];
  std::snprintf(code, sizeof(code), "0x%08X", static_cast<unsigned>(hr));
  const char* text = ResultText(hr);
  return text != nullptr ? std::string(code) + " " + text : std::string(code);
}

std::string CRuntimeHost::DescribeFailure(const std::string& words, HRESULT hr) {
  char code[16];
  std::snprintf(code, sizeof(code), "0x%08X", static_cast<unsigned>(hr));
  const char* name = ResultName(hr);
  return words + " (" + (name != nullptr ? std::string(name) + " " : std::string()) + code + ")";
}

std::string CRuntimeHost::Reason(HRESULT hr) {
  const char* text = ResultText(hr);
  if (text == nullptr) return "failed";
  // The E_ codes' texts start with their name, which the code after the words gives already.
  const char* name = ResultName(hr);
  const size_t length = std::strlen(name);
  return std::strncmp(text, name, length) == 0 && std::strncmp(text + length, ": ", 2) == 0
             ? text + length + 2
             : text;
}

bool CRuntimeHost::Fail(std::string* error, const std::string& words, HRESULT hr) {
  if (error != nullptr) *error = DescribeFailure(words, hr);
  Stop();
  return false;
}

bool CRuntimeHost::FailToLoad(std::string* error, int index, const hosting::LoadFailure& failure,
                              const CUdpService* udp) {
  const std::string number = std::to_string(index + 1);
  const std::string name = "Module " + number;
  const HRESULT hr = failure.code;
  switch (failure.step) {
    case hosting::LoadStep::kStartDriver:
      return Fail(error, "the driver made no class factory", hr);
    case hosting::LoadStep::kReadClassMap:
      return Fail(error, "the class factory's class map is empty", hr);
    case hosting::LoadStep::kRegisterFactory:
      return Fail(error, "cannot register the class factory: " + Reason(hr), hr);
    case hosting::LoadStep::kCreateModule:
      return Fail(error, "cannot create module " + number + ": " + Reason(hr), hr);
    case hosting::LoadStep::kQueryInterfaces:
      return Fail(error, name + " lacks its cyclic or image interface", hr);
    case hosting::LoadStep::kEnterPreop:
      return Fail(error, name + " refused PREOP: " + Reason(hr), hr);
    case hosting::LoadStep::kEnterSafeop:
      return Fail(error, name + " refused SAFEOP: " + Reason(hr), hr);
    case hosting::LoadStep::kEnterOp: {
      // The link knows why when its port could not be opened; that is the failure to name.
      const std::string why = udp != nullptr ? udp->LastError() : std::string();
      return Fail(error, why.empty() ? name + " refused OP: " + Reason(hr) : why, hr);
    }
    case hosting::LoadStep::kMapInputs:
      return Fail(error, name + " cannot map its inputs: " + Reason(hr), hr);
    case hosting::LoadStep::kMapOutputs:
      return Fail(error, name + " cannot map its outputs: " + Reason(hr), hr);
  }
  return Fail(error, name + " failed to load", hr);
}

bool CRuntimeHost::Start(std::string* error, std::vector<std::string>* warnings) {
  if (started) return true;
  started = true;
  const int count = options.instances;
  if (count < 1 || static_cast<size_t>(count) > CPeriodicTask::kMaxModules) {
    return Fail(error,
                "a task runs 1 to " + std::to_string(CPeriodicTask::kMaxModules) + " modules",
                kInvalidParameter);
  }
  // One pool for the process, sized by the first run to a full queue and a message in decoding
  // for each of its modules.
  const size_t blocks = FrameBlocksPerModule() * static_cast<size_t>(count);
  const size_t capacity = ReadFramePoolStats().capacity;
  if (capacity == 0 && !ConfigureFramePool(blocks)) {
    return Fail(error, "no memory for the frame pool", E_OUTOFMEMORY);
  }
  if (capacity != 0 && capacity < blocks) {
    return Fail(error, "the frame pool is sized for fewer modules", kOutOfMemory);
  }

  if (options.profile) {
    profile = std::make_unique<CCycleProfile>();
    options.udp.profile = profile.get();
  }
  if (!options.makeUdp && !options.task.simulatedTime && !options.receiveOnTask) {
    // Off the task's CPU and one priority below it: the task never waits for it, and ordinary
    // load does not hold the datagrams up.
    CReceiveThread::Options ro;
    ro.maxDatagramBytes = CUdpProt::kMaxDatagramBytes;
    ro.rtPriority = options.task.rtPriority > 1 ? options.task.rtPriority - 1 : 0;
    ro.avoidCpu = options.task.cpu;
    receiveThread = std::make_unique<CReceiveThread>(ro);
    const int failure = receiveThread->Start(warnings);
    if (failure == 0) {
      options.udp.receiveThread = receiveThread.get();
    } else {
      if (warnings != nullptr) {
        warnings->push_back(
            DescribeRefusal("the receive thread", failure, "the task receives on its own thread"));
      }
      receiveThread.reset();
    }
  }
  if (!options.makeUdp && !receiveThread) {
    // One check a cycle tells every module's link which ports have data; without it each link
    // asks its own port.
    readiness = std::make_unique<CReceiveReadiness>(profile.get());
    if (readiness->Open() == 0) {
      options.udp.readiness = readiness.get();
    } else {
      readiness.reset();
    }
  }
  server = std::make_unique<CObjectServer>(CObjectServer::Options{});
  task = std::make_unique<CPeriodicTask>(options.task);
  task->SetHooks(this);
  HRESULT hr =
      server->RegisterObject(hosting::kTaskObjectId, static_cast<ICyclicCaller*>(task.get()));
  if (Failed(hr)) return Fail(error, "cannot register the task: " + Reason(hr), hr);

  // Load and attach: the driver creates the class factory, whose class map is registered.
  hosting::LoadFailure failure;
  if (!loader.LoadDriver(*server, failure)) return FailToLoad(error, 0, failure, nullptr);

  if (!options.recordPath.empty()) {
    recorder = std::make_unique<CRecorder>(options.recordPath, options.recordAxes);
    std::string why;
    if (!recorder->Open(&why)) {
      recorder.reset();
      return Fail(error, why, E_FAIL);
    }
  }

  for (int i = 0; i < count; ++i) {
    auto instance = std::make_unique<Instance>();
    instance->port = static_cast<uint16_t>(options.module.port + i);
    const uint32_t udpOid = hosting::kFirstUdpProtObjectId + static_cast<uint32_t>(i);
    if (options.makeUdp) {
      udpProts.push_back(options.makeUdp(i, *task));
    } else {
      udpProts.push_back(std::make_unique<CUdpProt>(options.udp));
    }
    CUdpService& udp = *udpProts.back();
    hr = server->RegisterObject(udpOid, &udp);
    if (Failed(hr)) return Fail(error, "cannot register the UDP link: " + Reason(hr), hr);

    hosting::ModuleSettings settings;
    settings.link.udpPort = instance->port;
    settings.link.messageAddress = options.module.messageAddress;
    settings.link.messagePort = options.module.messagePort;
    settings.link.statusAddress = options.module.statusAddress;
    settings.link.statusPort = options.module.statusPort;
    settings.link.statusRepeatMs = options.module.statusRepeatMs;
    settings.traceLevel = options.module.traceLevel;
    Instance& m = *instance;
    instances.push_back(std::move(instance));
    if (!loader.LoadModule(*server, i, settings, m.module, failure)) {
      return FailToLoad(error, i, failure, &udp);
    }
  }

  std::vector<const ICyclicModule*> cyclic;
  for (const auto& m : instances) cyclic.push_back(m->module.cyclic);
  instanceIndex.Build(cyclic);

  hr = task->Start(warnings);
  if (Failed(hr)) return Fail(error, "cannot start the task thread: " + Reason(hr), hr);

  const TelemetryOptions& to = options.telemetry;
  if (to.port != 0) {
    // From the first module's own port: its UDP link sends from any thread while it stays
    // registered, which it does until Stop has stopped this sender.
    const uint16_t from = instances.front()->port;
    CUdpService* link = udpProts.front().get();
    telemetry = std::make_unique<CTelemetrySender>(
        to.intervalMs, [this] { return ReadTelemetry(); },
        [link, to, from](const uint8_t* data, uint32_t length) {
          return Succeeded(link->SendDatagram(to.address, to.port, from, length, data, 0, 0));
        });
    if (!telemetry->Start()) return Fail(error, "cannot start the telemetry sender", E_FAIL);
  }
  return true;
}

void CRuntimeHost::RunSimulated(uint64_t cycles) {
  if (!task) return;
  // Simulated cycles come faster than rows can be written: run them in slices and let the
  // recorder catch up before each, so that no row is lost and a replay is always the same file.
  constexpr uint64_t kSlice = 16384;
  while (cycles != 0) {
    if (recorder) {
      while (cyclesInOp.load() - recorder->Written() - recorder->Lost() > kSlice) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      }
    }
    const uint64_t slice = std::min(cycles, kSlice);
    task->RunSimulated(slice);
    cycles -= slice;
  }
}

void CRuntimeHost::Stop() {
  if (!started) return;
  started = false;
  // The task goes first: no cycle runs while the images are unmapped and the states change.
  if (task) task->Stop();
  // Then the telemetry, whose last datagram gives the run's final figures from a port still open.
  if (telemetry) telemetry->Stop();
  // No poll reads an inbox any more; the ports leave it as their links close.
  if (receiveThread) receiveThread->Stop();
  for (auto it = instances.rbegin(); it != instances.rend(); ++it) {
    hosting::CModuleLoader::UnloadModule((*it)->module);
  }
  if (recorder) recorder->Close();
  if (server) {
    for (size_t i = 0; i < udpProts.size(); ++i) {
      server->UnregisterObject(hosting::kFirstUdpProtObjectId + static_cast<uint32_t>(i));
    }
    if (task) server->UnregisterObject(hosting::kTaskObjectId);
    loader.UnloadDriver(*server);
    server->Flush();
  }
}

CRuntimeHost::Instance* CRuntimeHost::Find(ICyclicModule* module) {
  const size_t index = instanceIndex.Find(module);
  return index == CModuleIndex::kNotFound ? nullptr : instances[index].get();
}

void CRuntimeHost::BeforeCycle(ICyclicModule* module) {
  const int64_t start = ProfileNow(profile.get());
  WriteInputs(Find(module));
  if (profile) {
    runCycleStartNs = net::MonotonicNs();
    profile->Add(CCycleProfile::kHooks, runCycleStartNs - start);
  }
}

void CRuntimeHost::WriteInputs(Instance* m) {
  if (m == nullptr || m->module.inputs == nullptr) return;
  ModuleInputs& in = *m->module.inputs;
  in.bypassShaping = options.inputs.bypassShaping ? 1 : 0;
  in.useActualPositions = options.inputs.useActualPositions ? 1 : 0;
  in.statusValue = options.inputs.statusValue;
  if (options.inputs.useActualPositions) {
    for (int i = 0; i < kAxisCount; ++i)
      in.actualPositions[i] = m->module.outputs->positions[i].Get();
  }
  if (!m->messagePosted && !options.inputs.message.empty()) {
    std::memset(in.messageText, 0, sizeof(in.messageText));
    std::memcpy(in.messageText, options.inputs.message.data(),
                std::min(options.inputs.message.size(), sizeof(in.messageText)));
    in.messagePending = 1;
    m->messagePosted = true;
  }
}

void CRuntimeHost::AfterCycle(ICyclicModule* module, HRESULT) {
  const int64_t start = ProfileNow(profile.get());
  if (profile) profile->Add(CCycleProfile::kRunCycle, start - runCycleStartNs);
  TakeOutputs(Find(module));
  ProfileSince(profile.get(), CCycleProfile::kHooks, start);
}

void CRuntimeHost::TakeOutputs(Instance* m) {
  if (m == nullptr || m->module.outputs == nullptr) return;
  const ModuleOutputs& out = *m->module.outputs;
  const int32_t sequence = out.currentSequence.Get();
  m->queuedFrames.store(out.queuedFrames.Get(), std::memory_order_relaxed);
  m->starvation.store(out.starvationCount.Get(), std::memory_order_relaxed);
  m->held.store(out.heldFrameCount.Get(), std::memory_order_relaxed);
  m->skipped.store(out.skippedFrameCount.Get(), std::memory_order_relaxed);
  m->queueResets.store(out.queueResetCount.Get(), std::memory_order_relaxed);

  // Through the module's primary interface, as any host reads a parameter; a copy of 40 bytes.
  StreamDiagnostics diagnostics = {};
  uint32_t length = sizeof(diagnostics);
  void* data = &diagnostics;
  if (Failed(m->module.object->ReadObjPara(PID_StreamDiagnostics, length, data, 0)))
    diagnostics = {};
  uint32_t words[kDiagnosticWords];
  std::memcpy(words, &diagnostics, sizeof(words));
  for (size_t i = 0; i < kDiagnosticWords; ++i) {
    m->diagnostics[i].store(words[i], std::memory_order_relaxed);
  }

  if (m == instances.front().get()) {
    // Only a recording or telemetry shows it; the first read asks the module to keep the frame,
    // and the first cycle in OP applies none.
    AppliedFrame applied = {0, kNoLimitSet, {}};
    if (recorder || options.telemetry.port != 0) {
      length = sizeof(applied);
      data = &applied;
      if (Failed(m->module.object->ReadObjPara(PID_AppliedFrame, length, data, 0))) {
        applied = {0, kNoLimitSet, {}};
      }
    }
    int64_t now = 0;
    task->QueryCurrentTime(&now);
    if (firstCycleTime < 0) firstCycleTime = now;
    const uint64_t cycle = cyclesInOp.fetch_add(1, std::memory_order_relaxed);
    // The module polls its port within its cycle, so what it took in shows by now.
    const UdpStats udp = udpProts.front()->ReadStats();
    const uint64_t received = udp.received;
    if (recorder) {
      CycleRecord record;
      record.cycle = cycle;
      record.time = (now - firstCycleTime) * 1e-7;
      // The wake-up's offset from the nominal start in full nanoseconds, not the 100 ns of
      // QueryCurrentTime.
      record.wakeTime = record.time + (task->CurrentWakeNs() - task->CurrentStartNs()) * 1e-9;
      record.datagramsReceived = static_cast<uint32_t>(received - receivedBefore);
      record.diagnostics = diagnostics;
      record.applied = applied;
      record.statusValue = options.inputs.statusValue;
      const int64_t pushStart = ProfileNow(profile.get());
      recorder->Push(record, out);
      ProfileSince(profile.get(), CCycleProfile::kRecorder, pushStart);
    }
    receivedBefore = received;

    ModuleSnapshot snapshot;
    snapshot.cycles = cycle + 1;
    // Exact: the periods are whole microseconds.
    snapshot.timeNs = (now - firstCycleTime) * 100;
    snapshot.currentSequence = sequence;
    snapshot.queuedFrames = out.queuedFrames.Get();
    snapshot.limitSet = applied.limitSet;
    snapshot.starvationCount = out.starvationCount.Get();
    snapshot.queueResetCount = out.queueResetCount.Get();
    snapshot.heldFrameCount = out.heldFrameCount.Get();
    snapshot.skippedFrameCount = out.skippedFrameCount.Get();
    snapshot.stream = diagnostics;
    snapshot.udp = udp;
    frontSnapshot.Publish(snapshot);
  }
}

client::Telemetry CRuntimeHost::ReadTelemetry() {
  const ModuleSnapshot m = frontSnapshot.Read();
  const CyclePeaks peaks = task->TakePeaks();
  client::Telemetry t;
  t.cycles = m.cycles;
  t.timeNs = static_cast<uint64_t>(m.timeNs);
  t.cycleTimeNs = options.task.cycleTimeNs;
  t.currentSequence = m.currentSequence;
  t.queuedFrames = m.queuedFrames;
  t.limitSet = m.limitSet;
  t.statusValue = options.inputs.statusValue;
  t.starvationCount = m.starvationCount;
  t.queueResetCount = m.queueResetCount;
  t.heldFrameCount = m.heldFrameCount;
  t.skippedFrameCount = m.skippedFrameCount;
  // The run's 64-bit counters wrap at 2^32 here, as the module's own do.
  t.datagramsReceived = static_cast<uint32_t>(m.udp.received);
  t.framesLost = m.stream.framesLost;
  t.messagesLost = m.stream.messagesLost;
  t.staleMessagesDropped = m.stream.staleMessagesDropped;
  t.gapFramesFilled = m.stream.gapFramesFilled;
  t.framesDroppedAtBound = m.stream.framesDroppedAtBound;
  t.framesDroppedAsBacklog = m.stream.framesDroppedAsBacklog;
  t.restarts = m.stream.restarts;
  t.framesBehind = m.stream.framesBehind;
  t.framesApplied = m.stream.framesApplied;
  t.framesDroppedAtRestart = m.stream.framesDroppedAtRestart;
  t.overruns = static_cast<uint32_t>(task->OverrunCycles());
  t.wakeLatencyMaxNs = Saturated(peaks.wakeLatencyNs);
  t.executionMaxNs = Saturated(peaks.executionNs);
  t.kernelDrops = static_cast<uint32_t>(m.udp.receiveBufferDrops);
  t.refusedSenders = static_cast<uint32_t>(m.udp.refused);
  return t;
}

RuntimeCounters CRuntimeHost::ReadCounters() const {
  RuntimeCounters c;
  c.cycles = cyclesInOp.load();
  c.limitSet = frontSnapshot.Read().limitSet;
  uint32_t stream[kDiagnosticWords] = {};
  for (const auto& m : instances) {
    uint32_t words[kDiagnosticWords];
    for (size_t i = 0; i < kDiagnosticWords; ++i) {
      words[i] = m->diagnostics[i].load(std::memory_order_relaxed);
      // Summed as the module counts, modulo 2^32; framesBehind, a signed level, sums the same way.
      stream[i] += words[i];
    }
    StreamDiagnostics own;
    std::memcpy(&own, words, sizeof(own));
    // The module's own count: a change of currentSequence would miss a frame numbered as the one
    // applied before it, the first of a stream from 0 among them.
    c.framesApplied += own.framesApplied;
    c.queuedFrames += m->queuedFrames.load();
    c.starvation += m->starvation.load();
    c.held += m->held.load();
    c.skipped += m->skipped.load();
    c.queueResets += m->queueResets.load();
  }
  for (const auto& udp : udpProts) {
    const UdpStats stats = udp->ReadStats();
    c.datagramsReceived += stats.received;
    c.datagramsRefused += stats.refused;
    c.datagramsTruncated += stats.truncated;
    c.receiveBufferDrops += stats.receiveBufferDrops;
    c.deferred += stats.deferred;
  }
  std::memcpy(&c.stream, stream, sizeof(stream));
  if (recorder) {
    c.recordedRows = recorder->Written();
    c.lostRows = recorder->Lost();
  }
  if (server) c.droppedLogLines = server->DroppedLogLines();
  c.framePoolExhausted = ReadFramePoolStats().exhausted;
  if (task) c.latency = task->ReadLatency();
  if (profile) {
    c.profiled = true;
    c.profile = profile->Read();
  }
  return c;
}

}  // namespace velmorant::runtime
