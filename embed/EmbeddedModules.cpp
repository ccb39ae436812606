/*
 * Sets up a run of hosted modules from one flat settings struct and lets the caller's own loop
 * drive it. Start turns the settings into runtime options, brings the modules up and only then
 * publishes them through `state`. That pointer is null whenever nothing runs, and the cycle calls,
 * Count and Stop test it first. The cycle calls go to the run's task, while the accessors look a
 * module up by its index.
 */
#include "embed/EmbeddedModules.h"

#include "module/ParameterIds.h"
#include "net/Endpoint.h"
#include "runtime/realtime/FramePool.h"
#include "runtime/run/HostedModules.h"
#include "runtime/run/ResultWords.h"

namespace velmorant::embed {

struct CEmbeddedModules::State {
  explicit State(const runtime::HostedModulesOptions& options) : modules(options) {}
  runtime::CHostedModules modules;
  // Borrowed from `modules` once it has started, so it must not be used after this State is
  // destroyed.
  runtime::CPeriodicTask* task = nullptr;
  int count = 0;
};

namespace {

// The modules' run, as the caller's loop drives it.
bool BuildOptions(const EmbeddedSettings& s, runtime::HostedModulesOptions& o, std::string& error) {
  // The test for less than 1 comes first, so a negative count never reaches the cast, where it
  // would become a huge unsigned value.
  if (s.modules < 1 || static_cast<size_t>(s.modules) > runtime::CPeriodicTask::kMaxModules) {
    error = "a loop runs 1 to " + std::to_string(runtime::CPeriodicTask::kMaxModules) + " modules";
    return false;
  }
  // The last module listens on port + modules - 1: 65535 passes with one module, but with two the
  // sum is 65536 and is refused.
  if (s.port == 0 || s.port + (s.modules - 1) > 65535) {
    error = "the modules' ports must lie within 1 to 65535";
    return false;
  }
  o.instances = s.modules;
  o.task.cycleTimeNs = s.cycleTimeNs;
  o.task.drivenByCaller = true;
  // The receive thread's placement follows from the loop's, as it does from a task's own.
  o.task.rtPriority = s.receivePriority > 0 ? s.receivePriority + 1 : 0;
  o.task.cpu = s.loopCpu;
  std::vector<net::CIpAddress> addresses;
  if (!net::ParseAddress(s.bindAddress, addresses, error)) return false;
  o.udp.bindAddress = addresses.front();
  for (const std::string& sender : s.allowFrom) {
    // Emptied for each sender, so the insert below adds this sender's addresses alone; a host name
    // may resolve to several.
    addresses.clear();
    if (!net::ParseAddress(sender, addresses, error)) return false;
    o.udp.allowFrom.insert(o.udp.allowFrom.end(), addresses.begin(), addresses.end());
  }
  o.module.port = s.port;
  o.module.messageAddress = s.messageAddress;
  o.module.messagePort = s.messagePort;
  o.module.statusAddress = s.statusAddress;
  o.module.statusPort = s.statusPort;
  o.module.statusRepeatMs = s.statusRepeatMs;
  o.module.traceLevel = s.traceLevel;
  o.logSink = s.logSink;
  return true;
}

}  // namespace

CEmbeddedModules::CEmbeddedModules() = default;

CEmbeddedModules::~CEmbeddedModules() { Stop(); }

bool CEmbeddedModules::Start(const EmbeddedSettings& settings, std::string* error,
                             std::vector<std::string>* warnings) {
  if (state) {
    if (error != nullptr) *error = runtime::DescribeFailure("already started", kInvalidState);
    return false;
  }
  runtime::HostedModulesOptions options;
  std::string why;
  if (!BuildOptions(settings, options, why)) {
    if (error != nullptr) *error = runtime::DescribeFailure(why, kInvalidParameter);
    return false;
  }
  // Built aside and moved into `state` only on success: a failed start destroys it on return,
  // leaving Count at 0 and Start callable again.
  auto started = std::make_unique<State>(options);
  if (!started->modules.Start(nullptr, error, warnings)) return false;
  started->task = started->modules.Task();
  started->count = static_cast<int>(started->modules.Count());
  state = std::move(started);
  return true;
}

int CEmbeddedModules::Count() const { return state ? state->count : 0; }

ModuleInputs& CEmbeddedModules::Inputs(int index) {
  return *state->modules.Module(static_cast<size_t>(index)).inputs;
}

const ModuleOutputs& CEmbeddedModules::Outputs(int index) const {
  return *state->modules.Module(static_cast<size_t>(index)).outputs;
}

void CEmbeddedModules::RunCycle(int64_t startNs) {
  if (state) state->task->RunCycleAt(startNs);
}

void CEmbeddedModules::RunModuleCycle(int index, int64_t startNs) {
  if (state) {
    state->task->RunModuleCycleAt(state->modules.Module(static_cast<size_t>(index)).cyclic,
                                  startNs);
  }
}

StreamDiagnostics CEmbeddedModules::ReadDiagnostics(int index) const {
  StreamDiagnostics diagnostics = {};
  uint32_t length = sizeof(diagnostics);
  void* data = &diagnostics;
  IModuleObject* object = state->modules.Module(static_cast<size_t>(index)).object;
  // A failed read yields all zeros, whatever it had already written into the struct.
  if (Failed(object->ReadObjPara(PID_StreamDiagnostics, length, data, 0))) diagnostics = {};
  return diagnostics;
}

LinkCounters CEmbeddedModules::ReadLink(int index) const {
  const runtime::UdpStats s = state->modules.Udp(static_cast<size_t>(index)).ReadStats();
  // Filled by position, so this order must match the field order of LinkCounters.
  return {s.received, s.refused, s.truncated, s.receiveBufferDrops, s.sent, s.sendFailures};
}

// The order matters: references are counted after the modules stop but while their container still
// exists, and the pool is read only once that is destroyed. A second call finds `state` null and
// returns zeros.
ReleaseCounts CEmbeddedModules::Stop() {
  if (!state) return {0, 0};
  state->modules.Stop();
  const int64_t references = state->modules.ReferencesLeft();
  state.reset();
  // The pool is the process's: what it still hands out after every module has gone is a leak.
  return {static_cast<int64_t>(runtime::ReadFramePoolStats().inUse), references};
}

}  // namespace velmorant::embed
