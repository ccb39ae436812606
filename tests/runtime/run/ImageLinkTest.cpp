// The shared image between `velmorant run --image-shm` and programs beside it, each in a process
// of its own: what a reader reads is what the run recorded, a drive's actual positions steer the
// shaping, garbage in the inputs meets the module's own rules, a consumer that hangs, dies or
// never comes costs the run nothing, and a killed run's object neither blocks the next run nor
// lets two runs share one name.

#include <fcntl.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <functional>
#include <limits>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "imagelink/velmorant_image.h"
#include "motion/ProcessImage.h"
#include "tests/runtime/LoopbackHarness.h"
#include "tests/support/ByteWriter.h"
#include "tests/tools/CommandHarness.h"

namespace velmorant {
namespace {

using testing::BackgroundCommand;
using testing::CsvFile;
using testing::FreePort;
using testing::ReadCsvFile;
using testing::TestSocket;

constexpr double kMaxVelocity = 10.0;  // [unit/s]
constexpr double kCycleS = 0.001;      // the run's default cycle

// Both limit sets alike on every axis.
std::vector<uint8_t> Limits() {
  testing::ByteWriter w;
  w.Tag("!CP_PAR#").Fill(64, 0);
  for (int axis = 0; axis < kAxisCount; ++axis) {
    w.F64(kMaxVelocity).F64(100).F64(1).F64(kMaxVelocity).F64(100).F64(1);
    w.F64(-1e6).F64(1e6).F64(0);
  }
  return w.bytes;
}

// `frames` binary64 frames from `sequence` on; axis k of frame s targets target(s, k).
std::vector<uint8_t> Frames(int32_t sequence, int frames,
                            const std::function<double(int32_t, int)>& target) {
  testing::ByteWriter w;
  w.Tag("!CP_DAT#").I32(sequence).U16(0).U8(0).U8(static_cast<uint8_t>(frames));
  w.U8(kAxisCount).U8(0);
  for (int i = 0; i < frames; ++i) {
    w.U32(0);
    for (int k = 0; k < kAxisCount; ++k) w.F64(target(sequence + i, k));
  }
  return w.bytes;
}

bool Exists(const std::string& path) {
  const int fd = shm_open(path.c_str(), O_RDONLY, 0);
  if (fd >= 0) close(fd);
  return fd >= 0;
}

// The name a run is given, unique to this process and test, and its object removed however the
// test ends.
struct ImageName {
  explicit ImageName(const char* what)
      : name("velmorant-link-" + std::to_string(getpid()) + "-" + what), path("/" + name) {}
  ~ImageName() { shm_unlink(path.c_str()); }
  std::string name;
  std::string path;
};

// The image as a consumer maps it, once the run has made it; unmapped at the end.
struct Mapped {
  explicit Mapped(const std::string& path) {
    for (int waited = 0; waited < 5000 && image == nullptr; waited += 5) {
      image = velmorant_image_open(path.c_str());
      if (image == nullptr) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  }
  ~Mapped() { velmorant_image_close(image); }
  uint64_t Load(const uint64_t& counter) const {
    return __atomic_load_n(&counter, __ATOMIC_ACQUIRE);
  }
  uint32_t Cycle() const { return __atomic_load_n(&image->cycle, __ATOMIC_ACQUIRE); }
  // Until the word has moved `cycles` past `from`; false when the run ended first.
  bool AwaitCycle(uint32_t from, uint32_t cycles) {
    uint32_t now = Cycle();
    while (now - from < cycles) {
      if (__atomic_load_n(&image->host_state, __ATOMIC_ACQUIRE) != VELMORANT_IMAGE_RUNNING) {
        return false;
      }
      now = velmorant_image_wait(image, now, 100000000);
    }
    return true;
  }
  velmorant_image* image = nullptr;
};

// What the drive says at its end.
struct DriveSummary {
  long long followed = -1;
  long long missed = -1;
  double worst = -1;
};

DriveSummary ReadDriveSummary(const std::string& output) {
  DriveSummary s;
  const size_t at = output.find("velmorant_image_drive: followed ");
  if (at != std::string::npos) {
    std::sscanf(output.c_str() + at,
                "velmorant_image_drive: followed %lld cycles, missed %lld, largest following "
                "error %lf",
                &s.followed, &s.missed, &s.worst);
  }
  return s;
}

class ImageLinkTest : public testing::CommandFolderTest {
 protected:
  std::string Drive(const std::string& arguments) const {
    return std::string(VELMORANT_IMAGE_DRIVE) + " " + arguments;
  }
  std::string Run(const ImageName& image, uint16_t port, const std::string& arguments) const {
    return command + " run --port " + std::to_string(port) + " --image-shm " + image.name + " " +
           arguments;
  }
};

// A reader in another process, stopped for a while in the middle: every cycle it read equals
// the recording's row of that cycle, and what it slept through shows as gaps in the counter, which
// add up to what it reports missed and, with what it read, to the whole run.
TEST_F(ImageLinkTest, ReaderSeesTheRecordedCyclesAndCountsTheOnesItMissed) {
  const ImageName image("reader");
  const std::string dump = folder + "/dump.csv";
  const std::string recording = folder + "/run.csv";
  const uint16_t port = FreePort();
  BackgroundCommand reader(Drive(image.name + " --watch --axes 2 --dump " + dump));
  BackgroundCommand run(
      Run(image, port, "--bypass --duration 1.2 --record " + recording + " --record-axes 0-1"));
  ASSERT_TRUE(run.Await("in OP")) << run.Output();
  TestSocket application;
  application.SendTo(port, Limits());
  for (int32_t first = 1; first <= 400; first += 100) {
    application.SendTo(port, Frames(first, 100, [](int32_t s, int k) { return s * 0.25 + k; }));
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  reader.Signal(SIGSTOP);
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  reader.Signal(SIGCONT);
  ASSERT_EQ(run.Finish(), 0) << run.Output();
  ASSERT_EQ(reader.Finish(), 0) << reader.Output();

  const DriveSummary summary = ReadDriveSummary(reader.Output());
  const CsvFile read = ReadCsvFile(dump);
  const CsvFile recorded = ReadCsvFile(recording);
  ASSERT_GT(recorded.rows.size(), 100u);
  ASSERT_EQ(summary.followed, static_cast<long long>(read.rows.size())) << reader.Output();
  EXPECT_GT(summary.missed, 0) << "50 ms stopped\n" << reader.Output();
  long long gaps = 0;
  bool moved = false;
  for (size_t row = 0; row < read.rows.size(); ++row) {
    const long long cycle = std::stoll(read.Field(row, "cycle"));
    const long long before = row == 0 ? cycle - 1 : std::stoll(read.Field(row - 1, "cycle"));
    ASSERT_GT(cycle, before);
    gaps += cycle - before - 1;
    // The image counts cycles in OP from 1, the recording from 0.
    const size_t at = static_cast<size_t>(cycle - 1);
    ASSERT_LT(at, recorded.rows.size());
    SCOPED_TRACE("cycle " + std::to_string(cycle));
    ASSERT_EQ(recorded.Field(at, "cycle"), std::to_string(cycle - 1));
    EXPECT_EQ(read.Field(row, "currentSequence"), recorded.Field(at, "currentSequence"));
    EXPECT_EQ(read.Field(row, "queuedFrames"), recorded.Field(at, "queuedFrames"));
    for (const char* axis : {"p0", "p1"}) {
      EXPECT_EQ(read.Number(row, axis), recorded.Number(at, axis)) << axis;
    }
    moved = moved || read.Number(row, "p1") != 0;
  }
  EXPECT_TRUE(moved) << "the stream reached the outputs";
  const long long first = std::stoll(read.Field(0, "cycle"));
  EXPECT_EQ(gaps, summary.missed);
  EXPECT_EQ(first - 1 + summary.missed + summary.followed,
            static_cast<long long>(recorded.rows.size()))
      << "the reader's counter covers the run to its last cycle";
  EXPECT_FALSE(Exists(image.path));
}

// The drive stands at 5 and barely moves: once it writes, every cycle's set-points start from
// there, not from where the module's own shaping was; the axes it does not play stay the module's.
TEST_F(ImageLinkTest, ActualPositionsOfTheDriveAreWhereTheShapingStarts) {
  const ImageName image("drive");
  const std::string dump = folder + "/dump.csv";
  const std::string recording = folder + "/run.csv";
  const uint16_t port = FreePort();
  BackgroundCommand drive(Drive(image.name + " --axes 1 --start 5 --lag-ms 1e9 --dump " + dump));
  BackgroundCommand run(
      Run(image, port, "--duration 0.6 --record " + recording + " --record-axes 0,49"));
  ASSERT_TRUE(run.Await("in OP")) << run.Output();
  TestSocket application;
  application.SendTo(port, Limits());
  application.SendTo(port, Frames(1, 100, [](int32_t, int) { return -100.0; }));
  ASSERT_EQ(run.Finish(), 0) << run.Output();
  ASSERT_EQ(drive.Finish(), 0) << drive.Output();

  const CsvFile read = ReadCsvFile(dump);
  const CsvFile recorded = ReadCsvFile(recording);
  ASSERT_FALSE(read.rows.empty()) << drive.Output();
  ASSERT_GT(recorded.rows.size(), 100u);
  // Its first write follows its first read, cycle c, and is in force from row c on at the latest;
  // the module shapes once the first frame is there, and stands before.
  size_t from = static_cast<size_t>(std::stoll(read.Field(0, "cycle")));
  while (from < recorded.rows.size() && recorded.Number(from, "currentSequence") == 0) ++from;
  ASSERT_LT(from + 100, recorded.rows.size());
  EXPECT_EQ(recorded.Number(0, "p0"), 0.0) << "before any write, the module's own";
  const double step = kMaxVelocity * kCycleS * 1.001;
  for (size_t row = from; row < recorded.rows.size(); ++row) {
    SCOPED_TRACE("row " + std::to_string(row));
    EXPECT_LE(std::fabs(recorded.Number(row, "p0") - 5.0), step);
    EXPECT_LE(recorded.Number(row, "p49"), 0.0);
  }
  EXPECT_LT(recorded.Number(recorded.rows.size() - 1, "p49"), -1.0)
      << "the module's own shaping, well on its way to -100";
  EXPECT_FALSE(Exists(image.path));
}

// The test itself is the consumer and writes nonsense, each write paced so that a cycle takes it:
// random bytes in the flag fields, a pending message on most writes and a random byte on the
// others, and at the end NaN and infinite actual positions with the flag.
TEST_F(ImageLinkTest, GarbageInputsMeetTheModulesOwnRules) {
  const ImageName image("garbage");
  const std::string recording = folder + "/run.csv";
  const uint16_t port = FreePort();
  TestSocket messages("127.0.0.1", 300);
  BackgroundCommand run(Run(image, port,
                            "--duration 1.5 --status-repeat-ms -1 --message-to 127.0.0.1:" +
                                std::to_string(messages.port) + " --record " + recording +
                                " --record-axes 2,3,5"));
  Mapped consumer(image.path);
  ASSERT_NE(consumer.image, nullptr) << run.Output();
  ASSERT_TRUE(run.Await("in OP")) << run.Output();
  TestSocket application;
  application.SendTo(port, Limits());

  std::mt19937 random(20240611);
  std::uniform_int_distribution<int> byte(0, 255);
  constexpr int kFlagWrites = 60;
  constexpr int kBadNumberWrites = 40;
  int pendingWrites = 0;
  uint8_t lastStatus = 0;
  for (int write = 0; write < kFlagWrites + kBadNumberWrites; ++write) {
    // Frames all along: without one the module stands and shapes nothing.
    if (write % 25 == 0) {
      application.SendTo(port, Frames(1 + 4 * write, 100, [](int32_t, int) { return 500.0; }));
    }
    uint8_t inputs[VELMORANT_IMAGE_INPUTS_SIZE] = {};
    const bool badNumbers = write >= kFlagWrites;
    for (const size_t flag :
         {size_t{VELMORANT_IN_BYPASS_SHAPING}, size_t{1}, size_t{9},
          size_t{VELMORANT_IN_USE_ACTUAL_POSITIONS}, size_t{VELMORANT_IN_STATUS_VALUE}}) {
      inputs[flag] = static_cast<uint8_t>(byte(random));
    }
    inputs[VELMORANT_IN_MESSAGE_PENDING] =
        write % 3 == 0 ? static_cast<uint8_t>(byte(random)) : uint8_t{1};
    std::snprintf(reinterpret_cast<char*>(inputs + VELMORANT_IN_MESSAGE_TEXT), 32, "write %d",
                  write);
    for (int k = 0; k < VELMORANT_IMAGE_AXES; ++k) {
      velmorant_image_set_f64(inputs, VELMORANT_IN_ACTUAL_POSITIONS, k, badNumbers ? 1.0 : 100.0);
    }
    if (badNumbers) {
      inputs[VELMORANT_IN_BYPASS_SHAPING] = 0;
      inputs[VELMORANT_IN_USE_ACTUAL_POSITIONS] = static_cast<uint8_t>(1 + byte(random) % 255);
      velmorant_image_set_f64(inputs, VELMORANT_IN_ACTUAL_POSITIONS, 2,
                              std::numeric_limits<double>::quiet_NaN());
      velmorant_image_set_f64(inputs, VELMORANT_IN_ACTUAL_POSITIONS, 3,
                              -std::numeric_limits<double>::infinity());
    }
    if (inputs[VELMORANT_IN_MESSAGE_PENDING] == 1) ++pendingWrites;
    lastStatus = inputs[VELMORANT_IN_STATUS_VALUE];
    velmorant_image_write_inputs(consumer.image, inputs);
    // Two more cycles: the second's inputs were taken after this write was whole.
    ASSERT_TRUE(consumer.AwaitCycle(consumer.Cycle(), 2)) << "write " << write;
  }
  ASSERT_EQ(run.Finish(), 0) << run.Output();

  int datagrams = 0;
  while (!messages.Receive().empty()) ++datagrams;
  EXPECT_EQ(consumer.Load(consumer.image->messages_posted), static_cast<uint64_t>(pendingWrites));
  EXPECT_EQ(run.Output().find("error"), std::string::npos) << run.Output();

  const CsvFile recorded = ReadCsvFile(recording);
  ASSERT_GT(recorded.rows.size(), 100u);
  // Every message handed over is one attempt of the module's, sent or refused by the stack: the
  // counters of the last cycle, as the image keeps them past the run's end (a recording under
  // load may lose its last rows).
  uint8_t outputs[VELMORANT_IMAGE_OUTPUTS_SIZE];
  ASSERT_EQ(velmorant_image_read_outputs(consumer.image, outputs, nullptr, nullptr), 0);
  uint16_t sent = 0;
  uint16_t refused = 0;
  std::memcpy(&sent, outputs + 36, sizeof(sent));
  std::memcpy(&refused, outputs + 38, sizeof(refused));
  EXPECT_EQ(sent + refused, pendingWrites);
  EXPECT_EQ(datagrams, sent);
  for (size_t row = 0; row < recorded.rows.size(); ++row) {
    for (const char* value : {"p2", "v2", "a2", "p3", "v3", "a3", "p5", "v5", "a5"}) {
      ASSERT_TRUE(std::isfinite(recorded.Number(row, value))) << value << " row " << row;
    }
  }
  // The last inputs stay in force: axis 5 starts from its actual 1.0 every cycle; axes 2 and 3,
  // whose actual positions are NaN and -inf, shape on from their own set-points towards 500.
  const size_t last = recorded.rows.size() - 1;
  ASSERT_GT(last, 200u);
  const double step = kMaxVelocity * kCycleS * 1.001;
  EXPECT_LE(std::fabs(recorded.Number(last, "p5") - 1.0), step);
  // The recording shows the status the module was handed: the consumer's, not the run's own;
  // its last row is the run's last cycle unless the recorder lost rows under load.
  if (run.Output().find(" rows written, 0 lost") != std::string::npos) {
    EXPECT_EQ(recorded.Number(last, "statusValue"), lastStatus);
  }
  for (const char* axis : {"p2", "p3"}) {
    SCOPED_TRACE(axis);
    for (size_t row = last - 100; row < last; ++row) {
      const double moved = recorded.Number(row + 1, axis) - recorded.Number(row, axis);
      EXPECT_GT(moved, 0.0) << "row " << row;
      EXPECT_LE(moved, step) << "row " << row;
    }
  }
}

// Consumers that stop or vanish, mid-write or not, and one that never comes: the cycles go on,
// the run ends by itself with exit 0 and its object is gone.
TEST_F(ImageLinkTest, ConsumerThatHangsDiesOrNeverComesNeverStopsTheRun) {
  struct Case {
    const char* name;
    bool midWrite;  // whether the host must find the inputs mid-write from then on
    // What the consumer does once the run is in OP; the processes it leaves in `children`.
    std::function<void(Mapped&, std::vector<pid_t>&)> act;
  };
  auto child = [](Mapped& m, bool stop) {
    const pid_t pid = fork();
    if (pid == 0) {
      uint8_t inputs[VELMORANT_IMAGE_INPUTS_SIZE] = {};
      velmorant_image_write_inputs(m.image, inputs);
      velmorant_image_begin_write(&m.image->inputs_seq);
      if (stop) raise(SIGSTOP);
      _exit(0);
    }
    return pid;
  };
  const Case cases[] = {
      {"never starts", false, [](Mapped&, std::vector<pid_t>&) {}},
      {"begins a write and never ends it", true,
       [](Mapped& m, std::vector<pid_t>&) { velmorant_image_begin_write(&m.image->inputs_seq); }},
      {"stopped mid-write", true,
       [&](Mapped& m, std::vector<pid_t>& c) { c.push_back(child(m, true)); }},
      {"dies mid-write", true,
       [&](Mapped& m, std::vector<pid_t>& c) { c.push_back(child(m, false)); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const ImageName image("hang");
    BackgroundCommand run(Run(image, FreePort(), "--duration 0.6"));
    Mapped observer(image.path);
    ASSERT_NE(observer.image, nullptr) << run.Output();
    ASSERT_TRUE(run.Await("in OP")) << run.Output();
    std::vector<pid_t> children;
    c.act(observer, children);
    ASSERT_TRUE(observer.AwaitCycle(observer.Cycle(), 5));
    const uint64_t midWrite = observer.Load(observer.image->inputs_mid_write);
    ASSERT_TRUE(observer.AwaitCycle(observer.Cycle(), 50)) << "the cycles go on";
    EXPECT_EQ(observer.Load(observer.image->inputs_mid_write) > midWrite, c.midWrite);
    EXPECT_EQ(run.Finish(), 0) << run.Output();
    EXPECT_EQ(observer.image->host_state, VELMORANT_IMAGE_ENDED);
    EXPECT_FALSE(Exists(image.path));
    for (const pid_t pid : children) {
      kill(pid, SIGKILL);
      waitpid(pid, nullptr, 0);
    }
  }
}

// A drive that a signal stops for longer than the run lasts: the run ends on time all the same,
// and the drive, continued, reads the end.
TEST_F(ImageLinkTest, StoppedDriveNeitherHoldsTheRunNorMissesItsEnd) {
  const ImageName image("stopped");
  BackgroundCommand drive(Drive(image.name));
  BackgroundCommand run(Run(image, FreePort(), "--duration 0.5"));
  ASSERT_TRUE(run.Await("in OP")) << run.Output();
  Mapped observer(image.path);
  ASSERT_NE(observer.image, nullptr);
  ASSERT_TRUE(observer.AwaitCycle(observer.Cycle(), 20));
  drive.Signal(SIGSTOP);
  const auto stopped = std::chrono::steady_clock::now();
  EXPECT_EQ(run.Finish(), 0) << run.Output();
  EXPECT_LT(std::chrono::steady_clock::now() - stopped, std::chrono::seconds(3));
  EXPECT_FALSE(Exists(image.path));
  drive.Signal(SIGCONT);
  EXPECT_EQ(drive.Finish(), 0) << drive.Output();
  EXPECT_NE(drive.Output().find(", the run ended"), std::string::npos) << drive.Output();
}

size_t Occurrences(const std::string& text, const std::string& what) {
  size_t count = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) {
    ++count;
  }
  return count;
}

// A run killed outright leaves its object; the next run of that name removes it and says so in
// one line. A run while another holds the name fails with one line naming that run's process.
TEST_F(ImageLinkTest, KilledRunsObjectGivesWayAndALiveRunsObjectDoesNot) {
  const ImageName image("stale");
  {
    BackgroundCommand killed(Run(image, FreePort(), ""));
    ASSERT_TRUE(killed.Await("in OP")) << killed.Output();
    killed.Signal(SIGKILL);
    EXPECT_EQ(killed.Finish(), -1);
  }
  ASSERT_TRUE(Exists(image.path)) << "what a killed run leaves";
  std::string output;
  EXPECT_EQ(Execute("run --duration 0.2 --port " + std::to_string(FreePort()) + " --image-shm " +
                        image.name,
                    &output),
            0)
      << output;
  EXPECT_EQ(Occurrences(output, "removed the image a run that ended left behind"), 1u) << output;
  EXPECT_EQ(Occurrences(output, image.path + ": removed"), 1u) << output;
  EXPECT_FALSE(Exists(image.path));

  BackgroundCommand first(Run(image, FreePort(), "--duration 1.5"));
  ASSERT_TRUE(first.Await("in OP")) << first.Output();
  Mapped held(image.path);
  ASSERT_NE(held.image, nullptr);
  EXPECT_EQ(Execute("run --duration 0.2 --port " + std::to_string(FreePort()) + " --image-shm " +
                        image.name,
                    &output),
            1)
      << output;
  EXPECT_EQ(Occurrences(output, "\n"), 1u) << output;
  EXPECT_NE(output.find(image.path + ": in use by process " + std::to_string(held.image->host_pid)),
            std::string::npos)
      << output;
  EXPECT_EQ(held.image->host_state, VELMORANT_IMAGE_RUNNING) << "the first run's object untouched";
  EXPECT_EQ(first.Finish(), 0) << first.Output();
  EXPECT_FALSE(Exists(image.path));
}

}  // namespace
}  // namespace velmorant
