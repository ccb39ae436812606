/*
 * Runs the runtime host as a whole, first inside the test process and then as the velmorant
 * command, and talks to it over loopback UDP. In-process tests adjust the fixture's options, start
 * a host, send it a limits message followed by data frames, and compare counters, recordings and
 * received datagrams. Options must be set before the host is constructed, and datagrams sent after
 * Start. With simulated time the cycles run only when the test asks for them, which makes exact
 * cycle numbers checkable; the real-time test uses loose bounds instead.
 */
#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "runtime/FramePool.h"
#include "runtime/RuntimeHost.h"
#include "tests/runtime/CommandHarness.h"
#include "tests/runtime/LoopbackHarness.h"
#include "tests/support/ByteWriter.h"

namespace velmorant {
namespace {

using testing::FreePort;
using testing::ReadLines;
using testing::Split;
using testing::TestSocket;

using testing::ByteWriter;

// The result includes "." and "..", and for /proc/self/fd also the descriptor opened for the
// listing itself. These extras are the same in each call, so only the difference between two
// counts is meaningful. A directory that cannot be opened counts as 0.
size_t CountEntries(const char* directory) {
  size_t count = 0;
  if (DIR* dir = opendir(directory)) {
    while (readdir(dir) != nullptr) ++count;
    closedir(dir);
  }
  return count;
}

// The parameter message: tag, 64 zero bytes, then nine doubles for each of the kAxisCount axes.
// Tests that stream frames send it before their first data message.
std::vector<uint8_t> Limits() {
  ByteWriter w;
  w.Tag("!CP_PAR#").Fill(64, 0);
  for (int axis = 0; axis < kAxisCount; ++axis) {
    w.F64(0).F64(0).F64(1).F64(0).F64(0).F64(1).F64(-1e9).F64(1e9).F64(0);
  }
  return w.bytes;
}

// `frames` frames from `sequence` on whose targets are the sequence number, in `encoding`.
std::vector<uint8_t> Frames(int32_t sequence, int frames, uint8_t encoding) {
  ByteWriter w;
  // The frame count is one byte, so a message carries at most 255 frames. Values are whole
  // numbers, exact in float up to 2^24 and in int16 up to 32767; sequences beyond that would no
  // longer compare equal.
  w.Tag("!CP_DAT#").I32(sequence).U16(0).U8(0).U8(static_cast<uint8_t>(frames));
  w.U8(kAxisCount).U8(encoding);
  for (int i = 0; i < frames; ++i) {
    w.U32(0);
    for (int k = 0; k < kAxisCount; ++k) {
      const int32_t value = sequence + i;
      if (encoding == 0) w.F64(value);
      if (encoding == 1) w.F32(static_cast<float>(value));
      if (encoding == 2) w.I16(static_cast<int16_t>(value));
    }
  }
  return w.bytes;
}

// Gives each test a port, simulated time and an empty temporary file to record to. A test changes
// `options` further before it builds its host.
class RunEndToEndTest : public ::testing::Test {
 protected:
  void SetUp() override {
    options.module.port = FreePort();
    options.task.simulatedTime = true;
    options.recordAxes = {0, 49};
    char path[] = "/tmp/velmorant-recording-XXXXXX";
    const int fd = mkstemp(path);
    // mkstemp creates the file and opens it; only the name is needed, because the runtime opens
    // the recording itself.
    close(fd);
    recording = path;
  }
  void TearDown() override { std::remove(recording.c_str()); }

  runtime::RuntimeOptions options;
  std::string recording;
};

TEST_F(RunEndToEndTest, SimulatedRunAppliesFramesOfEveryEncodingInSequence) {
  options.recordPath = recording;
  options.inputs.bypassShaping = true;
  runtime::CRuntimeHost host(options);
  std::string error;
  ASSERT_TRUE(host.Start(&error, nullptr)) << error;

  TestSocket application;
  // Sent between Start, which binds the port, and the first cycle, so all four datagrams are
  // waiting when that cycle polls. Their sequences join up: 1 to 4, 5 to 8 and 9 to 12.
  application.SendTo(options.module.port, Limits());
  application.SendTo(options.module.port, Frames(1, 4, 0));
  application.SendTo(options.module.port, Frames(5, 4, 1));
  application.SendTo(options.module.port, Frames(9, 4, 2));
  host.RunSimulated(1);  // the poll that takes all four datagrams in
  host.RunSimulated(15);
  const runtime::RuntimeCounters counters = host.ReadCounters();
  host.Stop();

  EXPECT_EQ(counters.datagramsReceived, 4u);
  EXPECT_EQ(counters.framesApplied, 12u);
  const std::vector<std::string> lines = ReadLines(recording);
  // 1 + 15 cycles give 16 rows, numbered 0 to 15, and the header makes 17 lines.
  ASSERT_EQ(lines.size(), 17u) << "a header and a row a cycle";
  EXPECT_EQ(lines[0], std::string(runtime::kRecordingColumns) + ",p0,v0,a0,p49,v49,a49");
  // Cycle 0 polls, cycle 1 picks frame 1, then frames 1 to 12, then the last frame again.
  for (int cycle = 2; cycle <= 15; ++cycle) {
    SCOPED_TRACE(cycle);
    const std::vector<std::string> row = Split(lines[1 + cycle]);
    ASSERT_EQ(row.size(), 13u + 6u);
    EXPECT_EQ(row[0], std::to_string(cycle));
    EXPECT_DOUBLE_EQ(std::stod(row[1]), cycle * 0.001);
    // Cycle 2 shows frame 1 and cycle 13 shows frame 12; cycles 14 and 15 stay at 12, since no
    // further frame arrived.
    const int expected = std::min(cycle - 1, 12);
    EXPECT_EQ(row[2], std::to_string(expected)) << "currentSequence";
    EXPECT_EQ(std::stod(row[13]), expected) << "p0";
    EXPECT_EQ(std::stod(row[16]), expected) << "p49";
  }
}

TEST_F(RunEndToEndTest, StatusAndMessageDatagramsLeaveFromTheModulesPort) {
  // Opened before the options are filled in, because the kernel picks their ports and the module
  // has to be told them.
  TestSocket status;
  TestSocket messages;
  options.module.statusAddress = MakeIpv4Address(127, 0, 0, 1);
  options.module.statusPort = status.port;
  options.module.statusRepeatMs = 0;
  options.module.messageAddress = MakeIpv4Address(127, 0, 0, 1);
  options.module.messagePort = messages.port;
  options.inputs.statusValue = 3;
  options.inputs.message = "hello";
  runtime::CRuntimeHost host(options);
  std::string error;
  ASSERT_TRUE(host.Start(&error, nullptr)) << error;
  host.RunSimulated(3);
  host.Stop();

  // Reading after Stop works because the datagrams already wait in the test's own sockets.
  uint16_t from = 0;
  EXPECT_EQ(status.Receive(&from), std::vector<uint8_t>{3});
  EXPECT_EQ(from, options.module.port);
  EXPECT_EQ(messages.Receive(&from), (std::vector<uint8_t>{'h', 'e', 'l', 'l', 'o'}));
  EXPECT_EQ(from, options.module.port);
  // This call waits for the socket's full timeout of one second before it returns empty.
  EXPECT_TRUE(status.Receive().empty()) << "a status that does not change is sent once";
}

TEST_F(RunEndToEndTest, SenderOutsideTheAllowListChangesNothing) {
  options.udp.allowFrom = {net::CIpAddress::FromIpv4(MakeIpv4Address(127, 0, 0, 1))};
  options.inputs.bypassShaping = true;
  runtime::CRuntimeHost host(options);
  std::string error;
  ASSERT_TRUE(host.Start(&error, nullptr)) << error;
  // Bound to a loopback address other than the allowed one, so its datagrams reach the module's
  // port but fail the address check. They are counted as rejected and not as received.
  TestSocket stranger("127.0.0.2");
  stranger.SendTo(options.module.port, Limits());
  stranger.SendTo(options.module.port, Frames(1, 4, 0));
  host.RunSimulated(6);
  const runtime::RuntimeCounters counters = host.ReadCounters();
  host.Stop();
  EXPECT_EQ(counters.datagramsReceived, 0u);
  EXPECT_EQ(counters.datagramsRejected, 2u);
  EXPECT_EQ(counters.framesApplied, 0u);
}

TEST_F(RunEndToEndTest, RealTimeRunStreamsAndShutsDownWithoutLeftovers) {
  options.task.simulatedTime = false;
  options.inputs.bypassShaping = true;
  options.instances = 2;
  // ThreadSanitizer starts a thread of its own with the process's first other thread; one started
  // and joined before the count keeps it out of the difference.
  std::thread([] {}).join();
  // Both counts are taken before the host exists and compared after the inner block has destroyed
  // the host and the test socket.
  const size_t threadsBefore = CountEntries("/proc/self/task");
  const size_t descriptorsBefore = CountEntries("/proc/self/fd");
  {
    runtime::CRuntimeHost host(options);
    std::string error;
    std::vector<std::string> warnings;
    ASSERT_TRUE(host.Start(&error, &warnings)) << error;
    TestSocket application;
    application.SendTo(options.module.port, Limits());
    // 20 messages of 10 frames, sequences 1 to 200, one message every 10 ms. The bounds below lie
    // well under these totals, so that a slow machine still passes.
    for (int message = 0; message < 20; ++message) {
      application.SendTo(options.module.port, Frames(1 + 10 * message, 10, 1));
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    const runtime::RuntimeCounters counters = host.ReadCounters();
    EXPECT_GT(counters.cycles, 50u);
    EXPECT_GT(counters.framesApplied, 100u);
    EXPECT_EQ(counters.queueResets, 0u);
    host.Stop();
    // Once stopped: while the task runs, a cycle may end between the reads of the two counts.
    const runtime::RuntimeCounters stopped = host.ReadCounters();
    EXPECT_EQ(stopped.latency.cycles, stopped.cycles);
    // Checked after Stop but while the host is still alive: stopping alone must unregister
    // everything and release its references.
    EXPECT_EQ(host.Server().RegisteredCount(), 0u);
    EXPECT_EQ(host.Server().References(), 0);
  }
  EXPECT_EQ(runtime::ReadFramePoolStats().inUse, 0u) << "every frame given back";
  EXPECT_EQ(CountEntries("/proc/self/task"), threadsBefore) << "a thread left running";
  EXPECT_EQ(CountEntries("/proc/self/fd"), descriptorsBefore) << "a socket left open";
}

TEST_F(RunEndToEndTest, PortInUseFailsWithTheReason) {
  // Holds the port for the whole test, so that the host's own bind fails.
  TestSocket holder;
  options.module.port = holder.port;
  runtime::CRuntimeHost host(options);
  std::string error;
  EXPECT_FALSE(host.Start(&error, nullptr));
  EXPECT_NE(error.find("to OP"), std::string::npos) << error;
  EXPECT_NE(error.find(std::to_string(holder.port)), std::string::npos) << error;
}

// The command itself, as a user runs it.
class RunCommandTest : public testing::CommandTest {};

TEST_F(RunCommandTest, BadInputEndsWithExitCodeTwo) {
  // Occupies the port used by the --port case below. That case also limits its cycles, so the
  // command would end by itself if the start succeeded after all.
  TestSocket holder;
  const std::string cases[] = {
      "run --bogus",
      "run --cycle-us 0",
      "run --cycle-us 5000000",
      "run --message-to nowhere",
      "run --status-to 127.0.0.1:99999",
      "run --bind 300.1.1.1",
      "run --record-axes 3-60",
      "run --sim-time",
      "run --port " + std::to_string(holder.port) + " --cycles 10",
      "stream-nothing",
  };
  for (const std::string& arguments : cases) {
    SCOPED_TRACE(arguments);
    std::string output;
    EXPECT_EQ(Execute(arguments, &output), 2) << output;
    EXPECT_FALSE(output.empty());
  }
}

TEST_F(RunCommandTest, SimulatedRunWritesTheRecordingAndASummary) {
  char path[] = "/tmp/velmorant-cli-XXXXXX";
  // Only the name is kept; the command writes the file in its own process.
  close(mkstemp(path));
  std::string output;
  EXPECT_EQ(Execute("run --sim-time --cycles 100 --port " + std::to_string(FreePort()) +
                        " --record " + path + " --record-axes 0-2",
                    &output),
            0)
      << output;
  EXPECT_NE(output.find("cycles 100"), std::string::npos) << output;
  const std::vector<std::string> lines = ReadLines(path);
  // The header and one row for each of the 100 cycles.
  ASSERT_EQ(lines.size(), 101u);
  EXPECT_EQ(Split(lines.back()).size(), 13u + 9u) << "the last line is whole";
  std::remove(path);
}

TEST_F(RunCommandTest, InterruptShutsDownCleanly) {
  const std::string line =
      command + " run --port " + std::to_string(FreePort()) + " > /dev/null 2>&1";
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // The inner exec replaces the shell with the command, so `child` is the command's own process
    // id and the signal reaches it directly.
    execl("/bin/sh", "sh", "-c", ("exec " + line).c_str(), static_cast<char*>(nullptr));
    // Reached only when execl fails; _exit ends the forked copy without running the test program's
    // exit handlers.
    _exit(127);
  }
  // Time for the command to start and be ready for SIGINT. If the signal killed the process
  // instead of being handled, WIFEXITED would be false and the test would fail.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  kill(child, SIGINT);
  int status = 0;
  waitpid(child, &status, 0);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

}  // namespace
}  // namespace velmorant
