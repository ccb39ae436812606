/*
 * Brings a task's modules up in dependency order and takes them down again. Start prepares the
 * frame pool, chooses how sockets are received, registers the task and one link per module with
 * the object server, loads the modules, and starts the task last. A failure on the way goes
 * through Fail, which writes the error and then runs the same Stop as a normal shutdown. Stop
 * therefore has to cope with a Start that ended early, which is why it tests the pointers it uses.
 */
#include "runtime/run/HostedModules.h"

#include "hosting/ObjectIds.h"
#include "runtime/realtime/FramePool.h"
#include "runtime/realtime/ThreadPlacement.h"
#include "runtime/run/ResultWords.h"

namespace velmorant::runtime {

CHostedModules::CHostedModules(const HostedModulesOptions& options) : options(options) {}

CHostedModules::~CHostedModules() { Stop(); }

bool CHostedModules::Fail(std::string* error, const std::string& words, HRESULT hr) {
  if (error != nullptr) *error = DescribeFailure(words, hr);
  Stop();
  return false;
}

// Module numbers in the messages count from 1, so index 0 reads as "Module 1". The link's own
// error is fetched before Fail runs Stop.
bool CHostedModules::FailToLoad(std::string* error, int module, const hosting::LoadFailure& failure,
                                const CUdpService* udp) {
  const std::string number = std::to_string(module + 1);
  const std::string name = "Module " + number;
  const HRESULT hr = failure.code;
  switch (failure.step) {
    case hosting::LoadStep::kStartDriver:
      return Fail(error, "the driver made no class factory", hr);
    case hosting::LoadStep::kReadClassMap:
      return Fail(error, "the class factory's class map is empty", hr);
    case hosting::LoadStep::kRegisterFactory:
      return Fail(error, "cannot register the class factory: " + ResultReason(hr), hr);
    case hosting::LoadStep::kCreateModule:
      return Fail(error, "cannot create module " + number + ": " + ResultReason(hr), hr);
    case hosting::LoadStep::kQueryInterfaces:
      return Fail(error, name + " lacks its cyclic or image interface", hr);
    case hosting::LoadStep::kEnterPreop:
      return Fail(error, name + " refused PREOP: " + ResultReason(hr), hr);
    case hosting::LoadStep::kEnterSafeop:
      return Fail(error, name + " refused SAFEOP: " + ResultReason(hr), hr);
    case hosting::LoadStep::kEnterOp: {
      // The link knows why when its port could not be opened; that is the failure to name.
      const std::string why = udp != nullptr ? udp->LastError() : std::string();
      return Fail(error, why.empty() ? name + " refused OP: " + ResultReason(hr) : why, hr);
    }
    case hosting::LoadStep::kMapInputs:
      return Fail(error, name + " cannot map its inputs: " + ResultReason(hr), hr);
    case hosting::LoadStep::kMapOutputs:
      return Fail(error, name + " cannot map its outputs: " + ResultReason(hr), hr);
  }
  return Fail(error, name + " failed to load", hr);
}

bool CHostedModules::Start(hosting::ICycleHooks* hooks, std::string* error,
                           std::vector<std::string>* warnings) {
  if (started) return true;
  // Set before anything can fail, because Stop does nothing while it is false and Fail relies on
  // Stop to clean up.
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
  // A pool sized by a first run of 2 modules also serves a later run of 1 or 2, but a run of 3 is
  // turned away because the existing pool is not resized.
  const size_t capacity = ReadFramePoolStats().capacity;
  if (capacity == 0 && !ConfigureFramePool(blocks)) {
    return Fail(error, "no memory for the frame pool", E_OUTOFMEMORY);
  }
  if (capacity != 0 && capacity < blocks) {
    return Fail(error, "the frame pool is sized for fewer modules", kOutOfMemory);
  }

  // With a makeUdp function the links are the caller's, so neither a receive thread nor a
  // readiness check is set up.
  const bool ownSockets = !options.makeUdp;
  if (ownSockets && !options.task.simulatedTime && !options.receiveOnTask) {
    // Off the task's CPU and one priority below it: the task never waits for it, and ordinary
    // load does not hold the datagrams up.
    CReceiveThread::Options ro;
    ro.maxDatagramBytes = CUdpProt::kMaxDatagramBytes;
    // A task at priority 80 gets a receive thread at 79; at 1 or 0 the thread runs under the
    // normal scheduler.
    ro.rtPriority = options.task.rtPriority > 1 ? options.task.rtPriority - 1 : 0;
    ro.avoidCpu = options.task.cpu;
    receiveThread = std::make_unique<CReceiveThread>(ro);
    const int failure = receiveThread->Start(warnings);
    if (failure == 0) {
      // The links are built from options.udp further down, so the pointer has to be in place
      // before the first one is made.
      options.udp.receiveThread = receiveThread.get();
    } else {
      if (warnings != nullptr) {
        warnings->push_back(
            DescribeRefusal("the receive thread", failure, "the task receives on its own thread"));
      }
      // Resetting the pointer leads into the next block, so a receive thread that did not start
      // falls back to the readiness check.
      receiveThread.reset();
    }
  }
  if (ownSockets && !receiveThread) {
    // One check a cycle tells every module's link which ports have data; without it each link
    // asks its own port.
    readiness = std::make_unique<CReceiveReadiness>(options.udp.profile);
    if (readiness->Open() == 0) {
      options.udp.readiness = readiness.get();
    } else {
      // Without a set the pointer in options.udp is not filled in, and the run goes on with each
      // link asking its own port.
      readiness.reset();
    }
  }
  CObjectServer::Options logOptions;
  logOptions.sink = options.logSink;
  server = std::make_unique<CObjectServer>(logOptions);
  task = std::make_unique<CPeriodicTask>(options.task);
  task->SetHooks(hooks);
  HRESULT hr =
      server->RegisterObject(hosting::kTaskObjectId, static_cast<ICyclicCaller*>(task.get()));
  if (Failed(hr)) return Fail(error, "cannot register the task: " + ResultReason(hr), hr);

  hosting::LoadFailure failure;
  if (!loader.LoadDriver(*server, failure)) return FailToLoad(error, 0, failure, nullptr);

  // Reserving the full count keeps the entries from moving while later modules are added.
  modules.reserve(static_cast<size_t>(count));
  for (int i = 0; i < count; ++i) {
    // Object ids and ports both advance with the index: with a first port of 48898, the third
    // module (i = 2) gets the first id plus 2 and port 48900.
    const uint32_t udpOid = hosting::kFirstUdpProtObjectId + static_cast<uint32_t>(i);
    if (ownSockets) {
      udpProts.push_back(std::make_unique<CUdpProt>(options.udp));
    } else {
      udpProts.push_back(options.makeUdp(i, *task));
    }
    CUdpService& udp = *udpProts.back();
    hr = server->RegisterObject(udpOid, &udp);
    if (Failed(hr)) return Fail(error, "cannot register the UDP link: " + ResultReason(hr), hr);

    const ModuleSettings& m = options.module;
    hosting::ModuleSettings settings;
    settings.link.udpPort = static_cast<uint16_t>(m.port + i);
    settings.link.messageAddress = m.messageAddress;
    settings.link.messagePort = m.messagePort;
    settings.link.statusAddress = m.statusAddress;
    settings.link.statusPort = m.statusPort;
    settings.link.statusRepeatMs = m.statusRepeatMs;
    settings.traceLevel = m.traceLevel;
    // The entry is added before the load, so that a module that fails halfway is in the list and
    // Stop unloads whatever it reached.
    modules.emplace_back();
    if (!loader.LoadModule(*server, i, settings, modules.back(), failure)) {
      return FailToLoad(error, i, failure, &udp);
    }
  }

  std::vector<const ICyclicModule*> cyclic;
  for (const hosting::LoadedModule& m : modules) cyclic.push_back(m.cyclic);
  // Built once all modules are loaded and before the task starts, so the index does not change
  // under a running cycle.
  index.Build(cyclic);

  hr = task->Start(warnings);
  if (Failed(hr)) return Fail(error, "cannot start the task thread: " + ResultReason(hr), hr);
  return true;
}

void CHostedModules::StopTask() {
  if (task) task->Stop();
}

void CHostedModules::Stop() {
  if (!started) return;
  // Cleared first, so a second Stop, including the destructor's, returns at once and keeps the
  // count in referencesLeft.
  started = false;
  // The task goes first: no cycle runs while the images are unmapped and the states change.
  StopTask();
  // No poll reads an inbox any more; the ports leave it as their links close.
  if (receiveThread) receiveThread->Stop();
  referencesLeft = 0;
  // Modules go in reverse order of loading, while their links and the task are still registered
  // with the server.
  for (auto it = modules.rbegin(); it != modules.rend(); ++it) {
    referencesLeft += hosting::CModuleLoader::UnloadModule(*it);
  }
  if (server) {
    for (size_t i = 0; i < udpProts.size(); ++i) {
      server->UnregisterObject(hosting::kFirstUdpProtObjectId + static_cast<uint32_t>(i));
    }
    if (task) server->UnregisterObject(hosting::kTaskObjectId);
    loader.UnloadDriver(*server);
    server->Flush();
    // Counted after the objects and the driver have left the server, so what remains was not given
    // back. The server and the task themselves are kept, and their accessors still work after
    // Stop.
    referencesLeft += server->References();
  }
  if (task) referencesLeft += task->References();
}

}  // namespace velmorant::runtime
