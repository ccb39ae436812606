#pragma once

#include <string>

namespace velmorant::runtime {

/// The file through which a process asks the kernel to keep CPUs out of idle states slower to
/// leave than the value written [µs], for as long as the file stays open.
constexpr const char* kCpuDmaLatencyPath = "/dev/cpu_dma_latency";

/// Holds the CPUs' wake-up latency limit at 0 µs while it holds the file open, as the standard
/// latency tester does by default: an idle CPU then wakes for a deadline without leaving a deep
/// idle state first. Not real-time safe.
class CCpuDmaLatencyHold {
 public:
  CCpuDmaLatencyHold() = default;
  /// Closes the file, which ends the request.
  ~CCpuDmaLatencyHold();
  CCpuDmaLatencyHold(const CCpuDmaLatencyHold&) = delete;
  CCpuDmaLatencyHold& operator=(const CCpuDmaLatencyHold&) = delete;

  /// Opens `path` and writes a 32-bit 0 to it. A refusal (no such file, no permission, a short
  /// write) is one line in `warning` and holds nothing; true when held.
  bool Hold(const std::string& path, std::string& warning);
  /// Closes the file; nothing when nothing is held.
  void Release();
  /// Whether the request is held now.
  bool Held() const { return fd >= 0; }

 private:
  int fd = -1;
};

}  // namespace velmorant::runtime
