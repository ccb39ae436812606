#include "tests/runtime/run/AbuseHarness.h"

#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <limits>
#include <random>
#include <sstream>

#include "runtime/run/Recorder.h"

namespace velmorant::testing::abuse {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

constexpr size_t kLargestPayload = 65507;
constexpr double kPoison = -777.0;
// Garbage data messages number their frames in here, far below the stream's.
constexpr int32_t kGarbageSequenceLow = -(1 << 30);
constexpr int32_t kGarbageSequenceHigh = -(1 << 29);

// Columns of a recording row that only its reading needs.
constexpr size_t kTimeColumn = 1;
constexpr size_t kWakeTimeColumn = 13;
constexpr size_t kFirstAxisColumn = 25;
// Counters of the row: they only count up; the module's and then its stream diagnostics but the
// level framesBehind.
constexpr size_t kCounterColumns[] = {4, 5, 9, 10, 11, 12, 15, 16, 17, 18, 19, 20, 21};

const char* Name(Garbage kind) {
  static const char* const kNames[kGarbageKinds] = {"noise", "near-miss tag", "cut short",
                                                    "parameter junk", "data junk"};
  return kNames[static_cast<int>(kind)];
}

// Makes garbage datagrams from one seed. Pools of random and hostile values are made once, so
// that a datagram costs little more than a copy and the flood is paced by the sockets.
class CGarbage {
 public:
  explicit CGarbage(uint64_t seed) : random(seed) {
    noise.resize(2 * kLargestPayload + 1);
    for (uint8_t& byte : noise) {
      byte = static_cast<uint8_t>(random());
      if (byte == '!') byte = '?';
    }
    const double doubles[] = {std::numeric_limits<double>::quiet_NaN(),
                              -std::numeric_limits<double>::quiet_NaN(),
                              std::numeric_limits<double>::signaling_NaN(),
                              std::numeric_limits<double>::infinity(),
                              -std::numeric_limits<double>::infinity(),
                              std::numeric_limits<double>::max(),
                              -std::numeric_limits<double>::max(),
                              std::numeric_limits<double>::min(),
                              std::numeric_limits<double>::denorm_min(),
                              -0.0,
                              1e300,
                              -1e300};
    const float floats[] = {
        std::numeric_limits<float>::quiet_NaN(), std::numeric_limits<float>::infinity(),
        -std::numeric_limits<float>::infinity(), std::numeric_limits<float>::max(),
        -std::numeric_limits<float>::max(),      std::numeric_limits<float>::denorm_min()};
    const int16_t integers[] = {-32768, 32767, -1, 0};
    FillPool(poison64, doubles);
    FillPool(poison32, floats);
    FillPool(poison16, integers);
    streamLike = Frames(kFirstFrame, true);
  }

  // One datagram of `kind` into `out`.
  void Make(Garbage kind, std::vector<uint8_t>& out) {
    switch (kind) {
      case Garbage::kNoise: {
        const size_t size = Below(4) == 0 ? Below(33) : Below(kLargestPayload + 1);
        const size_t at = Below(kLargestPayload + 1);
        out.assign(noise.begin() + at, noise.begin() + at + size);
        break;
      }
      case Garbage::kNearMissTag: {
        // Taken in, it would replace stream frames with kPoison, so a slip shows in the outputs.
        static const char kTags[][9] = {"!CP_DAT$", "!cp_dat#", "!CP_DAt#", "?CP_DAT#",
                                        " !CP_DAT", "CP_DAT#!", "!CP_DA#T", "!CP_PAR!",
                                        "!CP_PA4#", "!CP_PA0#", "!CP_par#", "#CP_PA3!"};
        out = streamLike;
        std::memcpy(out.data(), kTags[Below(std::size(kTags))], 8);
        const int32_t sequence = kFirstFrame + static_cast<int32_t>(Below(100000));
        std::memcpy(out.data() + 8, &sequence, 4);
        out.resize(8 + Below(out.size() - 7));
        break;
      }
      case Garbage::kCutShort: {
        const size_t tag = Below(4);
        if (tag == 3) {
          out.assign(streamLike.begin(), streamLike.begin() + Below(18));
        } else {
          out.assign(kParameterTags[tag], kParameterTags[tag] + Below(8));
        }
        break;
      }
      case Garbage::kParameterJunk: {
        // The lengths where the header blocks and the records begin and end, or any.
        static const size_t kEdges[] = {8, 39, 40, 71, 72, 143, 144, 215, 3671, 3672, 3673, 3744};
        const size_t size =
            Below(2) == 0 ? kEdges[Below(std::size(kEdges))] : 8 + Below(kLargestPayload - 7);
        const char* tag = kParameterTags[Below(3)];
        out.assign(tag, tag + 8);
        AppendPoison(out, 8, size - 8);
        break;
      }
      case Garbage::kDataJunk:
        MakeDataJunk(out);
        break;
    }
  }

  uint64_t Below(uint64_t bound) { return random() % bound; }

 private:
  static constexpr const char* kParameterTags[] = {"!CP_PAR#", "!CP_PA2#", "!CP_PA3#"};

  template <typename T, size_t N>
  void FillPool(std::vector<uint8_t>& pool, const T (&values)[N]) {
    pool.resize(2 * (kLargestPayload + 1));
    for (size_t at = 0; at + sizeof(T) <= pool.size(); at += sizeof(T)) {
      // One value in four is random bits, the rest the hostile ones.
      T value;
      if (Below(4) == 0) {
        std::memcpy(&value, noise.data() + Below(noise.size() - sizeof(T)), sizeof(T));
      } else {
        value = values[Below(N)];
      }
      std::memcpy(pool.data() + at, &value, sizeof(T));
    }
  }

  // `size` bytes of hostile values `width` bytes wide (random bytes for 0).
  void AppendPoison(std::vector<uint8_t>& out, size_t width, size_t size) {
    const std::vector<uint8_t>& pool = width == 8   ? poison64
                                       : width == 4 ? poison32
                                       : width == 2 ? poison16
                                                    : noise;
    const size_t step = width == 0 ? 1 : width;
    const size_t at = Below((pool.size() - size) / step + 1) * step;
    out.insert(out.end(), pool.begin() + at, pool.begin() + at + size);
  }

  void MakeDataJunk(std::vector<uint8_t>& out) {
    static const uint8_t kFrameCounts[] = {0, 1, 255};
    static const uint8_t kValueCounts[] = {0, 1, 50, 75, 76, 255};
    const int32_t sequence =
        kGarbageSequenceLow +
        static_cast<int32_t>(Below(kGarbageSequenceHigh - kGarbageSequenceLow));
    const uint8_t frames =
        Below(2) == 0 ? kFrameCounts[Below(3)] : static_cast<uint8_t>(Below(256));
    const uint8_t values =
        Below(2) == 0 ? kValueCounts[Below(6)] : static_cast<uint8_t>(Below(256));
    const uint8_t encoding =
        Below(4) != 0 ? static_cast<uint8_t>(Below(3)) : static_cast<uint8_t>(3 + Below(253));
    const size_t width = encoding == 0 ? 8 : encoding == 1 ? 4 : encoding == 2 ? 2 : 0;
    const size_t stride = 4 + values * width;
    const size_t declared = 18 + frames * stride;

    out.assign({'!', 'C', 'P', '_', 'D', 'A', 'T', '#'});
    const uint8_t header[10] = {static_cast<uint8_t>(sequence),
                                static_cast<uint8_t>(sequence >> 8),
                                static_cast<uint8_t>(sequence >> 16),
                                static_cast<uint8_t>(sequence >> 24),
                                static_cast<uint8_t>(Below(256)),
                                static_cast<uint8_t>(Below(256)),
                                static_cast<uint8_t>(Below(256)),  // limit set
                                frames,
                                values,
                                encoding};
    out.insert(out.end(), header, header + sizeof(header));
    // Whole frames as far as a datagram reaches, a little beyond for the extra bytes below.
    const size_t room = kLargestPayload + 64;
    for (size_t i = 0; i < frames && out.size() < room; ++i) {
      AppendPoison(out, 0, 4);
      AppendPoison(out, width, std::min(values * width, room - out.size()));
    }
    size_t size = declared;
    switch (Below(4)) {
      case 0:  // cut anywhere after the header, mostly mid-frame
        size = 18 + Below(declared - 17);
        break;
      case 1:  // bytes to spare
        size = declared + Below(64);
        break;
      case 2:  // any length
        size = 18 + Below(kLargestPayload - 17);
        break;
      default:
        break;
    }
    size = std::min(size, kLargestPayload);
    if (out.size() < size) AppendPoison(out, 0, size - out.size());
    out.resize(size);
  }

  std::mt19937_64 random;
  std::vector<uint8_t> noise;
  std::vector<uint8_t> poison64;
  std::vector<uint8_t> poison32;
  std::vector<uint8_t> poison16;
  std::vector<uint8_t> streamLike;
};

uint64_t DrawSeed() {
  if (const char* given = std::getenv("VELMORANT_ABUSE_SEED"))
    return std::strtoull(given, nullptr, 0);
  std::random_device device;
  return (static_cast<uint64_t>(device()) << 32) | device();
}

// The line of `text` that begins with `start`, and what follows it; empty without one.
const char* LineFrom(const std::string& text, const char* start) {
  const size_t at = text.find(start);
  return at == std::string::npos ? "" : text.c_str() + at;
}

uint64_t NumberAfter(const std::string& text, const std::string& label) {
  const size_t at = text.find(label);
  return at == std::string::npos ? 0 : std::strtoull(text.c_str() + at + label.size(), nullptr, 10);
}

RunSummary ReadSummary(const std::string& log) {
  RunSummary s;
  const size_t at = log.find("velmorant run: cycles ");
  if (at == std::string::npos) return s;
  s.found = true;
  const std::string line = log.substr(at, log.find('\n', at) - at);
  s.cycles = NumberAfter(line, "cycles ");
  s.frames = NumberAfter(line, "frames ");
  s.held = NumberAfter(line, "held ");
  s.skipped = NumberAfter(line, "skipped ");
  s.resets = NumberAfter(line, "resets ");
  s.received = NumberAfter(line, "received ");
  const std::string rest = log.substr(at);
  s.overruns = NumberAfter(rest, "overruns ");
  unsigned long long handed = 0;
  unsigned long long refused = 0;
  unsigned long long drops = 0;
  unsigned long long putOff = 0;
  unsigned long long tooLong = 0;
  if (std::sscanf(LineFrom(rest, "  datagrams: "),
                  "  datagrams: %llu handed to the module, %llu refused by --allow-from, %llu "
                  "dropped by the kernel (receive buffer full), %llu handovers put off to the "
                  "next poll, %llu too long",
                  &handed, &refused, &drops, &putOff, &tooLong) == 5) {
    s.refused = refused;
    s.kernelDrops = drops;
    s.tooLong = tooLong;
  }
  unsigned long long written = 0;
  unsigned long long lost = 0;
  s.recorded = std::sscanf(LineFrom(rest, "  recording: "),
                           "  recording: %llu rows written, %llu lost", &written, &lost) == 2;
  s.rowsWritten = written;
  s.rowsLost = lost;
  return s;
}

}  // namespace

double Target(int32_t frame, int axis) { return frame + 0.25 * axis; }

std::vector<double> PositionsAt(int32_t frame, const std::vector<int>& axes) {
  std::vector<double> positions;
  for (int axis : axes) positions.push_back(frame == 0 ? 0.0 : Target(frame, axis));
  return positions;
}

std::vector<uint8_t> Limits(client::ParameterTag tag, size_t axes) {
  std::vector<uint8_t> bytes;
  client::HostDataBlock block;
  std::memset(block.bytes, 0x5A, sizeof(block.bytes));
  client::EncodeParameterMessage(tag, std::vector<client::AxisRecord>(axes), block, block, bytes,
                                 nullptr);
  return bytes;
}

std::vector<uint8_t> Frames(int32_t first, bool poisoned) {
  std::vector<std::vector<double>> frames(kFramesPerMessage);
  for (int i = 0; i < kFramesPerMessage; ++i) {
    for (int axis = 0; axis < static_cast<int>(client::kMaxAxes); ++axis) {
      frames[i].push_back(poisoned ? kPoison : Target(first + i, axis));
    }
  }
  std::vector<uint8_t> bytes;
  client::EncodeDataMessage(first, 0, client::Encoding::kBinary64, frames, bytes, nullptr);
  return bytes;
}

bool IsStreamFrame(double sequence, int32_t lastFrame) {
  return sequence >= kFirstFrame && sequence <= lastFrame;
}

bool IsGarbageFrame(double sequence) {
  return sequence >= kGarbageSequenceLow && sequence < kGarbageSequenceHigh + 255;
}

CStreamer::CStreamer(const char* address, uint16_t port) : socket(address), port(port) {}

void CStreamer::Start() {
  thread = std::thread([this] {
    if (!socket.SendTo(port, Limits())) failures.fetch_add(1);
    Clock::time_point deadline = Clock::now();
    while (!stopping.load()) {
      const int32_t first = nextFrame.load();
      if (!socket.SendTo(port, Frames(first))) failures.fetch_add(1);
      nextFrame.store(first + kFramesPerMessage);
      messages.fetch_add(1);
      deadline += kMessagePeriod;
      std::this_thread::sleep_until(deadline);
    }
  });
}

void CStreamer::Stop() {
  stopping.store(true);
  if (thread.joinable()) thread.join();
}

bool CStreamer::AwaitMessages(uint64_t count, Clock::duration timeout) const {
  return PollUntil(timeout, milliseconds(5), [&] { return messages.load() >= count; });
}

CStatusCounter::CStatusCounter(const std::atomic<bool>& window)
    : socket("127.0.0.1", 50), window(window) {
  thread = std::thread([this] {
    while (!stopping.load()) {
      if (socket.Receive().empty()) continue;
      if (this->window.load()) inWindow.fetch_add(1);
    }
  });
}

CStatusCounter::~CStatusCounter() {
  stopping.store(true);
  thread.join();
}

bool AwaitCycles(TestSocket& status, int count) {
  std::vector<uint8_t> buffer(64);
  while (recv(status.fd, buffer.data(), buffer.size(), MSG_DONTWAIT) >= 0) {
  }
  for (int i = 0; i < count; ++i) {
    if (status.Receive().empty()) return false;
  }
  return true;
}

const std::vector<Garbage>& InertGarbage() {
  static const std::vector<Garbage> kinds = {Garbage::kNoise, Garbage::kNearMissTag,
                                             Garbage::kCutShort, Garbage::kParameterJunk};
  return kinds;
}

const std::vector<Garbage>& AllGarbage() {
  static const std::vector<Garbage> kinds = {Garbage::kNoise, Garbage::kNearMissTag,
                                             Garbage::kCutShort, Garbage::kParameterJunk,
                                             Garbage::kDataJunk};
  return kinds;
}

CSeed::CSeed()
    : value(DrawSeed()),
      trace(__FILE__, __LINE__, "VELMORANT_ABUSE_SEED=" + std::to_string(value)) {
  ::testing::Test::RecordProperty("seed", std::to_string(value));
}

FloodCounts Flood(uint16_t port, uint64_t seed, const std::vector<Garbage>& kinds,
                  const std::atomic<bool>* stop, std::atomic<uint64_t>* progress) {
  FloodCounts counts;
  CGarbage garbage(seed);
  TestSocket socket;
  int bytes = 4 * 1024 * 1024;
  setsockopt(socket.fd, SOL_SOCKET, SO_SNDBUF, &bytes, sizeof(bytes));
  std::vector<uint8_t> datagram;
  datagram.reserve(kLargestPayload + 64);
  const Clock::time_point start = Clock::now();
  while (counts.sent < kFloodDatagrams && Clock::now() - start < kFloodDuration &&
         (stop == nullptr || !stop->load())) {
    const Garbage kind = kinds[garbage.Below(kinds.size())];
    garbage.Make(kind, datagram);
    if (socket.SendTo(port, datagram)) {
      ++counts.sent;
      ++counts.perKind[static_cast<int>(kind)];
      if (progress != nullptr) progress->store(counts.sent);
    } else {
      ++counts.refusedBySocket;
    }
  }
  counts.seconds = std::chrono::duration<double>(Clock::now() - start).count();
  return counts;
}

std::string Describe(const FloodCounts& counts) {
  char text[256];
  std::snprintf(text, sizeof(text), "%" PRIu64 " datagrams in %.2f s (", counts.sent,
                counts.seconds);
  std::string line = text;
  const char* separator = "";
  for (int k = 0; k < kGarbageKinds; ++k) {
    if (counts.perKind[k] == 0) continue;
    line += separator + std::string(Name(static_cast<Garbage>(k))) + " " +
            std::to_string(counts.perKind[k]);
    separator = ", ";
  }
  return line + ")";
}

CFlood::CFlood(uint16_t port, uint64_t seed, const std::vector<Garbage>& kinds)
    : thread([this, port, seed, kinds] { counts = Flood(port, seed, kinds, &stopping, &sent); }) {}

CFlood::~CFlood() { Stop(); }

const FloodCounts& CFlood::Stop() {
  stopping.store(true);
  if (thread.joinable()) thread.join();
  return counts;
}

std::string Describe(const RunSummary& s) {
  char text[512];
  std::snprintf(text, sizeof(text),
                "cycles %" PRIu64 ", rows %" PRIu64 " written, %" PRIu64 " lost, received %" PRIu64
                ", refused %" PRIu64 ", kernel drops %" PRIu64 ", frames %" PRIu64
                ", resets %" PRIu64 ", held %" PRIu64 ", skipped %" PRIu64 ", overruns %" PRIu64,
                s.cycles, s.rowsWritten, s.rowsLost, s.received, s.refused, s.kernelDrops, s.frames,
                s.resets, s.held, s.skipped, s.overruns);
  return text;
}

std::vector<double> Recording::Values(size_t row, AxisColumn column) const {
  std::vector<double> values;
  for (size_t axis = 0; axis < axes.size(); ++axis) {
    values.push_back(
        rows[row][kFirstAxisColumn + runtime::kColumnsPerRecordedAxis * axis + column]);
  }
  return values;
}

std::string Recording::Where(size_t row) const {
  return "cycle " + std::to_string(static_cast<uint64_t>(rows[row][kCycleColumn])) + ", sequence " +
         std::to_string(static_cast<int64_t>(rows[row][kSequenceColumn]));
}

::testing::AssertionResult EveryCycleIsARowOrLost(const Recording& r, const RunSummary& summary) {
  if (r.rows.size() == summary.rowsWritten &&
      summary.rowsWritten + summary.rowsLost == summary.cycles) {
    return ::testing::AssertionSuccess();
  }
  return ::testing::AssertionFailure()
         << r.rows.size() << " rows in the file, " << summary.rowsWritten << " written and "
         << summary.rowsLost << " lost by the summary, of " << summary.cycles << " cycles";
}

uint64_t AppliedFrames::Missing() const {
  if (stream.empty()) return 0;
  uint64_t missing = stream.front() - kFirstFrame;
  for (size_t i = 1; i < stream.size(); ++i) missing += stream[i] - stream[i - 1] - 1;
  return missing;
}

uint64_t AppliedFrames::Within(int32_t first, int32_t last) const {
  return std::count_if(stream.begin(), stream.end(),
                       [&](int32_t frame) { return frame >= first && frame <= last; });
}

::testing::AssertionResult RowsFollowTheStream(const Recording& r, int32_t lastFrame,
                                               AppliedFrames& applied) {
  bool started = false;
  double lastStreamFrame = 0;
  for (size_t i = 0; i < r.rows.size(); ++i) {
    const double sequence = r.rows[i][kSequenceColumn];
    if (sequence == 0) {
      if (started) return ::testing::AssertionFailure() << r.Where(i) << ": no frame is numbered 0";
      continue;
    }
    started = true;
    if (!IsStreamFrame(sequence, lastFrame)) {
      if (!IsGarbageFrame(sequence)) {
        return ::testing::AssertionFailure() << r.Where(i) << ": a frame nobody sent";
      }
      ++applied.garbageRows;
      continue;
    }
    const int32_t frame = static_cast<int32_t>(sequence);
    const std::vector<double> positions = r.Values(i, Recording::kPosition);
    const std::vector<double> targets = PositionsAt(frame, r.axes);
    if (positions != targets) {
      return ::testing::AssertionFailure()
             << r.Where(i) << ": positions " << ::testing::PrintToString(positions)
             << ", the frame's targets " << ::testing::PrintToString(targets);
    }
    if (sequence < lastStreamFrame) {
      return ::testing::AssertionFailure()
             << r.Where(i) << ": a stream frame applied out of order, after " << lastStreamFrame;
    }
    if (sequence != lastStreamFrame) applied.stream.push_back(frame);
    lastStreamFrame = sequence;
  }
  return ::testing::AssertionSuccess();
}

CRunProcess::~CRunProcess() {
  if (pid > 0) {
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
  }
  if (!logPath.empty()) std::remove(logPath.c_str());
}

bool CRunProcess::Start(const std::string& tool, const std::vector<std::string>& arguments) {
  char name[] = "/tmp/velmorant-abuse-log-XXXXXX";
  const int log = mkstemp(name);
  if (log < 0) return false;
  logPath = name;
  std::vector<std::string> words = {tool, "run"};
  words.insert(words.end(), arguments.begin(), arguments.end());
  std::vector<char*> argv;
  for (std::string& word : words) argv.push_back(word.data());
  argv.push_back(nullptr);
  pid = fork();
  if (pid == 0) {
    // Only what is safe after fork in a threaded process: the test's sockets stay behind.
    dup2(log, STDOUT_FILENO);
    dup2(log, STDERR_FILENO);
    for (int fd = 3; fd < 1024; ++fd) close(fd);
    execv(argv[0], argv.data());
    _exit(127);
  }
  close(log);
  return pid > 0;
}

bool CRunProcess::Ended(int& status) {
  if (pid <= 0) return true;
  int reaped = 0;
  if (waitpid(pid, &reaped, WNOHANG) != pid) return false;
  pid = -1;
  status = reaped;
  return true;
}

bool CRunProcess::AwaitLog(const std::string& text, Clock::duration timeout) {
  bool shown = false;
  int status = 0;
  PollUntil(timeout, milliseconds(10), [&] {
    shown = Log().find(text) != std::string::npos;
    return shown || Ended(status);
  });
  return shown;
}

std::string CRunProcess::Log() const { return FileContents(logPath); }

void CRunProcess::Signal(int number) const {
  if (pid > 0) kill(pid, number);
}

int CRunProcess::AwaitExit(Clock::duration timeout) {
  int status = -1;
  PollUntil(timeout, milliseconds(10), [&] { return Ended(status); });
  return status;
}

void AbuseTest::SetUp() {
  CommandTest::SetUp();
  if (IsSkipped()) return;
  port = FreePort();
  char name[] = "/tmp/velmorant-abuse-recording-XXXXXX";
  close(mkstemp(name));
  recording = name;
}

void AbuseTest::TearDown() {
  if (!recording.empty()) std::remove(recording.c_str());
}

void AbuseTest::StartModule(const std::vector<int>& axes, uint16_t statusPort,
                            const std::vector<std::string>& more) {
  recordedAxes = axes;
  std::string axisList;
  for (int axis : axes) axisList += (axisList.empty() ? "" : ",") + std::to_string(axis);
  // clang-format off
  std::vector<std::string> arguments = {
      "--port", std::to_string(port),
      "--cycle-us", "1000",
      "--bypass",
      "--record", recording,
      "--record-axes", axisList,
      "--status-to", "127.0.0.1:" + std::to_string(statusPort),
      "--status-repeat-ms", "1",
      "--status-value", "7",
  };
  // clang-format on
  arguments.insert(arguments.end(), more.begin(), more.end());
  ASSERT_TRUE(module.Start(command, arguments));
  ASSERT_TRUE(module.AwaitLog("in OP", seconds(20))) << module.Log();
}

void AbuseTest::StopModule(int signal, RunSummary& summary) {
  module.Signal(signal);
  const int status = module.AwaitExit(seconds(30));
  const std::string log = module.Log();
  ASSERT_NE(status, -1) << "still running 30 s after the signal\n" << log;
  ASSERT_TRUE(WIFEXITED(status)) << "ended by signal " << WTERMSIG(status) << "\n" << log;
  ASSERT_EQ(WEXITSTATUS(status), 128 + signal) << log;
  summary = ReadSummary(log);
  ASSERT_TRUE(summary.found) << log;
  ASSERT_TRUE(summary.recorded) << log;
}

void AbuseTest::ReadRecording(Recording& out) {
  const std::string text = FileContents(recording);
  ASSERT_FALSE(text.empty());
  ASSERT_EQ(text.back(), '\n') << "torn last line";
  std::istringstream lines(text);
  std::string line;
  std::getline(lines, line);
  const std::string header = runtime::CRecorder::Header(recordedAxes);
  ASSERT_EQ(line, header);
  ASSERT_EQ(Split(runtime::kRecordingColumns).size(), kFirstAxisColumn);
  ASSERT_EQ(Split(header)[kWakeTimeColumn], "wakeTime");
  ASSERT_EQ(Split(header)[kReceivedColumn], "datagramsReceived");
  const size_t columns = Split(header).size();
  // framesApplied and framesDroppedAtRestart, behind the axes.
  const size_t firstTrailing = columns - Split(runtime::kRecordingTrailingColumns).size();
  ASSERT_EQ(Split(header)[firstTrailing], "framesApplied");
  out.axes = recordedAxes;
  out.framesAppliedColumn = firstTrailing;
  std::vector<size_t> counters(std::begin(kCounterColumns), std::end(kCounterColumns));
  for (size_t counter = firstTrailing; counter < columns; ++counter) counters.push_back(counter);
  for (size_t number = 2; std::getline(lines, line); ++number) {
    const std::vector<std::string> fields = Split(line);
    ASSERT_EQ(fields.size(), columns) << "line " << number << ": " << line;
    std::vector<double> values(columns);
    for (size_t i = 0; i < columns; ++i) {
      const char* begin = fields[i].c_str();
      char* end = nullptr;
      values[i] = i == kCycleColumn ? static_cast<double>(std::strtoull(begin, &end, 10))
                                    : std::strtod(begin, &end);
      ASSERT_TRUE(!fields[i].empty() && *end == '\0')
          << "line " << number << ", field " << i + 1 << ": '" << fields[i] << "'";
    }
    // The task wakes up at its deadline or after it, never before.
    ASSERT_GE(values[kWakeTimeColumn], values[kTimeColumn]) << "line " << number;
    if (!out.rows.empty()) {
      const std::vector<double>& before = out.rows.back();
      ASSERT_GT(values[kCycleColumn], before[kCycleColumn]) << "line " << number;
      ASSERT_GE(values[kTimeColumn], before[kTimeColumn]) << "line " << number;
      for (size_t counter : counters) {
        ASSERT_GE(values[counter], before[counter]) << "line " << number << ", column " << counter;
      }
    }
    out.rows.push_back(std::move(values));
  }
}

// Rows reach the file a buffer at a time; a module that has run out of frames repeats its last
// one every cycle, so the rows of a stream's last frame keep coming until they do.
bool AbuseTest::AwaitRecordedFrame(int32_t frame, int count, Clock::duration timeout) const {
  const std::string wanted = std::to_string(frame);
  return PollUntil(timeout, milliseconds(20), [&] {
    std::ifstream file(recording, std::ios::binary | std::ios::ate);
    const std::streamoff size = file.tellg();
    if (size <= 0) return false;
    const std::streamoff from = std::max<std::streamoff>(0, size - 65536);
    std::string tail(static_cast<size_t>(size - from), '\0');
    file.seekg(from);
    file.read(&tail[0], static_cast<std::streamsize>(tail.size()));
    int seen = 0;
    // Only lines with a newline on both sides are whole.
    for (size_t at = tail.find('\n'); at != std::string::npos;) {
      const size_t next = tail.find('\n', at + 1);
      if (next == std::string::npos) break;
      const std::vector<std::string> row = Split(tail.substr(at + 1, next - at - 1));
      if (row.size() > kSequenceColumn && row[kSequenceColumn] == wanted) ++seen;
      at = next;
    }
    return seen >= count;
  });
}

}  // namespace velmorant::testing::abuse
