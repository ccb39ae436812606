#pragma once

#include <cstdint>
#include <vector>

#include "host/HostServices.h"
#include "module/VelmorantInterfaceModule.h"

namespace velmorant::bench {

/// Cycle time of the benchmark task [ns]: 1 ms.
constexpr uint32_t kCycleTimeNs = 1000000;

/// A task with a fixed 1 ms cycle and a clock that stands still. Reference counts are only
/// counted: the benchmark owns the task.
class BenchCycleTask final : public ICycleTask {
 public:
  uint32_t AddRef() override { return ++references; }
  HRESULT QueryInterface(const InterfaceId& iid, void** out) override;
  uint32_t Release() override { return --references; }
  HRESULT QueryCycleTime(uint32_t* cycleTimeNs) override;
  HRESULT QueryCurrentTime(int64_t* time100ns) override;

 private:
  uint32_t references = 0;
};

/// A module created as the class factory creates it, with one reference that goes in the
/// destructor. Null when the memory service had nothing left.
class ModuleHandle {
 public:
  ModuleHandle();
  ~ModuleHandle();
  ModuleHandle(const ModuleHandle&) = delete;
  ModuleHandle& operator=(const ModuleHandle&) = delete;

  CVelmorantInterfaceModule* operator->() const { return module; }
  CVelmorantInterfaceModule* get() const { return module; }
  explicit operator bool() const { return module != nullptr; }

  /// Hands one datagram to the module as its UDP service would.
  void Deliver(const std::vector<uint8_t>& datagram) const;

 private:
  CVelmorantInterfaceModule* module = nullptr;
};

/// Limits that every axis gets, in both limit sets.
struct BenchLimits {
  double maxVelocity = 100.0;
  double maxAcceleration = 1000.0;
  double correctionGain = 1.0;
  double minPosition = -1e6;
  double maxPosition = 1e6;
  double startPosition = 0.0;
};

/// A "!CP_PAR#" message with the same record for all 50 axes.
std::vector<uint8_t> BuildParameterMessage(const BenchLimits& limits);

/// A "!CP_DAT#" message for limit set 0 of `frameCount` frames of 50 values in `encoding`,
/// frame i carrying SineTarget(firstFrame + i, k) for axis k. `sequence` goes on the wire.
std::vector<uint8_t> BuildDataMessage(int32_t sequence, uint8_t frameCount, uint8_t encoding,
                                      int64_t firstFrame);

/// Overwrites the sequence of a data message built by BuildDataMessage.
void SetDataSequence(std::vector<uint8_t>& message, int32_t sequence);

/// Frames in one period of SineTarget.
constexpr int64_t kSinePeriodFrames = 1000;

/// Target of axis `axis` in frame `frame`: a sine of one period per second at 1 kHz, with its own
/// amplitude and phase per axis, well inside BenchLimits so the axes follow it.
double SineTarget(int64_t frame, int axis);

}  // namespace velmorant::bench
