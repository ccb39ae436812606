/*
 * Applies CPU affinity and SCHED_FIFO priority to the calling thread and turns refusals into
 * warning lines. Each setting is tried on its own, so a refused affinity does not keep the
 * priority from being set. The scoped class saves the current settings, places the thread through
 * the same function and restores them in its destructor, so it must be destroyed on the thread
 * that created it.
 */
#include "runtime/realtime/ThreadPlacement.h"

#include <pthread.h>

#include <cerrno>
#include <cstring>

namespace velmorant::runtime {

namespace {

// Larger CPU numbers are refused without asking the kernel, so that the CPU set stays small.
constexpr int kMaxCpu = 1 << 20;

int PinCallingThread(int cpu) {
  if (cpu >= kMaxCpu) return EINVAL;
  // The set is sized by the CPU number: CPU 3 needs 4 bits, rounded up to whole mask words. The
  // caller has already ruled out negative numbers.
  const size_t size = CPU_ALLOC_SIZE(cpu + 1);
  cpu_set_t* set = CPU_ALLOC(cpu + 1);
  if (set == nullptr) return ENOMEM;
  CPU_ZERO_S(size, set);
  CPU_SET_S(static_cast<size_t>(cpu), size, set);
  // The pthread calls return the error code directly and do not report through errno.
  const int error = pthread_setaffinity_np(pthread_self(), size, set);
  CPU_FREE(set);
  return error;
}

}  // namespace

PlacementRefusals PlaceCallingThread(const ThreadPlacement& placement) {
  PlacementRefusals refusals;
  if (placement.cpu >= 0) refusals.affinityError = PinCallingThread(placement.cpu);
  if (placement.rtPriority > 0) {
    sched_param param{};
    param.sched_priority = placement.rtPriority;
    refusals.priorityError = pthread_setschedparam(pthread_self(), SCHED_FIFO, &param);
  }
  return refusals;
}

int AvoidCpuForCallingThread(int cpu) {
  if (cpu < 0 || cpu >= kMaxCpu) return EINVAL;
  // The size of the kernel's mask is not known here, and reading into too small a set fails with
  // EINVAL; 2^20 bits take 128 KiB.
  const size_t size = CPU_ALLOC_SIZE(kMaxCpu);
  cpu_set_t* set = CPU_ALLOC(kMaxCpu);
  if (set == nullptr) return ENOMEM;
  int error = pthread_getaffinity_np(pthread_self(), size, set);
  // From CPUs 0-3, avoiding 2 leaves 0, 1 and 3. A mask of CPU 2 alone, or one without it, stays
  // as it is and the result is 0, since an empty mask would be refused.
  if (error == 0 && CPU_ISSET_S(static_cast<size_t>(cpu), size, set) &&
      CPU_COUNT_S(size, set) > 1) {
    CPU_CLR_S(static_cast<size_t>(cpu), size, set);
    error = pthread_setaffinity_np(pthread_self(), size, set);
  }
  CPU_FREE(set);
  return error;
}

std::string DescribeRefusal(const std::string& setting, int error, const char* consequence) {
  return setting + " refused (" + std::strerror(error) + "): " + consequence;
}

void DescribeRefusals(const ThreadPlacement& placement, const PlacementRefusals& refusals,
                      std::vector<std::string>& warnings) {
  if (refusals.affinityError != 0) {
    warnings.push_back(DescribeRefusal("CPU " + std::to_string(placement.cpu) + " affinity",
                                       refusals.affinityError, "running on any CPU"));
  }
  if (refusals.priorityError != 0) {
    warnings.push_back(DescribeRefusal("real-time priority " + std::to_string(placement.rtPriority),
                                       refusals.priorityError,
                                       "running with the normal scheduler"));
  }
}

CScopedThreadPlacement::CScopedThreadPlacement(const ThreadPlacement& placement,
                                               std::vector<std::string>& warnings) {
  // Only what is about to change is saved, and so put back.
  if (placement.cpu >= 0) {
    savedAffinity = pthread_getaffinity_np(pthread_self(), sizeof affinity, &affinity) == 0;
  }
  if (placement.rtPriority > 0) {
    savedScheduler = pthread_getschedparam(pthread_self(), &policy, &param) == 0;
  }
  DescribeRefusals(placement, PlaceCallingThread(placement), warnings);
}

CScopedThreadPlacement::~CScopedThreadPlacement() {
  // A setting that was not requested, or could not be read beforehand, is left alone.
  if (savedScheduler) pthread_setschedparam(pthread_self(), policy, &param);
  if (savedAffinity) pthread_setaffinity_np(pthread_self(), sizeof affinity, &affinity);
}

}  // namespace velmorant::runtime
