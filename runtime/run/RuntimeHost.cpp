#include "runtime/run/RuntimeHost.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <thread>

#include "hostlink/LinkParameters.h"
#include "module/ParameterIds.h"
#include "motion/ProcessImage.h"
#include "net/Clock.h"
#include "runtime/realtime/FramePool.h"
#include "runtime/run/ResultWords.h"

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

bool CRuntimeHost::Start(std::string* error, std::vector<std::string>* warnings) {
  if (started) return true;
  started = true;
  if (options.profile) {
    profile = std::make_unique<CCycleProfile>();
    options.udp.profile = profile.get();
  }
  if (!options.recordPath.empty()) {
    recorder = std::make_unique<CRecorder>(options.recordPath, options.recordAxes);
    std::string why;
    if (!recorder->Open(&why)) {
      recorder.reset();
      return Fail(error, DescribeFailure(why, E_FAIL));
    }
  }
  if (!options.imageName.empty() && !CreateImages(error, warnings)) return Fail(nullptr, {});
  // Until the first cycle, what the run will hand the module.
  ModuleSnapshot before;
  before.statusValue = options.inputs.statusValue;
  frontSnapshot.Publish(before);
  modules = std::make_unique<CHostedModules>(options);
  // The hooks find a module's record by its index; the task calls none before it has started.
  instances.resize(static_cast<size_t>(std::max(options.instances, 0)));
  for (auto& instance : instances) instance = std::make_unique<Instance>();
  if (!modules->Start(this, error, warnings)) return Fail(nullptr, std::string());

  const TelemetryOptions& to = options.telemetry;
  if (to.port != 0) {
    // From the first module's own port: its UDP link sends from any thread while it stays
    // registered, which it does until Stop has stopped this sender.
    const uint16_t from = options.module.port;
    CUdpService* link = &modules->Udp(0);
    telemetry = std::make_unique<CTelemetrySender>(
        to.intervalMs, [this] { return ReadTelemetry(); },
        [link, to, from](const uint8_t* data, uint32_t length) {
          return Succeeded(link->SendDatagram(to.address, to.port, from, length, data, 0, 0));
        });
    if (!telemetry->Start()) {
      return Fail(error, DescribeFailure("cannot start the telemetry sender", E_FAIL));
    }
  }
  return true;
}

bool CRuntimeHost::CreateImages(std::string* error, std::vector<std::string>* warnings) {
  for (int i = 0; i < options.instances; ++i) {
    char name[256];
    if (velmorant_image_name(options.imageName.c_str(), i, name, sizeof(name)) != 0) {
      if (error != nullptr) {
        *error = DescribeFailure(
            "--image-shm " + options.imageName + ": a name of 1 to 200 characters without '/'",
            kInvalidParameter);
      }
      return false;
    }
    CImagePublisher::Options io;
    io.path = name;
    io.mode = options.imageMode;
    io.port = static_cast<uint16_t>(options.module.port + i);
    io.moduleIndex = static_cast<uint16_t>(i);
    io.cycleTimeNs = options.task.cycleTimeNs;
    images.push_back(std::make_unique<CImagePublisher>());
    std::string why;
    std::string notice;
    if (!images.back()->Create(io, &why, &notice)) {
      if (error != nullptr) *error = DescribeFailure(why, E_FAIL);
      return false;
    }
    if (!notice.empty() && warnings != nullptr) warnings->push_back(notice);
  }
  return true;
}

bool CRuntimeHost::Fail(std::string* error, const std::string& failure) {
  if (error != nullptr) *error = failure;
  Stop();
  return false;
}

void CRuntimeHost::RunSimulated(uint64_t cycles) {
  CPeriodicTask* task = modules ? modules->Task() : nullptr;
  if (task == nullptr) return;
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
  if (modules) {
    // The task goes first: no cycle runs while the images are unmapped and the states change.
    modules->StopTask();
    // Then the telemetry, whose last datagram gives the final figures from a port still open.
    if (telemetry) telemetry->Stop();
    modules->Stop();
  }
  // After the last cycle: a consumer reads the end, not a cycle that stopped halfway.
  for (auto& image : images) image->Close();
  if (recorder) recorder->Close();
}

void CRuntimeHost::BeforeCycle(ICyclicModule* module) {
  const int64_t start = ProfileNow(profile.get());
  const size_t index = modules->Find(module);
  if (index != CModuleIndex::kNotFound) {
    WriteInputs(*instances[index], modules->Module(index));
    if (!images.empty() && modules->Module(index).inputs != nullptr) {
      images[index]->TakeInputs(*modules->Module(index).inputs);
    }
  }
  if (profile) {
    runCycleStartNs = net::MonotonicNs();
    profile->Add(CCycleProfile::kHooks, runCycleStartNs - start);
  }
}

void CRuntimeHost::WriteInputs(Instance& m, const hosting::LoadedModule& loaded) {
  if (loaded.inputs == nullptr) return;
  ModuleInputs& in = *loaded.inputs;
  in.bypassShaping = options.inputs.bypassShaping ? 1 : 0;
  in.useActualPositions = options.inputs.useActualPositions ? 1 : 0;
  in.statusValue = options.inputs.statusValue;
  if (options.inputs.useActualPositions) {
    for (int i = 0; i < kAxisCount; ++i) in.actualPositions[i] = loaded.outputs->positions[i].Get();
  }
  if (!m.messagePosted && !options.inputs.message.empty()) {
    std::memset(in.messageText, 0, sizeof(in.messageText));
    std::memcpy(in.messageText, options.inputs.message.data(),
                std::min(options.inputs.message.size(), sizeof(in.messageText)));
    in.messagePending = 1;
    m.messagePosted = true;
  }
}

void CRuntimeHost::AfterCycle(ICyclicModule* module, HRESULT) {
  const int64_t start = ProfileNow(profile.get());
  if (profile) profile->Add(CCycleProfile::kRunCycle, start - runCycleStartNs);
  const size_t index = modules->Find(module);
  if (index != CModuleIndex::kNotFound) {
    const hosting::LoadedModule& loaded = modules->Module(index);
    TakeOutputs(*instances[index], loaded, index == 0);
    if (!images.empty() && loaded.outputs != nullptr) {
      images[index]->PublishOutputs(*loaded.outputs, modules->Task()->CurrentStartNs());
    }
  }
  ProfileSince(profile.get(), CCycleProfile::kHooks, start);
}

void CRuntimeHost::TakeOutputs(Instance& m, const hosting::LoadedModule& loaded, bool first) {
  if (loaded.outputs == nullptr) return;
  const ModuleOutputs& out = *loaded.outputs;
  const int32_t sequence = out.currentSequence.Get();
  m.queuedFrames.store(out.queuedFrames.Get(), std::memory_order_relaxed);
  m.starvation.store(out.starvationCount.Get(), std::memory_order_relaxed);
  m.held.store(out.heldFrameCount.Get(), std::memory_order_relaxed);
  m.skipped.store(out.skippedFrameCount.Get(), std::memory_order_relaxed);
  m.queueResets.store(out.queueResetCount.Get(), std::memory_order_relaxed);

  // Through the module's primary interface, as any host reads a parameter; a copy of 40 bytes.
  StreamDiagnostics diagnostics = {};
  uint32_t length = sizeof(diagnostics);
  void* data = &diagnostics;
  if (Failed(loaded.object->ReadObjPara(PID_StreamDiagnostics, length, data, 0))) diagnostics = {};
  uint32_t words[kDiagnosticWords];
  std::memcpy(words, &diagnostics, sizeof(words));
  for (size_t i = 0; i < kDiagnosticWords; ++i) {
    m.diagnostics[i].store(words[i], std::memory_order_relaxed);
  }

  if (first) {
    // Only a recording or telemetry shows it; the first read asks the module to keep the frame,
    // and the first cycle in OP applies none.
    AppliedFrame applied = {0, kNoLimitSet, {}};
    if (recorder || options.telemetry.port != 0) {
      length = sizeof(applied);
      data = &applied;
      if (Failed(loaded.object->ReadObjPara(PID_AppliedFrame, length, data, 0))) {
        applied = {0, kNoLimitSet, {}};
      }
    }
    int64_t now = 0;
    modules->Task()->QueryCurrentTime(&now);
    if (firstCycleTime < 0) firstCycleTime = now;
    const uint64_t cycle = cyclesInOp.fetch_add(1, std::memory_order_relaxed);
    // The module polls its port within its cycle, so what it took in shows by now.
    const UdpStats udp = modules->Udp(0).ReadStats();
    const uint64_t received = udp.received;
    if (recorder) {
      CycleRecord record;
      record.cycle = cycle;
      record.time = (now - firstCycleTime) * 1e-7;
      // The wake-up's offset from the nominal start in full nanoseconds, not the 100 ns of
      // QueryCurrentTime.
      record.wakeTime =
          record.time +
          (modules->Task()->CurrentWakeNs() - modules->Task()->CurrentStartNs()) * 1e-9;
      record.datagramsReceived = static_cast<uint32_t>(received - receivedBefore);
      record.diagnostics = diagnostics;
      record.applied = applied;
      // What the module was handed, the image's consumer's value where it writes the inputs.
      record.statusValue = loaded.inputs != nullptr ? loaded.inputs->statusValue : 0;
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
    snapshot.statusValue = loaded.inputs != nullptr ? loaded.inputs->statusValue : 0;
    snapshot.udp = udp;
    frontSnapshot.Publish(snapshot);
  }
}

client::Telemetry CRuntimeHost::ReadTelemetry() {
  const ModuleSnapshot m = frontSnapshot.Read();
  CPeriodicTask& task = *modules->Task();
  const CyclePeaks peaks = task.TakePeaks();
  client::Telemetry t;
  t.cycles = m.cycles;
  t.timeNs = static_cast<uint64_t>(m.timeNs);
  t.cycleTimeNs = options.task.cycleTimeNs;
  t.currentSequence = m.currentSequence;
  t.queuedFrames = m.queuedFrames;
  t.limitSet = m.limitSet;
  t.statusValue = m.statusValue;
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
  t.overruns = static_cast<uint32_t>(task.OverrunCycles());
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
  for (size_t i = 0; modules && i < modules->Count(); ++i) {
    const UdpStats stats = modules->Udp(i).ReadStats();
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
  CObjectServer* server = modules ? modules->Server() : nullptr;
  if (server != nullptr) c.droppedLogLines = server->DroppedLogLines();
  c.framePoolExhausted = ReadFramePoolStats().exhausted;
  CPeriodicTask* task = modules ? modules->Task() : nullptr;
  if (task != nullptr) c.latency = task->ReadLatency();
  if (profile) {
    c.profiled = true;
    c.profile = profile->Read();
  }
  return c;
}

}  // namespace velmorant::runtime
