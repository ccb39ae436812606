#pragma once

#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "host/HostServices.h"
#include "hostlink/StreamDiagnostics.h"
#include "motion/ProcessImage.h"

namespace velmorant::embed {

/// How the modules are set up. Module i listens on `port + i`; every module sends its text and
/// status datagrams to the same destinations.
struct EmbeddedSettings {
  /// Modules, 1 to 128, all run by one RunCycle.
  int modules = 1;
  /// The first module's UDP port.
  uint16_t port = 48898;
  /// The period the caller's loop runs at [ns]; the modules read it as their cycle time.
  uint32_t cycleTimeNs = 1000000;
  /// Address the modules' sockets bind to: IPv4, IPv6, or "::" for both.
  std::string bindAddress = "127.0.0.1";
  /// Senders whose datagrams are delivered (addresses or host names); empty = every sender.
  std::vector<std::string> allowFrom;
  /// Destination of the text messages; address 0 = none.
  Ipv4Address messageAddress = 0;
  uint16_t messagePort = 0;
  /// Destination of the status byte; address 0 = none.
  Ipv4Address statusAddress = 0;
  uint16_t statusPort = 0;
  /// Negative = no status datagram, 0 = on change only, else its repeat interval [ms].
  int16_t statusRepeatMs = -1;
  /// The modules' trace level; their lines go to `logSink`.
  int32_t traceLevel = 0;
  /// Where the log's own thread writes the modules' lines, each as "[level] text\n"; not owned,
  /// open until Stop returns.
  FILE* logSink = stderr;
  /// SCHED_FIFO priority of the thread that receives for every module; 0 = the normal scheduler.
  /// One below the caller's loop is the usual choice.
  int receivePriority = 0;
  /// The CPU of the caller's loop, which the receive thread keeps off; -1 = none.
  int loopCpu = -1;
};

/// What Stop found left over; both 0 when everything came back.
struct ReleaseCounts {
  int64_t blocksOutstanding;  ///< frame blocks still handed out
  int64_t references;         ///< references still held on the modules, the log and the task
};

/// A UDP link's counters.
struct LinkCounters {
  uint64_t received;            ///< datagrams handed to the module
  uint64_t refused;             ///< dropped: the sender is not allowed
  uint64_t truncated;           ///< dropped: longer than the receive buffer
  uint64_t receiveBufferDrops;  ///< dropped by the kernel: the socket's buffer was full
  uint64_t sent;                ///< datagrams the socket accepted
  uint64_t sendFailures;        ///< datagrams not sent
};

/// Modules hosted inside a program that owns its own real-time loop (a fieldbus master, a motion
/// controller): Start creates and configures them and brings them to OP; then the loop calls
/// RunCycle once per period, writing each module's inputs before it and taking its outputs after
/// it; Stop takes everything down. A thread of the library receives every module's datagrams
/// into inboxes, so that RunCycle only hands over what arrived: it never makes a receive call
/// and never waits.
///
/// Threads: Start and Stop on any one thread, never beside RunCycle; RunCycle, Inputs, Outputs
/// and ReadDiagnostics on the loop's thread, between Start and Stop; ReadLink on any thread. An
/// `index` lies in 0 to Count() - 1; the accessors do not check it, as they run every cycle.
/// One object per process at a time: the modules' frames come from one pool of the process.
class CEmbeddedModules {
 public:
  CEmbeddedModules();
  /// Stops what is still running.
  ~CEmbeddedModules();
  CEmbeddedModules(const CEmbeddedModules&) = delete;
  CEmbeddedModules& operator=(const CEmbeddedModules&) = delete;

  /// Creates the modules, opens their ports and brings them to OP. False with one line in
  /// `error` that says what failed in words, then the code ("port 48898 is already in use (E_FAIL
  /// 0x80004005)"); what was brought up is taken down again. Settings the system refuses for the
  /// receive thread are not failures: each adds one line to `warnings`. Not real-time safe.
  bool Start(const EmbeddedSettings& settings, std::string* error,
             std::vector<std::string>* warnings = nullptr);

  /// Modules running: 0 before Start and after Stop.
  int Count() const;
  /// Module `index`'s inputs, written by the loop before RunCycle: actual positions, the status
  /// value, bypass and actual-position flags, a text to send. Real-time safe.
  ModuleInputs& Inputs(int index);
  /// Module `index`'s outputs as the last RunCycle left them: position, velocity and
  /// acceleration set-points and counters. Real-time safe.
  const ModuleOutputs& Outputs(int index) const;

  /// One cycle of every module, in port order, on the calling thread: each takes the datagrams
  /// that arrived, applies a frame, shapes its axes and sends its status. `startNs` is the
  /// cycle's nominal start on CLOCK_MONOTONIC (the loop's deadline, not its wake-up), which the
  /// modules use as their clock. Real-time safe: no allocation, no lock, no receive call.
  void RunCycle(int64_t startNs);
  /// The cycle of module `index` alone, as RunCycle runs every module's: for a loop that calls
  /// each module from a function of its own. The same thread rules as RunCycle. Real-time safe.
  void RunModuleCycle(int index, int64_t startNs);

  /// Module `index`'s counters of the frame stream, as the last RunCycle left them. Real-time
  /// safe.
  StreamDiagnostics ReadDiagnostics(int index) const;
  /// Module `index`'s UDP link counters now. Any thread; real-time safe.
  LinkCounters ReadLink(int index) const;

  /// Takes every module back to INIT, closes the ports and releases everything, then counts what
  /// is still held. Idempotent: without a Start before, nothing is left. Not real-time safe.
  ReleaseCounts Stop();

 private:
  struct State;
  std::unique_ptr<State> state;
};

}  // namespace velmorant::embed
