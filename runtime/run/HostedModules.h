#pragma once

#include <cstdint>
#include <cstdio>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "host/ModuleInterfaces.h"
#include "hosting/CycleHooks.h"
#include "hosting/ModuleLoader.h"
#include "runtime/realtime/PeriodicTask.h"
#include "runtime/realtime/ReceiveReadiness.h"
#include "runtime/realtime/ReceiveThread.h"
#include "runtime/run/ModuleIndex.h"
#include "runtime/services/ObjectServer.h"
#include "runtime/services/UdpProt.h"

namespace velmorant::runtime {

/// What the host hands each module at INIT to PREOP.
struct ModuleSettings {
  /// The first module's udpPort; further instances take the following ports.
  uint16_t port = 48898;
  Ipv4Address messageAddress = 0;
  uint16_t messagePort = 0;
  Ipv4Address statusAddress = 0;
  uint16_t statusPort = 0;
  /// Negative = no status datagram, 0 = on change only.
  int16_t statusRepeatMs = -1;
  int32_t traceLevel = 0;
};

/// How the modules of one task are brought up on this host's services.
struct HostedModulesOptions {
  TaskOptions task;
  /// The UDP links' sockets; its `profile`, when set, is the readiness check's too.
  CUdpProt::Options udp;
  ModuleSettings module;
  /// Modules on consecutive ports, all in one task.
  int instances = 1;
  /// Real time only: each module's poll receives on the task thread itself instead of handing
  /// over what a receive thread took (simulated time always receives so, in step with its
  /// cycles).
  bool receiveOnTask = false;
  /// Where the object server's writer thread writes the log; not owned.
  FILE* logSink = stderr;
  /// Makes the UDP service of module `instance`; empty = sockets with `udp`.
  std::function<std::unique_ptr<CUdpService>(int instance, ICycleTask& task)> makeUdp;
};

/// The modules of one task on the Linux host's services: the frame pool, the object server, the
/// task, the receive thread (or the readiness check the links share), one UDP link per module,
/// and the loader that brings each module to OP with both areas mapped; and the way down. Every
/// host of this process (`velmorant run`, a user's own loop) is this plus its hooks.
class CHostedModules {
 public:
  explicit CHostedModules(const HostedModulesOptions& options);
  /// Takes down whatever Start brought up.
  ~CHostedModules();
  CHostedModules(const CHostedModules&) = delete;
  CHostedModules& operator=(const CHostedModules&) = delete;

  /// Brings every module to OP and starts the task, with `hooks` (not owned; may be null) around
  /// each cycle. On failure takes down what it brought up and `error` says what failed in words,
  /// then the code ("port 48898 is already in use (E_FAIL 0x80004005)"). Refused real-time
  /// settings go to `warnings`. Not real-time safe.
  bool Start(hosting::ICycleHooks* hooks, std::string* error, std::vector<std::string>* warnings);
  /// Stops the task after its current cycle, so that what the cycles left can be read while the
  /// links are still open; Stop does the rest. Not real-time safe.
  void StopTask();
  /// Stops the task and the receive thread, takes every module back to INIT and releases it,
  /// then the links, the task and the driver leave the server. Idempotent. Not real-time safe.
  void Stop();

  /// What Stop found still held: the counts the modules' last Releases answered, and the
  /// references on the server and the task once everything left them; 0 when all came back.
  int64_t ReferencesLeft() const { return referencesLeft; }

  /// Modules loaded, in order of their ports.
  size_t Count() const { return modules.size(); }
  /// Module `index` as far as its load got. Real-time safe.
  const hosting::LoadedModule& Module(size_t index) const { return modules[index]; }
  /// The index of the module with this cyclic interface, or CModuleIndex::kNotFound. Real-time
  /// safe.
  size_t Find(const ICyclicModule* cyclic) const { return index.Find(cyclic); }
  /// Module `index`'s UDP link. Its counters from any thread.
  CUdpService& Udp(size_t index) const { return *udpProts[index]; }
  /// The task, null before Start.
  CPeriodicTask* Task() const { return task.get(); }
  /// The object server, null before Start; kept after Stop for its log and registry.
  CObjectServer* Server() const { return server.get(); }

 private:
  bool Fail(std::string* error, const std::string& words, HRESULT hr);
  // A load's failure in words; `udp` is the failed module's link, which may know why.
  bool FailToLoad(std::string* error, int module, const hosting::LoadFailure& failure,
                  const CUdpService* udp);

  HostedModulesOptions options;
  std::unique_ptr<CObjectServer> server;
  std::unique_ptr<CPeriodicTask> task;
  hosting::CModuleLoader loader;
  // Before the links, which leave them as they close.
  std::unique_ptr<CReceiveReadiness> readiness;
  std::unique_ptr<CReceiveThread> receiveThread;
  std::vector<std::unique_ptr<CUdpService>> udpProts;
  std::vector<hosting::LoadedModule> modules;
  CModuleIndex index;
  bool started = false;
  int64_t referencesLeft = 0;
};

}  // namespace velmorant::runtime
