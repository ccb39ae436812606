#include "runtime/realtime/IdlePolling.h"

#include <dirent.h>
#include <sched.h>

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>
#include <chrono>
#include <thread>
#include <vector>

namespace velmorant::runtime {
namespace {

// The threads of this process that run at SCHED_IDLE, by thread id.
std::vector<pid_t> IdleClassThreads() {
  std::vector<pid_t> found;
  DIR* tasks = opendir("/proc/self/task");
  if (tasks == nullptr) return found;
  while (const dirent* entry = readdir(tasks)) {
    if (entry->d_name[0] == '.') continue;
    const pid_t tid = static_cast<pid_t>(std::stol(entry->d_name));
    if (sched_getscheduler(tid) == SCHED_IDLE) found.push_back(tid);
  }
  closedir(tasks);
  return found;
}

int FirstAllowedCpu() {
  cpu_set_t allowed;
  CPU_ZERO(&allowed);
  if (sched_getaffinity(0, sizeof allowed, &allowed) != 0) return -1;
  for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu) {
    if (CPU_ISSET(cpu, &allowed)) return cpu;
  }
  return -1;
}

TEST(IdlePollingTest, SpinsAtTheLowestClassOnItsCpuUntilStopped) {
  const int cpu = FirstAllowedCpu();
  ASSERT_GE(cpu, 0);
  ASSERT_TRUE(IdleClassThreads().empty());
  CIdlePolling polling;
  std::string warning;
  ASSERT_TRUE(polling.Start(cpu, warning)) << warning;
  EXPECT_TRUE(polling.Running());
  const std::vector<pid_t> spinners = IdleClassThreads();
  ASSERT_EQ(spinners.size(), 1u);
  cpu_set_t on;
  CPU_ZERO(&on);
  ASSERT_EQ(sched_getaffinity(spinners[0], sizeof on, &on), 0);
  EXPECT_EQ(CPU_COUNT(&on), 1);
  EXPECT_TRUE(CPU_ISSET(cpu, &on));

  polling.Stop();
  polling.Stop();
  EXPECT_FALSE(polling.Running());
  // A joined thread's entry may stay in /proc a moment after its exit.
  for (int wait = 0; wait < 100 && !IdleClassThreads().empty(); ++wait) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_TRUE(IdleClassThreads().empty());
}

TEST(IdlePollingTest, ARefusedCpuIsOneWarningAndNothingSpins) {
  for (const int cpu : {-1, 100000}) {
    SCOPED_TRACE(cpu);
    CIdlePolling polling;
    std::string warning;
    EXPECT_FALSE(polling.Start(cpu, warning));
    EXPECT_EQ(warning.rfind("polling CPU " + std::to_string(cpu) + " while idle refused (", 0), 0u)
        << warning;
    EXPECT_NE(warning.find("): it may halt between cycles"), std::string::npos) << warning;
    EXPECT_FALSE(polling.Running());
    EXPECT_TRUE(IdleClassThreads().empty());
  }
}

}  // namespace
}  // namespace velmorant::runtime
