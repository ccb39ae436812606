/*
 * Keeps the kernel request alive through one open descriptor: Hold writes the limit and leaves the
 * file open, Release or destruction closes it.
 */
#include "runtime/realtime/CpuDmaLatency.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>

#include "runtime/realtime/ThreadPlacement.h"

namespace velmorant::runtime {

CCpuDmaLatencyHold::~CCpuDmaLatencyHold() { Release(); }

bool CCpuDmaLatencyHold::Hold(const std::string& path, std::string& warning) {
  // Ends an earlier hold first, so its descriptor does not leak and a failed call leaves nothing
  // held.
  Release();
  const std::string setting = "CPU wake-up latency limit of 0 us (" + path + ")";
  const char* const consequence = "idle CPUs may take longer to wake up";
  const int opened = open(path.c_str(), O_WRONLY | O_CLOEXEC);
  if (opened < 0) {
    warning = DescribeRefusal(setting, errno, consequence);
    return false;
  }
  // The kernel takes the binary form of exactly 4 bytes; the text form would need a newline.
  const int32_t zero = 0;
  const ssize_t written = write(opened, &zero, sizeof zero);
  if (written != static_cast<ssize_t>(sizeof zero)) {
    // A short write sets no errno, so EIO stands in; errno is read before close can change it.
    warning = DescribeRefusal(setting, written < 0 ? errno : EIO, consequence);
    close(opened);
    return false;
  }
  fd = opened;
  return true;
}

void CCpuDmaLatencyHold::Release() {
  if (fd < 0) return;
  close(fd);
  fd = -1;
}

}  // namespace velmorant::runtime
