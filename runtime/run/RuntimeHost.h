#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "hostlink/StreamDiagnostics.h"
#include "runtime/realtime/CycleProfile.h"
#include "runtime/realtime/PeriodicTask.h"
#include "runtime/realtime/SnapshotCell.h"
#include "runtime/run/HostedModules.h"
#include "runtime/run/ImagePublisher.h"
#include "runtime/run/Recorder.h"
#include "runtime/run/TelemetrySender.h"

namespace velmorant::runtime {

/// What the host writes into every module's inputs before each cycle.
struct InputSettings {
  bool bypassShaping = false;
  /// Feeds the previous cycle's position set-points back as actual positions, as ideal drives.
  bool useActualPositions = false;
  uint8_t statusValue = 0;
  /// Sent once, in the first cycle in OP; empty = none.
  std::string message;
};

/// Everything a run is made of: its modules, and what the run does around their cycles.
struct RuntimeOptions : HostedModulesOptions {
  InputSettings inputs;
  /// Sums where the cycles spend their time (RuntimeCounters::profile); costs a few clock reads
  /// per module and cycle.
  bool profile = false;
  /// CSV recording of the first module's outputs; empty = none.
  std::string recordPath;
  std::vector<int> recordAxes;
  /// Telemetry datagrams of the first module, from its port; port 0 = none.
  TelemetryOptions telemetry;
  /// Each module's process image in shared memory, under the names velmorant_image_name makes
  /// of this one; empty = none.
  std::string imageName;
  /// Those objects' permissions.
  mode_t imageMode = 0600;
};

/// The first module as one of its cycles left it, every figure from that same cycle.
struct ModuleSnapshot {
  /// Cycles in OP so far, this one included.
  uint64_t cycles = 0;
  /// Its nominal start since the first cycle in OP [ns].
  int64_t timeNs = 0;
  int32_t currentSequence = 0;
  int32_t queuedFrames = 0;
  /// The limit set in force (0 or 1; kNoLimitSet before the first frame).
  uint32_t limitSet = kNoLimitSet;
  uint32_t starvationCount = 0;
  uint32_t queueResetCount = 0;
  uint32_t heldFrameCount = 0;
  uint32_t skippedFrameCount = 0;
  StreamDiagnostics stream = {};
  /// The status value the module was handed for the cycle.
  uint8_t statusValue = 0;
  /// Its UDP link's counters after the cycle.
  UdpStats udp = {};
};

/// Counters of a run, summed over the modules where they are per module.
struct RuntimeCounters {
  uint64_t cycles = 0;
  /// Frames applied, each once however often a hold or starvation applies it again: the
  /// modules' StreamDiagnostics::framesApplied.
  uint64_t framesApplied = 0;
  int64_t queuedFrames = 0;
  uint64_t starvation = 0;
  uint64_t held = 0;
  uint64_t skipped = 0;
  uint64_t queueResets = 0;
  /// Handed to the modules.
  uint64_t datagramsReceived = 0;
  /// Dropped because their sender is not on the allow-list.
  uint64_t datagramsRefused = 0;
  /// Dropped because the kernel cut them to the receive buffer.
  uint64_t datagramsTruncated = 0;
  /// Dropped by the kernel because a socket's receive buffer was full.
  uint64_t receiveBufferDrops = 0;
  /// Handovers a module's receiver put off to the next poll, its work for one poll done.
  uint64_t deferred = 0;
  uint64_t recordedRows = 0;
  uint64_t lostRows = 0;
  uint64_t droppedLogLines = 0;
  uint64_t framePoolExhausted = 0;
  /// The first module's limit set in force (0 or 1; kNoLimitSet before its first frame, and
  /// always without a recording or telemetry, which alone ask the module for it).
  uint32_t limitSet = kNoLimitSet;
  /// The modules' own counters of the frame stream, each read after the module's latest cycle.
  StreamDiagnostics stream = {};
  LatencyStats latency = {};
  /// Whether the run was profiled; then `profile` holds its sums.
  bool profiled = false;
  CCycleProfile::Totals profile = {};
};

/// `velmorant run`: the modules of one task (CHostedModules), whose inputs it writes from its
/// settings and whose outputs it takes each cycle into its counters, a recording and telemetry.
class CRuntimeHost final : private hosting::ICycleHooks {
 public:
  explicit CRuntimeHost(const RuntimeOptions& options);
  /// Takes down whatever Start brought up.
  ~CRuntimeHost();
  CRuntimeHost(const CRuntimeHost&) = delete;
  CRuntimeHost& operator=(const CRuntimeHost&) = delete;

  /// Brings every module to OP and starts the task. On failure everything brought up is taken
  /// down again and `error` says what failed in words, then the code ("port 48898 is already in
  /// use (E_FAIL 0x80004005)"). Refused real-time settings go to `warnings`. Not real-time safe.
  bool Start(std::string* error, std::vector<std::string>* warnings);
  /// Simulated time: runs `cycles` cycles on the calling thread.
  void RunSimulated(uint64_t cycles);
  /// Stops the task, takes every module from OP to INIT, releases them, removes the factory and
  /// unloads the driver. Idempotent. Not real-time safe.
  void Stop();

  /// Counters now; any thread.
  RuntimeCounters ReadCounters() const;
  /// The object server, for its log and registry; after Start.
  CObjectServer& Server() { return *modules->Server(); }

 private:
  struct Instance;

  void BeforeCycle(ICyclicModule* module) override;
  void AfterCycle(ICyclicModule* module, HRESULT result) override;
  void WriteInputs(Instance& m, const hosting::LoadedModule& loaded);
  // `first`: the first module's outputs also go to the recording, telemetry and snapshot.
  void TakeOutputs(Instance& m, const hosting::LoadedModule& loaded, bool first);
  // One image per module, before the task runs; false with the failure in `error`.
  bool CreateImages(std::string* error, std::vector<std::string>* warnings);
  // Takes down what Start brought up, with `failure` (described already) in `error`.
  bool Fail(std::string* error, const std::string& failure);
  // The telemetry datagram's figures now; on the sender's thread.
  client::Telemetry ReadTelemetry();

  RuntimeOptions options;
  std::unique_ptr<CCycleProfile> profile;
  std::unique_ptr<CHostedModules> modules;
  // Beside the modules, by the same index; made before the task starts.
  std::vector<std::unique_ptr<Instance>> instances;
  std::vector<std::unique_ptr<CImagePublisher>> images;
  std::unique_ptr<CRecorder> recorder;
  std::unique_ptr<CTelemetrySender> telemetry;
  bool started = false;
  std::atomic<uint64_t> cyclesInOp{0};
  /// Published by the task after each cycle of the first module.
  CSnapshotCell<ModuleSnapshot> frontSnapshot{ModuleSnapshot{}};
  int64_t firstCycleTime = -1;
  // The first module's received count at the end of its previous cycle, on the task thread.
  uint64_t receivedBefore = 0;
  // When the latest BeforeCycle returned, profiled only; on the task thread.
  int64_t runCycleStartNs = 0;
};

}  // namespace velmorant::runtime
