#pragma once

// What the abuse tests attack `velmorant run` with and how they read what it did: a host
// application's stream, floods of hostile datagrams drawn from a seed, the command in a process
// of its own, its summary and its recording.

#include <sys/types.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <string>
#include <thread>
#include <vector>

#include "client/VelmorantClient.h"
#include "tests/runtime/LoopbackHarness.h"
#include "tests/tools/CommandHarness.h"

namespace velmorant::testing::abuse {

using Clock = std::chrono::steady_clock;

/// Frames in each message of the stream.
constexpr int kFramesPerMessage = 10;
/// Between two messages of the stream.
constexpr auto kMessagePeriod = std::chrono::milliseconds(10);
/// The stream numbers its frames from here on, as `velmorant stream` does: the first message
/// keeps the sequence rule (a jump of 1 from the module's initial 0) and flushes nothing.
constexpr int32_t kFirstFrame = 1;
/// A flood ends after this many datagrams or this long, whichever comes first.
constexpr uint64_t kFloodDatagrams = 50000;
constexpr auto kFloodDuration = std::chrono::seconds(3);

/// Columns of a recording row that the tests read.
constexpr size_t kCycleColumn = 0;
constexpr size_t kSequenceColumn = 2;
constexpr size_t kResetColumn = 4;
constexpr size_t kReceivedColumn = 14;

/// Calls `done` every `period` until it holds; false once `timeout` has passed without.
template <typename Done>
bool PollUntil(Clock::duration timeout, Clock::duration period, Done done) {
  const Clock::time_point end = Clock::now() + timeout;
  while (!done()) {
    if (Clock::now() > end) return false;
    std::this_thread::sleep_for(period);
  }
  return true;
}

// --- What the host application sends ------------------------------------------------------------

/// The target of `axis` in stream frame `frame`: distinct for every frame, exact in binary64.
double Target(int32_t frame, int axis);

/// The positions a pass-through run shows on `axes` once it applies `frame`: the frame's targets,
/// or 0 on every axis for frame 0, before the first frame.
std::vector<double> PositionsAt(int32_t frame, const std::vector<int>& axes);

/// A parameter message of `tag` with `axes` records of zero limits, its host data all 0x5A.
std::vector<uint8_t> Limits(client::ParameterTag tag = client::ParameterTag::kPar,
                            size_t axes = client::kMaxAxes);

/// A data message of kFramesPerMessage frames from `first` on, binary64, on every axis the
/// stream's targets, or -777 where `poisoned` (what a refused datagram would have put there).
std::vector<uint8_t> Frames(int32_t first, bool poisoned = false);

/// Whether `sequence` numbers a frame of the stream that ended with `lastFrame`.
bool IsStreamFrame(double sequence, int32_t lastFrame);

/// Whether `sequence` numbers a frame of a garbage data message: far below the stream's, so that
/// a garbage frame is never taken for a stream frame and the stream's next message flushes it.
bool IsGarbageFrame(double sequence);

/// The host application: the limits once, then a message every kMessagePeriod on absolute
/// deadlines from kFirstFrame on, from a thread of its own while started.
class CStreamer {
 public:
  /// Sends from `address` to 127.0.0.1:`port`.
  CStreamer(const char* address, uint16_t port);
  ~CStreamer() { Stop(); }
  CStreamer(const CStreamer&) = delete;
  CStreamer& operator=(const CStreamer&) = delete;

  /// Starts sending, from a thread of its own.
  void Start();
  /// Ends the stream and waits for its thread; the destructor does so too.
  void Stop();
  /// Waits until `count` data messages have gone; false after `timeout`.
  bool AwaitMessages(uint64_t count, Clock::duration timeout) const;

  /// The first frame of the next message.
  int32_t NextFrame() const { return nextFrame.load(); }
  /// Data messages sent, the limits not counted.
  uint64_t Messages() const { return messages.load(); }
  /// Datagrams the socket did not take whole.
  uint64_t Failures() const { return failures.load(); }

 private:
  TestSocket socket;
  const uint16_t port;
  std::atomic<int32_t> nextFrame{kFirstFrame};
  std::atomic<uint64_t> messages{0};
  std::atomic<uint64_t> failures{0};
  std::atomic<bool> stopping{false};
  std::thread thread;
};

/// Counts the module's status datagrams on a thread of its own, those that came while `window`
/// was set: each one is a cycle that ran.
class CStatusCounter {
 public:
  explicit CStatusCounter(const std::atomic<bool>& window);
  ~CStatusCounter();
  CStatusCounter(const CStatusCounter&) = delete;
  CStatusCounter& operator=(const CStatusCounter&) = delete;

  /// Where the module is to send its status.
  uint16_t Port() const { return socket.port; }
  /// Status datagrams that came inside the window.
  uint64_t InWindow() const { return inWindow.load(); }

 private:
  TestSocket socket;
  const std::atomic<bool>& window;
  std::atomic<uint64_t> inWindow{0};
  std::atomic<bool> stopping{false};
  std::thread thread;
};

/// Waits for `count` status datagrams on `status` that left after this call began; false after
/// its receive timeout. The second of them left a cycle whose poll came after every datagram sent
/// before the call.
bool AwaitCycles(TestSocket& status, int count);

// --- Floods -------------------------------------------------------------------------------------

/// What a flood is made of.
enum class Garbage {
  kNoise,          // random bytes of random length, 0 to 65507; never a '!', so never a tag
  kNearMissTag,    // a stream-like data message whose tag is off by a byte, a case or a shift
  kCutShort,       // a real tag cut before its header is whole: data below 18 bytes, others 8
  kParameterJunk,  // parameter messages of every tag and length, NaN, infinities, huge values
  kDataJunk,       // data messages with garbage sequences, oversized frame counts, odd encodings,
                   // cut mid-frame or with bytes to spare, NaN, infinities, huge values
};
constexpr int kGarbageKinds = 5;

/// The kinds the module drops, or takes in without reaching the recorded outputs of a
/// pass-through run.
const std::vector<Garbage>& InertGarbage();
/// Every kind.
const std::vector<Garbage>& AllGarbage();

/// The seed of a test's garbage, drawn afresh or VELMORANT_ABUSE_SEED's: recorded as the test's
/// property and named in every failure while it lives.
class CSeed {
 public:
  CSeed();
  const uint64_t value;

 private:
  ::testing::ScopedTrace trace;
};

/// What a flood sent.
struct FloodCounts {
  uint64_t sent = 0;
  uint64_t refusedBySocket = 0;
  uint64_t perKind[kGarbageKinds] = {};
  double seconds = 0;
};

/// Sends garbage of `kinds` drawn from `seed`, from 127.0.0.1 to `port`, until kFloodDatagrams
/// have gone, kFloodDuration has passed or `stop` is set; `progress` follows the datagrams sent.
FloodCounts Flood(uint16_t port, uint64_t seed, const std::vector<Garbage>& kinds,
                  const std::atomic<bool>* stop = nullptr,
                  std::atomic<uint64_t>* progress = nullptr);

/// The flood in a line of figures: datagrams, seconds and how many of each kind.
std::string Describe(const FloodCounts& counts);

/// Flood() on a thread of its own, from construction on.
class CFlood {
 public:
  CFlood(uint16_t port, uint64_t seed, const std::vector<Garbage>& kinds);
  ~CFlood();
  CFlood(const CFlood&) = delete;
  CFlood& operator=(const CFlood&) = delete;

  /// Datagrams sent so far.
  uint64_t Sent() const { return sent.load(); }
  /// Ends the flood if it still goes: what it sent.
  const FloodCounts& Stop();

 private:
  std::atomic<bool> stopping{false};
  std::atomic<uint64_t> sent{0};
  FloodCounts counts;
  std::thread thread;
};

// --- What the command did -----------------------------------------------------------------------

/// The counters of the summary `velmorant run` prints when it stops.
struct RunSummary {
  bool found = false;
  uint64_t cycles = 0;
  uint64_t frames = 0;
  uint64_t held = 0;
  uint64_t skipped = 0;
  uint64_t resets = 0;
  uint64_t received = 0;
  uint64_t refused = 0;
  uint64_t kernelDrops = 0;
  uint64_t tooLong = 0;
  uint64_t overruns = 0;
  bool recorded = false;
  uint64_t rowsWritten = 0;
  uint64_t rowsLost = 0;
};

/// The summary in a line of figures.
std::string Describe(const RunSummary& summary);

/// A recording read back, every field a number.
struct Recording {
  /// The columns of a recorded axis, in their order.
  enum AxisColumn : size_t { kPosition, kVelocity, kAcceleration };

  /// Row `row`'s `column` of each recorded axis, in the order of `axes`.
  std::vector<double> Values(size_t row, AxisColumn column) const;
  /// Where row `row` stands, for a failure: its cycle and sequence.
  std::string Where(size_t row) const;

  /// The axes recorded, in their order.
  std::vector<int> axes;
  std::vector<std::vector<double>> rows;
  /// Where framesApplied is, behind the axes.
  size_t framesAppliedColumn = 0;
};

/// Whether the recording agrees with the summary: a row for every row written, and every cycle
/// a row written or counted lost.
::testing::AssertionResult EveryCycleIsARowOrLost(const Recording& r, const RunSummary& summary);

/// What a recording applied: the stream's frames, each where it was first applied, and the rows
/// on garbage frames.
struct AppliedFrames {
  std::vector<int32_t> stream;
  uint64_t garbageRows = 0;

  /// Stream frames from kFirstFrame to the last one applied that never were.
  uint64_t Missing() const;
  /// Stream frames applied from `first` to `last`.
  uint64_t Within(int32_t first, int32_t last) const;
};

/// Whether the rows of `r` follow a stream that ended with `lastFrame`: frame 0 only before the
/// first frame, each stream frame with its targets and never behind one applied before, every
/// other frame a garbage data message's. What they applied goes to `applied`.
::testing::AssertionResult RowsFollowTheStream(const Recording& r, int32_t lastFrame,
                                               AppliedFrames& applied);

/// `velmorant run` in a process of its own, its stdout and stderr in a file; killed if the test
/// leaves it running.
class CRunProcess {
 public:
  CRunProcess() = default;
  ~CRunProcess();
  CRunProcess(const CRunProcess&) = delete;
  CRunProcess& operator=(const CRunProcess&) = delete;

  /// Starts `tool run arguments...`; false if it could not.
  bool Start(const std::string& tool, const std::vector<std::string>& arguments);
  /// Whether the log shows `text` within `timeout`; false at once if the process ended.
  bool AwaitLog(const std::string& text, Clock::duration timeout);
  /// Its stdout and stderr so far.
  std::string Log() const;
  /// Sends signal `number` while it runs.
  void Signal(int number) const;
  /// The wait status once the process ended, or -1 after `timeout` (the destructor kills it).
  int AwaitExit(Clock::duration timeout);

 private:
  // Whether it ended, reaping it; its wait status in `status`.
  bool Ended(int& status);

  pid_t pid = -1;
  std::string logPath;
};

/// The real command on loopback, a file of the test's for its recording.
class AbuseTest : public CommandTest {
 protected:
  void SetUp() override;
  void TearDown() override;

  /// Starts `velmorant run` on `port`, passing targets through unshaped, recording `axes`,
  /// sending its status to `statusPort` every millisecond, with `more` arguments.
  void StartModule(const std::vector<int>& axes, uint16_t statusPort,
                   const std::vector<std::string>& more = {});
  /// Stops the module with `signal` and reads its summary; it must end on its own, with the code
  /// of a stop by that signal.
  void StopModule(int signal, RunSummary& summary);
  /// Reads the recording and checks its form: the header for the recorded axes, a whole last
  /// line, every row with as many fields as the header and every field a number, cycles
  /// ascending, time never back, wake-ups never before their deadline, counters never down.
  void ReadRecording(Recording& out);
  /// Whether the recording shows `count` whole rows applying `frame` within `timeout`.
  bool AwaitRecordedFrame(int32_t frame, int count, Clock::duration timeout) const;

  uint16_t port = 0;
  CRunProcess module;

 private:
  std::string recording;
  std::vector<int> recordedAxes;
};

}  // namespace velmorant::testing::abuse
