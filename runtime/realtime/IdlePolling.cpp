#include "runtime/realtime/IdlePolling.h"

#include <pthread.h>
#include <sched.h>

#include <cerrno>
#include <future>
#include <system_error>

#include "runtime/realtime/ThreadPlacement.h"

namespace velmorant::runtime {

namespace {

// Pins the calling thread to `cpu` at SCHED_IDLE: 0 or errno.
int PlaceSpinner(int cpu) {
  const PlacementRefusals pinned = PlaceCallingThread({0, cpu});
  if (pinned.affinityError != 0) return pinned.affinityError;
  sched_param param{};
  return pthread_setschedparam(pthread_self(), SCHED_IDLE, &param);
}

}  // namespace

CIdlePolling::~CIdlePolling() { Stop(); }

bool CIdlePolling::Start(int cpu, std::string& warning) {
  const auto refuse = [&](int error) {
    warning = DescribeRefusal("polling CPU " + std::to_string(cpu) + " while idle", error,
                              "it may halt between cycles");
    return false;
  };
  if (thread.joinable()) return true;
  if (cpu < 0) return refuse(EINVAL);
  stopping.store(false);
  std::promise<int> placed;
  std::future<int> placement = placed.get_future();
  try {
    thread = std::thread([this, cpu, &placed] {
      const int error = PlaceSpinner(cpu);
      placed.set_value(error);
      if (error != 0) return;
      // No pause instruction: a hypervisor takes a run of them for a vCPU waiting on a lock and
      // gives its core away, the very halt this is to prevent.
      while (!stopping.load(std::memory_order_relaxed)) {
      }
    });
  } catch (const std::system_error& e) {
    return refuse(e.code().value());
  }
  const int error = placement.get();
  if (error != 0) {
    thread.join();
    return refuse(error);
  }
  return true;
}

void CIdlePolling::Stop() {
  if (!thread.joinable()) return;
  stopping.store(true);
  thread.join();
}

}  // namespace velmorant::runtime
