// The runtime under abuse: `velmorant run` in a process of its own on loopback, streamed to while
// a second sender floods its port with garbage, refusing senders outside --allow-from, and taken
// down by SIGTERM in the middle of a flood. Every run draws a new seed for the garbage and prints
// it; VELMORANT_ABUSE_SEED plays a seed again.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <limits>
#include <memory>
#include <optional>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "client/VelmorantClient.h"
#include "runtime/run/Recorder.h"
#include "tests/runtime/LoopbackHarness.h"
#include "tests/tools/CommandHarness.h"

namespace velmorant {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;
using testing::FreePort;
using testing::KernelDrops;
using testing::Split;
using testing::TestSocket;
using Clock = std::chrono::steady_clock;

constexpr size_t kLargestPayload = 65507;
constexpr int kFramesPerMessage = 10;
constexpr auto kMessagePeriod = milliseconds(10);
// The stream numbers its frames from here on, as `velmorant stream` does: the first message
// keeps the sequence rule (a jump of 1 from the module's initial 0) and flushes nothing.
constexpr int32_t kFirstFrame = 1;
// What a refused or dropped datagram would have put on every axis.
constexpr double kPoison = -777.0;
// Garbage data messages number their frames in here, far below the stream's: a garbage frame is
// never taken for a stream frame, and the stream message after one always flushes it.
constexpr int32_t kGarbageSequenceLow = -(1 << 30);
constexpr int32_t kGarbageSequenceHigh = -(1 << 29);
// Whatever was given on the command line, a flood ends after this many datagrams or this long.
constexpr uint64_t kFloodDatagrams = 50000;
constexpr auto kFloodDuration = seconds(3);

// Columns of a recording row.
constexpr size_t kCycleColumn = 0;
constexpr size_t kTimeColumn = 1;
constexpr size_t kSequenceColumn = 2;
constexpr size_t kResetColumn = 4;
constexpr size_t kWakeTimeColumn = 13;
constexpr size_t kReceivedColumn = 14;
constexpr size_t kFirstAxisColumn = 25;
// Counters of the row: they only count up; the module's and then its stream diagnostics but the
// level framesBehind.
constexpr size_t kCounterColumns[] = {4, 5, 9, 10, 11, 12, 15, 16, 17, 18, 19, 20, 21};

// The target of `axis` in stream frame `frame`: distinct for every frame, exact in binary64.
double Target(int32_t frame, int axis) { return frame + 0.25 * axis; }

std::vector<uint8_t> Limits(client::ParameterTag tag = client::ParameterTag::kPar,
                            size_t axes = client::kMaxAxes) {
  std::vector<uint8_t> bytes;
  client::HostDataBlock block;
  std::memset(block.bytes, 0x5A, sizeof(block.bytes));
  client::EncodeParameterMessage(tag, std::vector<client::AxisRecord>(axes), block, block, bytes,
                                 nullptr);
  return bytes;
}

// kFramesPerMessage frames from `first` on, with the stream's targets or kPoison on every axis.
std::vector<uint8_t> Frames(int32_t first, bool poisoned = false) {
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

// Sends from `socket` to 127.0.0.1:`port`; whether the socket took the whole datagram.
bool SendBytes(const TestSocket& socket, uint16_t port, const uint8_t* data, size_t size) {
  sockaddr_in to = {};
  to.sin_family = AF_INET;
  to.sin_port = htons(port);
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return sendto(socket.fd, data, size, 0, reinterpret_cast<const sockaddr*>(&to), sizeof(to)) ==
         static_cast<ssize_t>(size);
}

bool SendBytes(const TestSocket& socket, uint16_t port, const std::vector<uint8_t>& bytes) {
  return SendBytes(socket, port, bytes.data(), bytes.size());
}

uint64_t Seed() {
  if (const char* given = std::getenv("VELMORANT_ABUSE_SEED"))
    return std::strtoull(given, nullptr, 0);
  std::random_device device;
  return (static_cast<uint64_t>(device()) << 32) | device();
}

// What the host application's garbage is made of.
enum class Garbage {
  kNoise,          // random bytes of random length, 0 to 65507; never a '!', so never a tag
  kNearMissTag,    // a stream-like data message whose tag is off by a byte, a case or a shift
  kCutShort,       // a real tag cut before its header is whole: data below 18 bytes, others 8
  kParameterJunk,  // parameter messages of every tag and length, NaN, infinities, huge values
  kDataJunk,       // data messages with garbage sequences, oversized frame counts, odd encodings,
                   // cut mid-frame or with bytes to spare, NaN, infinities, huge values
};
constexpr int kGarbageKinds = 5;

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
    FillPool(poison64, doubles, sizeof(doubles) / sizeof(doubles[0]));
    FillPool(poison32, floats, sizeof(floats) / sizeof(floats[0]));
    FillPool(poison16, integers, sizeof(integers) / sizeof(integers[0]));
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
        std::memcpy(out.data(), kTags[Below(sizeof(kTags) / sizeof(kTags[0]))], 8);
        const int32_t sequence = kFirstFrame + static_cast<int32_t>(Below(100000));
        std::memcpy(out.data() + 8, &sequence, 4);
        out.resize(8 + Below(out.size() - 7));
        break;
      }
      case Garbage::kCutShort: {
        static const char* const kTags[] = {"!CP_PAR#", "!CP_PA2#", "!CP_PA3#"};
        const size_t tag = Below(4);
        if (tag == 3) {
          out.assign(streamLike.begin(), streamLike.begin() + Below(18));
        } else {
          out.assign(kTags[tag], kTags[tag] + Below(8));
        }
        break;
      }
      case Garbage::kParameterJunk: {
        static const char* const kTags[] = {"!CP_PAR#", "!CP_PA2#", "!CP_PA3#"};
        // The lengths where the header blocks and the records begin and end, or any.
        static const size_t kEdges[] = {8, 39, 40, 71, 72, 143, 144, 215, 3671, 3672, 3673, 3744};
        const size_t size = Below(2) == 0 ? kEdges[Below(sizeof(kEdges) / sizeof(kEdges[0]))]
                                          : 8 + Below(kLargestPayload - 7);
        const char* tag = kTags[Below(3)];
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
  template <typename T>
  void FillPool(std::vector<uint8_t>& pool, const T* values, size_t count) {
    pool.resize(2 * (kLargestPayload + 1));
    for (size_t at = 0; at + sizeof(T) <= pool.size(); at += sizeof(T)) {
      // One value in four is random bits, the rest the hostile ones.
      T value;
      if (Below(4) == 0) {
        std::memcpy(&value, noise.data() + Below(noise.size() - sizeof(T)), sizeof(T));
      } else {
        value = values[Below(count)];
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

// What a flood sent.
struct FloodCounts {
  uint64_t sent = 0;
  uint64_t refusedBySocket = 0;
  uint64_t perKind[kGarbageKinds] = {};
  double seconds = 0;
};

// Sends garbage of `kinds` from 127.0.0.1 to `port` until kFloodDatagrams have gone or
// kFloodDuration has passed, or `stop` is set. `progress` follows the datagrams sent.
FloodCounts Flood(uint16_t port, uint64_t seed, const std::vector<Garbage>& kinds,
                  const std::atomic<bool>& stop, std::atomic<uint64_t>* progress) {
  FloodCounts counts;
  CGarbage garbage(seed);
  TestSocket socket;
  int bytes = 4 * 1024 * 1024;
  setsockopt(socket.fd, SOL_SOCKET, SO_SNDBUF, &bytes, sizeof(bytes));
  std::vector<uint8_t> datagram;
  datagram.reserve(kLargestPayload + 64);
  const Clock::time_point start = Clock::now();
  while (counts.sent < kFloodDatagrams && Clock::now() - start < kFloodDuration && !stop.load()) {
    const Garbage kind = kinds[garbage.Below(kinds.size())];
    garbage.Make(kind, datagram);
    if (SendBytes(socket, port, datagram.data(), datagram.size())) {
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
  for (int k = 0; k < kGarbageKinds; ++k) {
    if (counts.perKind[k] == 0) continue;
    line += std::string(k == 0 || line.back() == '(' ? "" : ", ") + Name(static_cast<Garbage>(k)) +
            " " + std::to_string(counts.perKind[k]);
  }
  return line + ")";
}

// The host application: the limits once, then kFramesPerMessage frames a message every
// kMessagePeriod on absolute deadlines, from kFirstFrame on, from a thread of its own.
class CStreamer {
 public:
  CStreamer(const char* address, uint16_t port) : socket(address), port(port) {}
  ~CStreamer() { Stop(); }
  CStreamer(const CStreamer&) = delete;
  CStreamer& operator=(const CStreamer&) = delete;

  void Start() {
    thread = std::thread([this] { Run(); });
  }
  void Stop() {
    stopping.store(true);
    if (thread.joinable()) thread.join();
  }
  // Waits until `count` data messages have gone; false after `timeout`.
  bool AwaitMessages(uint64_t count, Clock::duration timeout) const {
    const Clock::time_point end = Clock::now() + timeout;
    while (messages.load() < count) {
      if (Clock::now() > end) return false;
      std::this_thread::sleep_for(milliseconds(5));
    }
    return true;
  }

  // The first frame of the next message.
  int32_t NextFrame() const { return nextFrame.load(); }
  uint64_t Messages() const { return messages.load(); }
  uint64_t Failures() const { return failures.load(); }

 private:
  void Run() {
    if (!SendBytes(socket, port, Limits())) failures.fetch_add(1);
    Clock::time_point deadline = Clock::now();
    while (!stopping.load()) {
      const int32_t first = nextFrame.load();
      if (!SendBytes(socket, port, Frames(first))) failures.fetch_add(1);
      nextFrame.store(first + kFramesPerMessage);
      messages.fetch_add(1);
      deadline += kMessagePeriod;
      std::this_thread::sleep_until(deadline);
    }
  }

  TestSocket socket;
  const uint16_t port;
  std::thread thread;
  std::atomic<bool> stopping{false};
  std::atomic<int32_t> nextFrame{kFirstFrame};
  std::atomic<uint64_t> messages{0};
  std::atomic<uint64_t> failures{0};
};

// Counts the module's status datagrams on a thread of its own, and those that came while
// `window` was set: each one is a cycle that ran.
class CStatusCounter {
 public:
  explicit CStatusCounter(const std::atomic<bool>& window)
      : socket("127.0.0.1", 50), window(window) {
    thread = std::thread([this] {
      while (!stopping.load()) {
        if (socket.Receive().empty()) continue;
        if (this->window.load()) inWindow.fetch_add(1);
      }
    });
  }
  ~CStatusCounter() {
    stopping.store(true);
    thread.join();
  }
  CStatusCounter(const CStatusCounter&) = delete;
  CStatusCounter& operator=(const CStatusCounter&) = delete;

  uint16_t Port() const { return socket.port; }
  uint64_t InWindow() const { return inWindow.load(); }

 private:
  TestSocket socket;
  const std::atomic<bool>& window;
  std::atomic<bool> stopping{false};
  std::atomic<uint64_t> inWindow{0};
  std::thread thread;
};

// Waits for `count` status datagrams that left after this call began; false after a timeout.
// The second of them left a cycle whose poll came after every datagram sent before the call.
bool AwaitCycles(TestSocket& status, int count) {
  std::vector<uint8_t> buffer(64);
  while (recv(status.fd, buffer.data(), buffer.size(), MSG_DONTWAIT) >= 0) {
  }
  for (int i = 0; i < count; ++i) {
    if (status.Receive().empty()) return false;
  }
  return true;
}

// The counters of the summary `velmorant run` prints when it stops.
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
  const size_t datagrams = rest.find("  datagrams: ");
  if (datagrams != std::string::npos) {
    unsigned long long handed = 0;
    unsigned long long refused = 0;
    unsigned long long drops = 0;
    unsigned long long putOff = 0;
    unsigned long long tooLong = 0;
    if (std::sscanf(rest.c_str() + datagrams,
                    "  datagrams: %llu handed to the module, %llu refused by --allow-from, %llu "
                    "dropped by the kernel (receive buffer full), %llu handovers put off to the "
                    "next poll, %llu too long",
                    &handed, &refused, &drops, &putOff, &tooLong) == 5) {
      s.refused = refused;
      s.kernelDrops = drops;
      s.tooLong = tooLong;
    }
  }
  const size_t recording = rest.find("  recording: ");
  if (recording != std::string::npos) {
    unsigned long long written = 0;
    unsigned long long lost = 0;
    s.recorded = std::sscanf(rest.c_str() + recording, "  recording: %llu rows written, %llu lost",
                             &written, &lost) == 2;
    s.rowsWritten = written;
    s.rowsLost = lost;
  }
  return s;
}

// `velmorant run` in a process of its own, its stdout and stderr in a file; killed if the test
// leaves it running.
class CRunProcess {
 public:
  CRunProcess() = default;
  ~CRunProcess() {
    if (pid > 0) {
      kill(pid, SIGKILL);
      waitpid(pid, nullptr, 0);
    }
    if (!logPath.empty()) std::remove(logPath.c_str());
  }
  CRunProcess(const CRunProcess&) = delete;
  CRunProcess& operator=(const CRunProcess&) = delete;

  bool Start(const std::string& tool, const std::vector<std::string>& arguments) {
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

  // Whether the log shows `text` within `timeout`; false at once if the process ended.
  bool AwaitLog(const std::string& text, Clock::duration timeout) {
    const Clock::time_point end = Clock::now() + timeout;
    while (Clock::now() < end) {
      if (Log().find(text) != std::string::npos) return true;
      int status = 0;
      if (waitpid(pid, &status, WNOHANG) == pid) {
        pid = -1;
        return false;
      }
      std::this_thread::sleep_for(milliseconds(10));
    }
    return false;
  }

  std::string Log() const {
    std::ifstream file(logPath);
    std::stringstream text;
    text << file.rdbuf();
    return text.str();
  }

  void Signal(int number) const {
    if (pid > 0) kill(pid, number);
  }

  // The wait status once the process ended, or -1 after `timeout`, when it is killed.
  int AwaitExit(Clock::duration timeout) {
    const Clock::time_point end = Clock::now() + timeout;
    while (pid > 0 && Clock::now() < end) {
      int status = 0;
      if (waitpid(pid, &status, WNOHANG) == pid) {
        pid = -1;
        return status;
      }
      std::this_thread::sleep_for(milliseconds(10));
    }
    return -1;
  }

 private:
  pid_t pid = -1;
  std::string logPath;
};

// Whether `path` shows `count` whole rows applying `frame` within `timeout`. Rows reach the file
// a buffer at a time; a module that has run out of frames repeats its last one every cycle, so
// the rows of a stream's last frame keep coming until they do.
bool AwaitRecordedFrame(const std::string& path, int32_t frame, int count,
                        Clock::duration timeout) {
  const std::string wanted = std::to_string(frame);
  const Clock::time_point end = Clock::now() + timeout;
  while (Clock::now() < end) {
    std::ifstream file(path, std::ios::binary | std::ios::ate);
    const std::streamoff size = file.tellg();
    if (size > 0) {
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
      if (seen >= count) return true;
    }
    std::this_thread::sleep_for(milliseconds(20));
  }
  return false;
}

// A recording read back, every field a number.
struct Recording {
  std::vector<std::vector<double>> rows;
  /// Where framesApplied is, behind the axes.
  size_t framesAppliedColumn = 0;

  double Position(size_t row, size_t recordedAxis) const {
    return rows[row][kFirstAxisColumn + runtime::kColumnsPerRecordedAxis * recordedAxis];
  }
  double Velocity(size_t row, size_t recordedAxis) const {
    return rows[row][kFirstAxisColumn + runtime::kColumnsPerRecordedAxis * recordedAxis + 1];
  }
  double Acceleration(size_t row, size_t recordedAxis) const {
    return rows[row][kFirstAxisColumn + runtime::kColumnsPerRecordedAxis * recordedAxis + 2];
  }
};

// Reads `path` and checks its form: the header for `axes`, a whole last line, every row with as
// many fields as the header and every field a number, cycles ascending, counters never down.
void ReadRecording(const std::string& path, const std::vector<int>& axes, Recording& out) {
  std::ifstream file(path, std::ios::binary);
  std::stringstream content;
  content << file.rdbuf();
  const std::string text = content.str();
  ASSERT_FALSE(text.empty());
  ASSERT_EQ(text.back(), '\n') << "torn last line";
  std::istringstream lines(text);
  std::string line;
  std::getline(lines, line);
  const std::string header = runtime::CRecorder::Header(axes);
  ASSERT_EQ(line, header);
  ASSERT_EQ(Split(runtime::kRecordingColumns).size(), kFirstAxisColumn);
  ASSERT_EQ(Split(header)[kWakeTimeColumn], "wakeTime");
  ASSERT_EQ(Split(header)[kReceivedColumn], "datagramsReceived");
  const size_t columns = Split(header).size();
  // framesApplied and framesDroppedAtRestart, behind the axes.
  const size_t firstTrailing = columns - Split(runtime::kRecordingTrailingColumns).size();
  ASSERT_EQ(Split(header)[firstTrailing], "framesApplied");
  out.framesAppliedColumn = firstTrailing;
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
      for (size_t counter : kCounterColumns) {
        ASSERT_GE(values[counter], before[counter]) << "line " << number << ", column " << counter;
      }
      for (size_t counter = firstTrailing; counter < columns; ++counter) {
        ASSERT_GE(values[counter], before[counter]) << "line " << number << ", column " << counter;
      }
    }
    out.rows.push_back(std::move(values));
  }
}

bool IsStreamFrame(double sequence, int32_t lastFrame) {
  return sequence >= kFirstFrame && sequence <= lastFrame;
}

bool IsGarbageFrame(double sequence) {
  return sequence >= kGarbageSequenceLow && sequence < kGarbageSequenceHigh + 255;
}

std::string Loopback(uint16_t port) { return "127.0.0.1:" + std::to_string(port); }

// The real command on loopback; a file of the test's for its recording.
class AbuseTest : public testing::CommandTest {
 protected:
  void SetUp() override {
    testing::CommandTest::SetUp();
    if (IsSkipped()) return;
    port = FreePort();
    char name[] = "/tmp/velmorant-abuse-recording-XXXXXX";
    close(mkstemp(name));
    recording = name;
  }
  void TearDown() override {
    if (!recording.empty()) std::remove(recording.c_str());
  }

  // Starts `velmorant run` on `port`, passing targets through unshaped, recording `axes` and
  // sending its status to `statusPort` every millisecond.
  void StartModule(const std::vector<int>& axes, uint16_t statusPort,
                   const std::vector<std::string>& more = {}) {
    std::string axisList;
    for (int axis : axes) axisList += (axisList.empty() ? "" : ",") + std::to_string(axis);
    // clang-format off
    std::vector<std::string> arguments = {
        "--port", std::to_string(port),
        "--cycle-us", "1000",
        "--bypass",
        "--record", recording,
        "--record-axes", axisList,
        "--status-to", Loopback(statusPort),
        "--status-repeat-ms", "1",
        "--status-value", "7",
    };
    // clang-format on
    arguments.insert(arguments.end(), more.begin(), more.end());
    ASSERT_TRUE(module.Start(command, arguments));
    ASSERT_TRUE(module.AwaitLog("in OP", seconds(20))) << module.Log();
  }

  // Stops the module with `signal` and reads its summary; it must end on its own, with the code
  // of a stop by that signal.
  void StopModule(int signal, RunSummary& summary) {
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

  uint16_t port = 0;
  std::string recording;
  CRunProcess module;
};

// --- Flood --------------------------------------------------------------------------------------

struct FloodCase {
  const char* name;
  std::vector<Garbage> kinds;
  // Whether every kind is one the module must drop or that cannot reach the recorded outputs.
  // Noise, near-miss tags and tags cut short are dropped by the dispatch; parameter junk only
  // changes the limits and host data, which a pass-through run neither uses nor records. So an
  // inert flood must leave the stream exactly as sent. Data junk is taken in as data messages:
  // each one flushes the queue by the sequence rule and puts its own frames there, which the
  // cycle applies until the stream's next message flushes them again. That is the module working
  // as it should, so with it only what must hold regardless is checked.
  bool inert;
};

void PrintTo(const FloodCase& c, std::ostream* out) { *out << c.name; }

class AbuseFloodTest : public AbuseTest, public ::testing::WithParamInterface<FloodCase> {};

// What must hold whatever the garbage: the command runs on and ends well, its recording is whole
// and agrees with its summary, every stream frame that is applied carries the stream's targets,
// stream frames are never applied out of order, frames are applied and cycles run while the
// flood lasts, and once the flood is over the stream's last frame is reached and held with
// velocity and acceleration back at 0.
//
// What is not expected: that every stream frame arrives. The kernel drops datagrams when the
// module's receive buffer is full (net.core.rmem_max caps its 8 MiB request), stream messages
// among them, and the message after a lost one flushes the queue. Only when the kernel dropped
// nothing does an inert flood promise an exact stream: no reset, every frame applied in order
// but for those the buffer-level rule skipped.
TEST_P(AbuseFloodTest, StreamIsAppliedThroughTheFlood) {
  const FloodCase& c = GetParam();
  const uint64_t seed = Seed();
  SCOPED_TRACE("VELMORANT_ABUSE_SEED=" + std::to_string(seed));
  RecordProperty("seed", std::to_string(seed));
  const std::vector<int> axes = {0, 49};

  std::atomic<bool> flooding{false};
  CStatusCounter status(flooding);
  StartModule(axes, status.Port());
  CStreamer stream("127.0.0.1", port);
  stream.Start();
  ASSERT_TRUE(stream.AwaitMessages(20, seconds(10)));

  flooding.store(true);
  const int32_t floodFirst = stream.NextFrame();
  const std::atomic<bool> never{false};
  const FloodCounts flood = Flood(port, seed, c.kinds, never, nullptr);
  const int32_t floodLast = stream.NextFrame() - 1;
  flooding.store(false);
  const uint64_t statusInFlood = status.InWindow();

  // The tail: messages that find a quiet port again.
  ASSERT_TRUE(stream.AwaitMessages(stream.Messages() + 30, seconds(20)));
  stream.Stop();
  const int32_t lastFrame = stream.NextFrame() - 1;
  const uint64_t streamDatagrams = stream.Messages() + 1;
  EXPECT_EQ(stream.Failures(), 0u);
  ASSERT_TRUE(AwaitRecordedFrame(recording, lastFrame, 3, seconds(30)))
      << "frame " << lastFrame << " never applied\n"
      << module.Log();
  const std::optional<uint64_t> drops = KernelDrops(port);

  RunSummary summary;
  ASSERT_NO_FATAL_FAILURE(StopModule(SIGINT, summary));
  Recording r;
  ASSERT_NO_FATAL_FAILURE(ReadRecording(recording, axes, r));
  ASSERT_FALSE(r.rows.empty());

  EXPECT_EQ(r.rows.size(), summary.rowsWritten);
  EXPECT_EQ(summary.rowsWritten + summary.rowsLost, summary.cycles);
  EXPECT_EQ(summary.refused, 0u) << "nothing was from a stranger";
  EXPECT_EQ(summary.tooLong, 0u) << "nothing beyond 65536 bytes";
  // The stream's tail came after the flood, so its datagrams brought the kernel's final count.
  EXPECT_EQ(summary.received + summary.kernelDrops, flood.sent + streamDatagrams)
      << "every datagram is either handed over or dropped by the kernel";
  if (drops) {
    EXPECT_EQ(summary.kernelDrops, *drops) << "the kernel's own count of the socket";
  }
  if (summary.rowsLost == 0) {
    double handedInRows = 0;
    for (const std::vector<double>& row : r.rows) handedInRows += row[kReceivedColumn];
    EXPECT_EQ(handedInRows, static_cast<double>(summary.received)) << "a row for every cycle";
  }

  bool started = false;
  double lastStreamFrame = 0;
  std::vector<int32_t> applied;
  uint64_t garbageRows = 0;
  uint64_t floodFrames = 0;
  for (size_t i = 0; i < r.rows.size(); ++i) {
    const double sequence = r.rows[i][kSequenceColumn];
    SCOPED_TRACE("cycle " + std::to_string(static_cast<uint64_t>(r.rows[i][kCycleColumn])) +
                 ", sequence " + std::to_string(static_cast<int64_t>(sequence)));
    if (sequence == 0) {
      ASSERT_FALSE(started) << "no frame is numbered 0";
      continue;
    }
    started = true;
    if (IsStreamFrame(sequence, lastFrame)) {
      const int32_t frame = static_cast<int32_t>(sequence);
      ASSERT_EQ(r.Position(i, 0), Target(frame, axes[0]));
      ASSERT_EQ(r.Position(i, 1), Target(frame, axes[1]));
      ASSERT_GE(sequence, lastStreamFrame) << "a stream frame applied out of order";
      if (sequence != lastStreamFrame) {
        applied.push_back(frame);
        if (frame >= floodFirst && frame <= floodLast) ++floodFrames;
      }
      lastStreamFrame = sequence;
      continue;
    }
    ASSERT_TRUE(IsGarbageFrame(sequence)) << "a frame nobody sent";
    ASSERT_FALSE(c.inert) << "a garbage frame applied";
    ++garbageRows;
  }
  const size_t last = r.rows.size() - 1;
  EXPECT_EQ(r.rows[last][kSequenceColumn], lastFrame);
  for (size_t axis = 0; axis < axes.size(); ++axis) {
    EXPECT_EQ(r.Velocity(last, axis), 0.0) << "axis " << axes[axis];
    EXPECT_EQ(r.Acceleration(last, axis), 0.0) << "axis " << axes[axis];
  }
  EXPECT_GT(statusInFlood, 0u) << "no cycle ran during the flood";

  if (c.inert && drops) {
    // Inert garbage never reaches the queue: only a stream message the kernel dropped makes the
    // next one leap beyond its frames.
    EXPECT_LE(summary.resets, *drops);
  }
  const bool exact = c.inert && drops && *drops == 0 && summary.rowsLost == 0;
  if (exact) {
    EXPECT_EQ(summary.resets, 0u);
    EXPECT_EQ(r.rows[last][kResetColumn], 0.0);
    EXPECT_EQ(applied.size(), summary.frames);
    EXPECT_EQ(r.rows[last][r.framesAppliedColumn], static_cast<double>(summary.frames));
    uint64_t missing = 0;
    for (size_t i = 1; i < applied.size(); ++i) missing += applied[i] - applied[i - 1] - 1;
    missing += applied.front() - kFirstFrame;
    EXPECT_LE(missing, summary.skipped) << "frames missing that the buffer level did not skip";
    EXPECT_GE(floodFrames + summary.skipped, static_cast<uint64_t>(floodLast - floodFirst + 1))
        << "stream frames sent during the flood were not applied";
  } else if (c.inert) {
    std::printf("[ note     ] kernel drops %s, rows lost %" PRIu64
                ": the stream is not promised whole, only resets within the drops\n",
                drops ? std::to_string(*drops).c_str() : "unknown", summary.rowsLost);
  }

  std::printf("[ figures  ] %s flood, seed %" PRIu64 ": %s; stream %" PRIu64
              " datagrams, frames %d to %d during the flood"
              "\n[ figures  ] module: cycles %" PRIu64 " (status datagrams in the flood %" PRIu64
              "), received %" PRIu64 ", kernel drops %s, stream frames applied %zu (%" PRIu64
              " from the flood), rows on garbage frames %" PRIu64 ", resets %" PRIu64
              ", held %" PRIu64 ", skipped %" PRIu64 ", overruns %" PRIu64 "\n",
              c.name, seed, Describe(flood).c_str(), streamDatagrams, floodFirst, floodLast,
              summary.cycles, statusInFlood, summary.received,
              drops ? std::to_string(*drops).c_str() : "unknown", applied.size(), floodFrames,
              garbageRows, summary.resets, summary.held, summary.skipped, summary.overruns);
}

INSTANTIATE_TEST_SUITE_P(
    Garbage, AbuseFloodTest,
    ::testing::Values(FloodCase{"inert",
                                {Garbage::kNoise, Garbage::kNearMissTag, Garbage::kCutShort,
                                 Garbage::kParameterJunk},
                                true},
                      FloodCase{"mixed",
                                {Garbage::kNoise, Garbage::kNearMissTag, Garbage::kCutShort,
                                 Garbage::kParameterJunk, Garbage::kDataJunk},
                                false}),
    [](const ::testing::TestParamInfo<FloodCase>& info) { return std::string(info.param.name); });

// --- Allow-list ---------------------------------------------------------------------------------

// The allow-list matches the sender's address only, whatever its port: the host sends from two
// allowed addresses, the strangers from the module's own address and from one next to the
// allowed ones. Without a flood nothing is lost, so every figure is exact.
class AbuseAllowListTest : public AbuseTest {
 protected:
  void SetUp() override {
    AbuseTest::SetUp();
    if (IsSkipped()) return;
    ASSERT_NO_FATAL_FAILURE(
        StartModule(axes, status.port, {"--allow-from", "127.0.0.2", "--allow-from", "127.0.0.4"}));
    for (const char* address : {"127.0.0.1", "127.0.0.3"}) {
      strangers.push_back(std::make_unique<TestSocket>(address));
    }
  }

  // Every stranger sends `bytes`.
  void FromStrangers(const std::vector<uint8_t>& bytes) {
    for (const auto& stranger : strangers) {
      ASSERT_TRUE(SendBytes(*stranger, port, bytes));
      ++refusedSent;
    }
  }

  void FromHost(const TestSocket& socket, const std::vector<uint8_t>& bytes) {
    ASSERT_TRUE(SendBytes(socket, port, bytes));
    ++acceptedSent;
  }

  const std::vector<int> axes = {0, 49};
  TestSocket status{"127.0.0.1", 5000};
  TestSocket limitsHost{"127.0.0.2"};
  TestSocket framesHost{"127.0.0.4"};
  std::vector<std::unique_ptr<TestSocket>> strangers;
  uint64_t refusedSent = 0;
  uint64_t acceptedSent = 0;
};

// A stranger's frames, had they been taken, would show: the host's stream starts at frame 1, so
// the strangers' frames 1 to 20 sent before it would make its first message repeat a sequence
// and flush the queue, and their copies of the host's messages (same sequence, kPoison targets)
// would replace the host's frames or flush them.
TEST_F(AbuseAllowListTest, StrangersFramesAreRefusedAndCounted) {
  FromStrangers(Limits());
  FromStrangers(Frames(1, true));
  FromStrangers(Frames(11, true));
  FromHost(limitsHost, Limits());
  constexpr int kMessages = 10;
  for (int m = 0; m < kMessages; ++m) {
    const int32_t first = kFirstFrame + m * kFramesPerMessage;
    FromHost(framesHost, Frames(first));
    FromStrangers(Frames(first, true));
    std::this_thread::sleep_for(kMessagePeriod);
  }
  const int32_t lastFrame = kFirstFrame + kMessages * kFramesPerMessage - 1;
  ASSERT_TRUE(AwaitRecordedFrame(recording, lastFrame, 1, seconds(30))) << module.Log();

  RunSummary summary;
  ASSERT_NO_FATAL_FAILURE(StopModule(SIGINT, summary));
  EXPECT_EQ(summary.refused, refusedSent);
  EXPECT_EQ(summary.received, acceptedSent);
  // Ten messages are too few for the buffer-level rule to hold or skip.
  EXPECT_EQ(summary.frames, static_cast<uint64_t>(lastFrame));
  EXPECT_EQ(summary.resets, 0u);
  EXPECT_EQ(summary.held, 0u);
  EXPECT_EQ(summary.skipped, 0u);

  Recording r;
  ASSERT_NO_FATAL_FAILURE(ReadRecording(recording, axes, r));
  int32_t expected = 0;
  for (size_t i = 0; i < r.rows.size(); ++i) {
    const int32_t sequence = static_cast<int32_t>(r.rows[i][kSequenceColumn]);
    SCOPED_TRACE("cycle " + std::to_string(i) + ", sequence " + std::to_string(sequence));
    if (sequence != expected) {
      ASSERT_EQ(sequence, expected + 1) << "every frame, in order";
      expected = sequence;
    }
    const double target0 = sequence == 0 ? 0.0 : Target(sequence, axes[0]);
    const double target1 = sequence == 0 ? 0.0 : Target(sequence, axes[1]);
    ASSERT_EQ(r.Position(i, 0), target0);
    ASSERT_EQ(r.Position(i, 1), target1);
  }
  EXPECT_EQ(expected, lastFrame);
  std::printf("[ figures  ] allow-list, frames: %" PRIu64 " refused of %" PRIu64
              " from strangers, %" PRIu64 " received, %" PRIu64 " frames applied in %" PRIu64
              " cycles\n",
              summary.refused, refusedSent, summary.received, summary.frames, summary.cycles);
}

// A module applies no frame before its first parameter message: the host's frames wait in the
// queue, and the strangers' parameter messages of every tag, had one been taken, would set them
// going.
TEST_F(AbuseAllowListTest, StrangersLimitsDoNotStartTheModule) {
  FromHost(framesHost, Frames(kFirstFrame));
  FromHost(framesHost, Frames(kFirstFrame + kFramesPerMessage));
  FromStrangers(Limits(client::ParameterTag::kPar));
  FromStrangers(Limits(client::ParameterTag::kPa2));
  FromStrangers(Limits(client::ParameterTag::kPa3));
  FromStrangers(Limits(client::ParameterTag::kPar, 0));
  // Two cycles to take them in, then room for a first frame to be picked and applied.
  ASSERT_TRUE(AwaitCycles(status, 6));

  RunSummary summary;
  ASSERT_NO_FATAL_FAILURE(StopModule(SIGINT, summary));
  EXPECT_EQ(summary.refused, refusedSent);
  EXPECT_EQ(summary.received, acceptedSent);
  EXPECT_EQ(summary.frames, 0u);

  Recording r;
  ASSERT_NO_FATAL_FAILURE(ReadRecording(recording, axes, r));
  EXPECT_GE(r.rows.size(), 6u);
  for (size_t i = 0; i < r.rows.size(); ++i) {
    SCOPED_TRACE("cycle " + std::to_string(i));
    ASSERT_EQ(r.rows[i][kSequenceColumn], 0.0);
    for (size_t axis = 0; axis < axes.size(); ++axis) ASSERT_EQ(r.Position(i, axis), 0.0);
  }
  std::printf("[ figures  ] allow-list, limits: %" PRIu64 " refused of %" PRIu64
              " from strangers, %" PRIu64 " received, %" PRIu64 " cycles without a frame\n",
              summary.refused, refusedSent, summary.received, summary.cycles);
}

// --- SIGTERM mid-flood --------------------------------------------------------------------------

// SIGTERM while a stream and a flood of every kind of garbage go on: the command takes the
// module down, prints its summary and ends with 0, and its recording of all 50 axes is whole and
// accounts for every cycle (a row written or counted lost).
TEST_F(AbuseTest, TermInTheMiddleOfAFloodFinishesTheRecording) {
  const uint64_t seed = Seed();
  SCOPED_TRACE("VELMORANT_ABUSE_SEED=" + std::to_string(seed));
  RecordProperty("seed", std::to_string(seed));
  std::vector<int> axes;
  for (int axis = 0; axis < static_cast<int>(client::kMaxAxes); ++axis) axes.push_back(axis);

  const std::atomic<bool> window{false};
  CStatusCounter status(window);
  ASSERT_NO_FATAL_FAILURE(StartModule(axes, status.Port()));
  CStreamer stream("127.0.0.1", port);
  stream.Start();
  ASSERT_TRUE(stream.AwaitMessages(10, seconds(10)));

  std::atomic<bool> stopFlood{false};
  std::atomic<uint64_t> floodSent{0};
  FloodCounts flood;
  std::thread flooder([&] {
    flood = Flood(port, seed,
                  {Garbage::kNoise, Garbage::kNearMissTag, Garbage::kCutShort,
                   Garbage::kParameterJunk, Garbage::kDataJunk},
                  stopFlood, &floodSent);
  });
  // Well into the flood, and far from its end.
  const Clock::time_point end = Clock::now() + seconds(10);
  while (floodSent.load() < kFloodDatagrams / 10 && Clock::now() < end) {
    std::this_thread::sleep_for(milliseconds(1));
  }
  const uint64_t sentAtSignal = floodSent.load();

  RunSummary summary;
  StopModule(SIGTERM, summary);
  stopFlood.store(true);
  flooder.join();
  stream.Stop();
  if (HasFatalFailure()) return;
  EXPECT_LT(sentAtSignal, flood.sent) << "the flood was over before the signal";

  Recording r;
  ASSERT_NO_FATAL_FAILURE(ReadRecording(recording, axes, r));
  EXPECT_EQ(r.rows.size(), summary.rowsWritten);
  EXPECT_EQ(summary.rowsWritten + summary.rowsLost, summary.cycles);
  EXPECT_GT(summary.cycles, 0u);
  if (summary.rowsLost == 0) {
    for (size_t i = 0; i < r.rows.size(); ++i) {
      ASSERT_EQ(r.rows[i][kCycleColumn], static_cast<double>(i)) << "a row a cycle, from 0";
    }
  }
  std::printf("[ figures  ] seed %" PRIu64 ", SIGTERM after %" PRIu64
              " flood datagrams; flood %s\n"
              "[ figures  ] module: cycles %" PRIu64 ", rows %" PRIu64 " written, %" PRIu64
              " lost, received %" PRIu64 ", frames %" PRIu64 ", resets %" PRIu64 "\n",
              seed, sentAtSignal, Describe(flood).c_str(), summary.cycles, summary.rowsWritten,
              summary.rowsLost, summary.received, summary.frames, summary.resets);
}

}  // namespace
}  // namespace velmorant
