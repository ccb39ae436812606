#pragma once

#include <sched.h>

#include <string>
#include <vector>

namespace velmorant::runtime {

/// Where and how a thread runs: the scheduler and the CPU, as `--rt-priority` and `--cpu` ask.
struct ThreadPlacement {
  /// SCHED_FIFO priority; 0 = the normal scheduler.
  int rtPriority = 0;
  /// CPU the thread is pinned to; -1 = any.
  int cpu = -1;
};

/// What the system refused of a placement: 0 or the error code of each setting.
struct PlacementRefusals {
  int affinityError = 0;
  int priorityError = 0;
};

/// Pins the calling thread to the CPU, then raises it to the priority, as far as the system lets
/// it. Not real-time safe.
PlacementRefusals PlaceCallingThread(const ThreadPlacement& placement);

/// Takes `cpu` out of the CPUs the calling thread may run on, unless it is the only one: 0 or
/// errno. Not real-time safe.
int AvoidCpuForCallingThread(int cpu);

/// One line for each refusal, added to `warnings`: "CPU 3 affinity refused (Invalid argument):
/// running on any CPU".
void DescribeRefusals(const ThreadPlacement& placement, const PlacementRefusals& refusals,
                      std::vector<std::string>& warnings);

/// "SETTING refused (strerror): CONSEQUENCE", the form of every refused real-time setting.
std::string DescribeRefusal(const std::string& setting, int error, const char* consequence);

/// Places the calling thread while it lives and gives it back its scheduler, priority and CPUs
/// after, for a command that runs on a caller's thread. Not real-time safe.
class CScopedThreadPlacement {
 public:
  /// Refusals add their lines to `warnings`.
  CScopedThreadPlacement(const ThreadPlacement& placement, std::vector<std::string>& warnings);
  ~CScopedThreadPlacement();
  CScopedThreadPlacement(const CScopedThreadPlacement&) = delete;
  CScopedThreadPlacement& operator=(const CScopedThreadPlacement&) = delete;

 private:
  bool savedAffinity = false;
  bool savedScheduler = false;
  cpu_set_t affinity;
  int policy = SCHED_OTHER;
  sched_param param{};
};

}  // namespace velmorant::runtime
