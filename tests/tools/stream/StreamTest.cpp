/*
 * Tests the sender of position frames at three depths: its parts called directly, tools::Stream
 * run in this process, and the command line with its exit code and printed text. In the middle
 * group the frames go either to a plain loopback socket, whose datagrams are unpacked by Decode
 * and compared frame by frame, or to a running CRuntimeHost, whose counters and recording tell
 * what was applied. Stream returns only when it has finished sending, so a receiving socket is
 * opened before the call and read after it. Inputs come from temporary files, and ports from
 * FreePort or from the test's own sockets. Most expected counts follow from the default of 1000
 * frames a second, ten to a message, thus a message every 10 ms.
 */
#include <arpa/inet.h>
#include <netinet/in.h>
#include <pthread.h>
#include <sched.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "runtime/run/RuntimeHost.h"
#include "tests/runtime/LoopbackHarness.h"
#include "tests/tools/CommandHarness.h"
#include "tools/common/CsvReader.h"
#include "tools/stream/SendLateness.h"
#include "tools/stream/StreamCommand.h"
#include "tools/stream/StreamFrames.h"
#include "tools/stream/StreamListener.h"

namespace velmorant {
namespace {

using testing::FreePort;
using testing::ReadLines;
using testing::Split;
using testing::TestSocket;

using tools::StreamArguments;

std::string Loopback(uint16_t port) { return "127.0.0.1:" + std::to_string(port); }

// A file of the test's, gone after it.
class TempFile {
 public:
  explicit TempFile(const std::string& content) {
    char name[] = "/tmp/velmorant-stream-XXXXXX.csv";
    // mkstemps replaces the X's in place, so name has to be a writable array, and the 4 is the
    // length of ".csv", which it leaves alone. It also creates and opens the file; the descriptor
    // is closed at once because only the path is needed from here on.
    close(mkstemps(name, 4));
    path = name;
    // The temporary stream is destroyed at the end of this statement, which flushes and closes it:
    // the content is on disk before the constructor returns and another reader can open the path.
    std::ofstream(path) << content;
  }
  ~TempFile() { std::remove(path.c_str()); }

  std::string path;
};

// Reads a T in the host's own byte order, so it gives the little-endian value on a little-endian
// host. The caller sees to it that at + sizeof(T) lies within the bytes; nothing is checked here.
template <typename T>
T Little(const std::vector<uint8_t>& bytes, size_t at) {
  T value;
  // Copied rather than read through a cast pointer, since the fields can sit at offsets not
  // aligned for T, such as a double at byte 22.
  std::memcpy(&value, bytes.data() + at, sizeof(T));
  return value;
}

// A data message as the module reads it.
struct DataMessage {
  int32_t sequence = 0;
  uint8_t limitSet = 0;
  uint8_t encoding = 0;
  std::vector<std::vector<double>> frames;
};

// Unpacks the counts from the header first, then walks the frames by offset. The length is not
// compared with those counts, so a message shorter than it claims would be read past its end;
// callers pass datagrams whose first eight bytes are "!CP_DAT#".
DataMessage Decode(const std::vector<uint8_t>& bytes) {
  DataMessage m;
  m.sequence = Little<int32_t>(bytes, 8);
  m.limitSet = bytes[14];
  const size_t frames = bytes[15];
  const size_t values = bytes[16];
  m.encoding = bytes[17];
  // Bytes per value: 8 for encoding 0, 4 for 1, and 2 for whatever else. A code above 2 would
  // still give the announced number of frames, but empty ones, as none of the three reads below
  // matches it.
  const size_t width = m.encoding == 0 ? 8 : m.encoding == 1 ? 4 : 2;
  for (size_t i = 0; i < frames; ++i) {
    std::vector<double> frame;
    for (size_t j = 0; j < values; ++j) {
      // The first value is at byte 22, and from one frame to the next there are four bytes besides
      // the values. With two doubles a frame takes 4 + 2 * 8 = 20 bytes, so the second frame's
      // values are at 42 and 50.
      const size_t at = 22 + i * (4 + values * width) + j * width;
      if (m.encoding == 0) frame.push_back(Little<double>(bytes, at));
      if (m.encoding == 1) frame.push_back(Little<float>(bytes, at));
      if (m.encoding == 2) frame.push_back(Little<int16_t>(bytes, at));
    }
    m.frames.push_back(frame);
  }
  return m;
}

// Row r of the trajectories below: distinct in every cell, exact in every encoding.
std::string Trajectory(int rows, int columns) {
  std::string text = "time";
  for (int c = 1; c < columns; ++c) text += ",axis" + std::to_string(c);
  text += "\n";
  for (int r = 0; r < rows; ++r) {
    for (int c = 0; c < columns; ++c) {
      // Row 0 reads 100,101 and row 2 reads 300,301. The first column is streamed as a value like
      // the others in spite of its heading. Cells stay distinct below 100 columns, and they fit an
      // int16 up to row 326, which starts with 32700.
      text += (c == 0 ? "" : ",") + std::to_string(100 * (r + 1) + c);
    }
    text += "\n";
  }
  return text;
}

TEST(CsvReaderTest, HeaderByteOrderMarkBlankLinesAndSpacesAreRead) {
  TempFile file("\xEF\xBB\xBFtime, x\n\n 1, +2\n3 ,-4.5e1\r\n\n");
  tools::CsvTable table;
  std::string error;
  ASSERT_TRUE(tools::ReadCsv(file.path, 0, 0, 0, table, error)) << error;
  EXPECT_EQ(table.columns, 2u);
  EXPECT_EQ(table.lines, (std::vector<size_t>{3, 4}));
  // The values of the rows follow one another in one flat vector, row by row, with columns giving
  // the width: row 1, column 1 is at 1 * 2 + 1 = 3, here -45.
  EXPECT_EQ(table.values, (std::vector<double>{1, 2, 3, -45}));
}

// Length alone decides: one byte is a status whatever its value, while two bytes or more, and also
// none, are a message. The backslash is escaped like the unprintable bytes, so an \x in the
// printed line cannot be mistaken for text the sender wrote.
TEST(StreamListenerTest, StatusIsOneByteAndEverythingElseAMessage) {
  const struct {
    std::vector<uint8_t> bytes;
    const char* line;
  } cases[] = {
      {{7}, "status 7"},
      {{255}, "status 255"},
      {{'r', 'e', 'a', 'd', 'y'}, "message ready"},
      {{'o', 'k'}, "message ok"},
      {{'a', '\n', '\\', 0}, "message a\\x0A\\x5C\\x00"},
      {{}, "message "},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(tools::CStreamListener::Describe(c.bytes.data(), c.bytes.size()), c.line);
  }
}

TEST(StreamListenerTest, LinesStartWithTheTimeOfDayAndTheSender) {
  const char* zone = std::getenv("TZ");
  // A copy, because the setenv below may invalidate the text getenv points to. The pointer itself
  // is later used only to tell a TZ that was unset from one that was empty, as the two are put
  // back differently.
  const std::string saved = zone != nullptr ? zone : "";
  setenv("TZ", "UTC", 1);
  // The expected times hold in UTC only. tzset makes the C library take up the changed TZ, and is
  // called again after the old value is back, so that later tests in the process see the zone they
  // started with.
  tzset();
  const uint8_t status[] = {7};
  const struct {
    int64_t realtimeNs;
    net::Endpoint from;
    const char* line;
  } cases[] = {
      {1'700'000'000'123'456'789,
       {net::CIpAddress::FromIpv4(MakeIpv4Address(127, 0, 0, 1)), 48898},
       "22:13:20.123456 127.0.0.1:48898 status 7"},
      {1'700'006'399'000'000'999,
       {net::CIpAddress::FromIpv4(MakeIpv4Address(10, 1, 2, 3)), 1},
       "23:59:59.000000 10.1.2.3:1 status 7"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(tools::CStreamListener::FormatLine(c.realtimeNs, c.from, status, 1), c.line);
  }
  if (zone != nullptr) {
    setenv("TZ", saved.c_str(), 1);
  } else {
    unsetenv("TZ");
  }
  tzset();
}

TEST(StreamFramesTest, WavesStayWithinTheAmplitudeAndDifferBetweenAxes) {
  tools::WaveShape shape;
  // Each of the three shapes gets a period of 0.5 s from its own setting: the sine from 2 Hz, the
  // step from stepPeriod, the ramp from its slope. One loop and one check of the period then serve
  // for all of them.
  shape.amplitude = 50;
  shape.frequency = 2;
  shape.stepPeriod = 0.5;
  shape.slope = 400;  // a period of 4 * 50 / 400 = 0.5 s
  for (tools::Wave wave : {tools::Wave::kSine, tools::Wave::kStep, tools::Wave::kRamp}) {
    SCOPED_TRACE(static_cast<int>(wave));
    shape.wave = wave;
    const tools::CFrameSource source = tools::CFrameSource::FromWave(shape, 4, 1000, true);
    double lowest = 0;
    double highest = 0;
    bool axesDiffer = false;
    std::vector<double> frame;
    std::vector<double> firstPeriodStart;
    // 1000 frames at 1000 a second are one second, two whole periods, so both extremes must turn
    // up at least once on some axis.
    for (uint64_t n = 0; n < 1000; ++n) {
      source.Fill(n, frame);
      ASSERT_EQ(frame.size(), 4u);
      if (n == 0) firstPeriodStart = frame;
      for (double v : frame) {
        EXPECT_EQ(v, std::round(v)) << "whole numbers asked for";
        lowest = std::min(lowest, v);
        highest = std::max(highest, v);
      }
      axesDiffer = axesDiffer || frame[0] != frame[1];
    }
    EXPECT_EQ(lowest, -50);
    EXPECT_EQ(highest, 50);
    EXPECT_TRUE(axesDiffer);
    // Frame 500 is 0.5 s in, one period after frame 0. Fill takes the frame's number, so it can be
    // asked for any frame again, in any order.
    source.Fill(500, frame);
    EXPECT_EQ(frame, firstPeriodStart) << "periodic, 0.5 s";
  }
}

// What the stream sends, looked at on a socket of the test standing in for the module.
TEST(StreamSequenceTest, MessagesCoverConsecutiveSequencesWithoutBreakingTheRule) {
  // A duration of 0 sends the trajectory once, so expectedFrames equals rows. Otherwise the
  // duration sets the count: 0.002 s at 10000 frames a second are 20, reached by going round 7
  // rows again when looping, or by stopping early in 50 rows.
  const struct {
    int rows;
    int framesPerMessage;
    int overlap;
    double durationSeconds;
    bool loop;
    const char* encoding;
    int limitSet;
    int expectedFrames;
  } cases[] = {
      {30, 10, 1, 0, false, "f64", 0, 30},
      {25, 10, 1, 0, false, "f32", 1, 25},  // the last message carries frames again
      {4, 10, 1, 0, false, "i16", 0, 4},    // one message, shorter than asked
      {7, 3, 1, 0.002, true, "f64", 0, 20},
      {50, 10, 1, 0.002, false, "f64", 0, 20},
      {30, 10, 2, 0, false, "f64", 0, 30},
      {27, 10, 5, 0, false, "f32", 0, 27},  // the tail ends a part of a step on
      {23, 20, 4, 0, false, "f64", 0, 23},  // tail messages shorter than asked, a step or more
      {4, 10, 2, 0, false, "i16", 0, 4},    // one message, shorter than a step
      {7, 10, 2, 0, false, "f64", 0, 7},    // the second message starts less than a step on
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.rows) + " rows, " + std::to_string(c.framesPerMessage) +
                 " per message, overlap " + std::to_string(c.overlap) + ", " + c.encoding);
    TempFile file(Trajectory(c.rows, 2));
    TestSocket module("127.0.0.1", 200);
    StreamArguments a;
    a.to = Loopback(module.port);
    a.trajectory = file.path;
    a.framesPerMessage = c.framesPerMessage;
    a.overlap = c.overlap;
    a.durationSeconds = c.durationSeconds;
    a.loop = c.loop;
    a.encoding = c.encoding;
    a.limitSet = c.limitSet;
    // Ten times the default rate keeps the cases short: 30 frames take about 3 ms.
    a.rate = 10000;
    a.startSequence = 1000;
    ASSERT_EQ(tools::Stream(a), 0);

    // The limits come ahead of the first data message. They are a header of 72 bytes and 50
    // records of 72, sent in full although the trajectory has only two columns.
    const std::vector<uint8_t> limits = module.Receive();
    ASSERT_EQ(limits.size(), 72u + 50u * 72u);
    EXPECT_EQ(std::string(limits.begin(), limits.begin() + 8), "!CP_PAR#");
    std::vector<bool> seen(static_cast<size_t>(c.expectedFrames), false);
    int32_t previous = 0;
    int messages = 0;
    for (std::vector<uint8_t> bytes = module.Receive(); !bytes.empty(); bytes = module.Receive()) {
      ASSERT_EQ(std::string(bytes.begin(), bytes.begin() + 8), "!CP_DAT#");
      const DataMessage m = Decode(bytes);
      SCOPED_TRACE("message at " + std::to_string(m.sequence));
      EXPECT_EQ(m.limitSet, c.limitSet);
      ASSERT_FALSE(m.frames.empty());
      if (messages++ == 0) {
        EXPECT_EQ(m.sequence, 1000);
      } else {
        // The rule: a message starts after the one before it, and no further on than the number of
        // frames it carries itself. With 25 rows, ten per message, a third message at 1020 would
        // carry 5 frames after a jump of 10 and break it. With 7 rows and overlap 2, the second
        // must start at 1003 at the latest: four frames left, a jump of three.
        EXPECT_GT(m.sequence, previous);
        EXPECT_LE(m.sequence - previous, static_cast<int32_t>(m.frames.size()))
            << "the module would flush its queue";
      }
      previous = m.sequence;
      for (size_t i = 0; i < m.frames.size(); ++i) {
        const int frame = m.sequence - 1000 + static_cast<int>(i);
        ASSERT_LT(frame, c.expectedFrames);
        // Marks rather than counts, as tail messages may bring a frame more than once. What
        // matters is that no mark is missing at the end.
        seen[static_cast<size_t>(frame)] = true;
        // The remainder matters when looping: with 7 rows, frame 7 is row 0 again and has to carry
        // 100 and 101.
        const int row = frame % c.rows;
        EXPECT_EQ(m.frames[i], (std::vector<double>{100.0 * (row + 1), 100.0 * (row + 1) + 1}));
      }
    }
    EXPECT_EQ(std::count(seen.begin(), seen.end(), false), 0) << "a frame never sent";
    const int step = c.framesPerMessage / c.overlap;
    // Frames over step, rounded up: 25 frames in steps of 10 make 3 messages, and 23 frames in
    // steps of 20 / 4 = 5 make 5. The tail may move a message's start, but adds no message.
    EXPECT_EQ(messages, (c.expectedFrames + step - 1) / step);
  }
}

// Standing in for the module: the data messages a stream sends, as they arrive.
std::vector<DataMessage> ReceiveDataMessages(TestSocket& module) {
  // Collects until Receive comes back empty, passing over datagrams that open with another tag,
  // such as the limits. It is called after Stream has returned, so what was sent is already
  // waiting in the socket.
  std::vector<DataMessage> messages;
  for (std::vector<uint8_t> bytes = module.Receive(); !bytes.empty(); bytes = module.Receive()) {
    if (std::string(bytes.begin(), bytes.begin() + 8) == "!CP_DAT#") {
      messages.push_back(Decode(bytes));
    }
  }
  return messages;
}

// With an overlap of N every frame travels in N messages, all but the first few (no message
// comes before the first), and the messages start F/N frames apart.
TEST(StreamOverlapTest, EveryFrameArrivesInNMessagesStartingAStepApart) {
  const struct {
    int framesPerMessage;
    int overlap;
  } cases[] = {{10, 1}, {10, 2}, {20, 2}, {20, 4}, {10, 10}, {15, 3}};
  // A multiple of every step, so that the last message ends on a step too.
  constexpr int kFrames = 600;
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.framesPerMessage) + " per message, overlap " +
                 std::to_string(c.overlap));
    TestSocket module("127.0.0.1", 200);
    StreamArguments a;
    a.to = Loopback(module.port);
    a.axes = 3;
    a.framesPerMessage = c.framesPerMessage;
    a.overlap = c.overlap;
    a.rate = 20000;
    // 600 frames at 20000 a second take 0.03 s.
    a.durationSeconds = kFrames / a.rate;
    a.startSequence = 500;
    ASSERT_EQ(tools::Stream(a), 0);

    const std::vector<DataMessage> messages = ReceiveDataMessages(module);
    const int step = c.framesPerMessage / c.overlap;
    ASSERT_EQ(messages.size(), static_cast<size_t>(kFrames / step));
    std::vector<int> copies(kFrames, 0);
    std::vector<std::vector<double>> values(kFrames);
    for (size_t m = 0; m < messages.size(); ++m) {
      SCOPED_TRACE("message " + std::to_string(m));
      const DataMessage& message = messages[m];
      EXPECT_EQ(message.sequence, 500 + static_cast<int>(m) * step) << "a step apart";
      // Near the end fewer than F frames are left. With 20 per message and overlap 4 the step is
      // 5, so the last of the 120 messages starts at frame 595 and carries 5.
      const size_t expected =
          std::min<size_t>(c.framesPerMessage, kFrames - static_cast<size_t>(m) * step);
      ASSERT_EQ(message.frames.size(), expected) << "F frames, fewer only at the end";
      for (size_t i = 0; i < message.frames.size(); ++i) {
        const size_t frame = static_cast<size_t>(message.sequence - 500) + i;
        ASSERT_LT(frame, static_cast<size_t>(kFrames));
        ++copies[frame];
        // The wave's values are not worked out here. The first copy of a frame becomes the
        // reference, and the later ones have to equal it: a frame must not depend on the message
        // that carries it.
        if (values[frame].empty()) values[frame] = message.frames[i];
        EXPECT_EQ(message.frames[i], values[frame]) << "every copy of frame " << frame;
      }
    }
    for (int frame = 0; frame < kFrames; ++frame) {
      const int before = frame / step + 1;  // messages that start at or before it
      // With 20 per message and overlap 4, frame 3 is in one message, frame 7 in 7 / 5 + 1 = 2,
      // and from frame 15 on each is in 4. The end needs no exception because the messages keep
      // starting a step apart up to the last.
      ASSERT_EQ(copies[frame], std::min(before, c.overlap)) << "frame " << frame;
    }
  }
}

TEST(StreamLimitsTest, LimitsCarryTheOptionsAndComeAgainWhenAskedTo) {
  TempFile file(
      "v1,a1,g1,v0,a0,g0,min,max,start\n1,2,3,4,5,6,-7,8,9\n10,20,30,40,50,60,-70,80,90\n");
  // The first case sets the limits by options and gets the same record for 50 axes: the velocity
  // of 5 in both the v1 and v0 places, the gain of 0.5 in both g1 and g0. The second takes them
  // from the file, one record for each of its two rows, with the header line left out.
  const struct {
    bool fromFile;
    const char* tag;
    int repeatMs;
    size_t records;
    std::vector<double> lastRecord;
    int expectedLimits;
  } cases[] = {
      {false, "pa3", 20, 50, {5, 0, 0.5, 5, 0, 0.5, -1e9, 1e9, 0}, 5},
      {true, "par", 0, 2, {10, 20, 30, 40, 50, 60, -70, 80, 90}, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.tag);
    TestSocket module("127.0.0.1", 200);
    StreamArguments a;
    a.to = Loopback(module.port);
    if (c.fromFile) {
      a.limits = file.path;
    } else {
      a.maxVelocity = 5;
      a.gain = 0.5;
      a.hostData = "0102";
      a.hostData2 = "ff";
    }
    a.tag = c.tag;
    a.repeatLimitsMs = c.repeatMs;
    // With a repeat of 20 ms the limits go out at 0, 20, 40, 60 and 80 ms, which makes the
    // expected 5; with a repeat of 0 they are sent once.
    a.durationSeconds = 0.1;  // ten messages, 10 ms apart
    ASSERT_EQ(tools::Stream(a), 0);

    int limits = 0;
    int data = 0;
    for (std::vector<uint8_t> bytes = module.Receive(); !bytes.empty(); bytes = module.Receive()) {
      if (std::string(bytes.begin(), bytes.begin() + 8) == "!CP_DAT#") {
        ++data;
        continue;
      }
      ++limits;
      ASSERT_EQ(bytes.size(), 72 + 72 * c.records);
      EXPECT_EQ(std::string(bytes.begin(), bytes.begin() + 8),
                c.fromFile ? "!CP_PAR#" : "!CP_PA3#");
      if (!c.fromFile) {
        // The hex text becomes bytes from offset 8 on, with zeros after the two given. The second
        // field starts 32 bytes later, at 40, which is why its single byte ff is looked for there.
        EXPECT_EQ(bytes[8], 0x01);
        EXPECT_EQ(bytes[9], 0x02);
        EXPECT_EQ(bytes[10], 0x00);
        EXPECT_EQ(bytes[40], 0xFF);
      }
      // The last 72 bytes are nine doubles, the record of the last axis. Looking at the end rather
      // than the start also shows that the records before it have the right size.
      std::vector<double> record;
      for (size_t i = 0; i < 9; ++i)
        record.push_back(Little<double>(bytes, bytes.size() - 72 + 8 * i));
      EXPECT_EQ(record, c.lastRecord);
    }
    EXPECT_EQ(data, 10);
    EXPECT_EQ(limits, c.expectedLimits) << "once at the start, then every 20 ms";
  }
}

// The threshold itself is still on time: with a period of 10 ms, a send 2,500,000 ns late does not
// count and one a nanosecond later does. A send ahead of its time, given as a negative lateness,
// does not count either.
TEST(SendLatenessTest, LateMeansLaterThanAQuarterOfThePeriod) {
  const struct {
    int64_t lateNs;
    bool late;
  } cases[] = {
      {-5000, false}, {0, false}, {2'500'000, false}, {2'500'001, true}, {40'000'000, true},
  };
  tools::CSendLateness lateness(10'000'000.0);
  EXPECT_EQ(lateness.ThresholdNs(), 2'500'000);
  uint64_t late = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.lateNs);
    lateness.Record(c.lateNs);
    late += c.late ? 1 : 0;
    // Late() is a running total, so it is compared after each record with the sum so far, not with
    // the single case.
    EXPECT_EQ(lateness.Late(), late);
  }
  EXPECT_EQ(lateness.MaxNs(), 40'000'000);
  EXPECT_EQ(tools::CSendLateness(10'000'000.0).MaxNs(), 0) << "nothing sent, nothing late";
}

// The calling thread under SCHED_FIFO at `priority` for the object's lifetime, where the system
// grants it; a refusal leaves the thread as it was.
class FifoPriority {
 public:
  explicit FifoPriority(int priority) {
    // Read before the change, since this is what the destructor puts back. Both ends act on
    // pthread_self(), so the object has to be destroyed on the thread that made it.
    pthread_getschedparam(pthread_self(), &policy, &param);
    sched_param fifo{};
    fifo.sched_priority = priority;
    // pthread_setschedparam returns the error itself, 0 for success. Only a change that took place
    // is undone later.
    raised = pthread_setschedparam(pthread_self(), SCHED_FIFO, &fifo) == 0;
  }
  ~FifoPriority() {
    if (raised) pthread_setschedparam(pthread_self(), policy, &param);
  }
  // A copy would restore the old priority a second time, at the end of its own life and perhaps
  // too early for the other object.
  FifoPriority(const FifoPriority&) = delete;
  FifoPriority& operator=(const FifoPriority&) = delete;

 private:
  int policy = SCHED_OTHER;
  sched_param param{};
  bool raised = false;
};

// The stream runs on its caller's thread: what --cpu and --rt-priority change of it, it gives
// back.
TEST(StreamPlacementTest, TheCallersThreadGetsItsCpusAndSchedulerBack) {
  cpu_set_t before;
  ASSERT_EQ(pthread_getaffinity_np(pthread_self(), sizeof before, &before), 0);
  int policyBefore = 0;
  sched_param paramBefore{};
  ASSERT_EQ(pthread_getschedparam(pthread_self(), &policyBefore, &paramBefore), 0);
  // Not CPU 9, which is kept for measurements.
  int cpu = 0;
  while (cpu < CPU_SETSIZE && (!CPU_ISSET(cpu, &before) || cpu == 9)) ++cpu;
  // The loop above stops at the lowest CPU this thread may already use, so the pinning does not
  // ask for one the system withholds. If 9 were the only one allowed, it would run to CPU_SETSIZE
  // and the test end here.
  ASSERT_LT(cpu, CPU_SETSIZE);

  TestSocket module("127.0.0.1", 200);
  StreamArguments a;
  a.to = Loopback(module.port);
  a.durationSeconds = 0.02;
  a.cpu = cpu;
  a.rtPriority = 1;
  ASSERT_EQ(tools::Stream(a), 0);
  EXPECT_FALSE(module.Receive().empty()) << "it streamed";

  cpu_set_t after;
  ASSERT_EQ(pthread_getaffinity_np(pthread_self(), sizeof after, &after), 0);
  EXPECT_TRUE(CPU_EQUAL(&before, &after));
  // Starts at a value that is no policy, so the comparison below cannot succeed on a variable left
  // unset.
  int policyAfter = -1;
  sched_param paramAfter{};
  ASSERT_EQ(pthread_getschedparam(pthread_self(), &policyAfter, &paramAfter), 0);
  EXPECT_EQ(policyAfter, policyBefore);
  EXPECT_EQ(paramAfter.sched_priority, paramBefore.sched_priority);
}

// A module in real time on loopback, streamed to by the command in this process.
class StreamEndToEndTest : public ::testing::Test {
 protected:
  void SetUp() override {
    options.module.port = FreePort();
    options.inputs.bypassShaping = true;
    // One millisecond a cycle matches the stream's default of 1000 frames a second: the module
    // uses up one frame per cycle as fast as they arrive.
    options.task.cycleTimeNs = 1000000;
    // Cycles the module's task misses grow its queue and end in skips that say nothing about
    // the stream's pacing; a refused priority only warns.
    options.task.rtPriority = 50;
  }

  // Streams `arguments` to the module, or to `via` on the way to it.
  runtime::RuntimeCounters StreamToHost(StreamArguments& arguments, uint16_t via = 0) {
    // The host lives for one call: it is started before the first frame is sent, and its counters
    // are read while it still runs. The arguments are changed, as their destination is overwritten
    // here. With `via` the frames go to that port, and whoever listens there has to pass them on
    // to options.module.port.
    runtime::CRuntimeHost host(options);
    std::string error;
    std::vector<std::string> warnings;
    // The warnings are collected but not checked, so that a system refusing the real-time priority
    // does not fail the tests.
    EXPECT_TRUE(host.Start(&error, &warnings)) << error;
    arguments.to = Loopback(via != 0 ? via : options.module.port);
    {
      // A message the scheduler holds back past its frames' cycles leaves the module's queue a
      // frame longer for each cycle that found none, as a missed cycle does; below the task.
      FifoPriority sender(options.task.rtPriority - 10);
      EXPECT_EQ(tools::Stream(arguments), 0);
    }
    // The last message's frames take ten more cycles.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    const runtime::RuntimeCounters counters = host.ReadCounters();
    host.Stop();
    return counters;
  }

  // A test changes these before it calls StreamToHost, which builds the host from them; a later
  // change has no effect on that run.
  runtime::RuntimeOptions options;
};

TEST_F(StreamEndToEndTest, DefaultWaveStaysInTheBufferBand) {
  StreamArguments arguments;
  arguments.durationSeconds = 2;
  const runtime::RuntimeCounters counters = StreamToHost(arguments);
  EXPECT_EQ(counters.held, 0u);
  // Each period the module's task missed leaves a frame more in its queue, which the
  // buffer-level rule then skips; those skips say nothing about the stream's pacing.
  EXPECT_LE(counters.skipped, counters.latency.overruns)
      << "the module's task missed " << counters.latency.overruns << " cycles, and "
      << counters.starvation << " found no new frame";
  EXPECT_EQ(counters.queueResets, 0u);
  // Two seconds make 2000 frames, which is also the upper bound, as a frame is not to be applied
  // twice. The lower one leaves room for frames skipped after missed cycles.
  EXPECT_GE(counters.framesApplied, 1900u);
  EXPECT_LE(counters.framesApplied, 2000u);
}

// Between the stream and the module: passes every datagram on but every third data message,
// which it loses as a bad link would.
class CLossyLink {
 public:
  // Members are initialised in the order they are declared, and thread is the last of them, so the
  // sockets and atomics exist before Run touches them. Moving it up would start Run on members not
  // yet built.
  explicit CLossyLink(uint16_t to) : to(to), in("127.0.0.1", 50), thread([this] { Run(); }) {}
  ~CLossyLink() {
    // The flag goes first, then the join: Run looks at the flag between two receives, so the wait
    // lasts until the current Receive returns. The sockets are destroyed only after the thread has
    // ended.
    stopping.store(true);
    thread.join();
  }
  CLossyLink(const CLossyLink&) = delete;
  CLossyLink& operator=(const CLossyLink&) = delete;

  uint16_t Port() const { return in.port; }
  uint64_t Lost() const { return lost.load(); }

 private:
  void Run() {
    uint64_t data = 0;
    while (!stopping.load()) {
      const std::vector<uint8_t> bytes = in.Receive();
      // An empty result lands here too, and leads back to the check of the flag. The test of the
      // length also keeps the string below from reading past a short datagram.
      if (bytes.size() < 8) continue;
      // The count moves on for data messages only, because && skips its right side for others; the
      // limits therefore get through without shifting the pattern. Lost are the second, fifth,
      // eighth and so on, so the first always arrives and no two in a row are lost.
      if (std::string(bytes.begin(), bytes.begin() + 8) == "!CP_DAT#" && data++ % 3 == 1) {
        lost.fetch_add(1);
        continue;
      }
      out.SendTo(to, bytes);
    }
  }

  const uint16_t to;
  TestSocket in;
  TestSocket out;
  std::atomic<bool> stopping{false};
  std::atomic<uint64_t> lost{0};
  std::thread thread;
};

// Without overlap each lost message is a gap that restarts the stream; with an overlap of 2 the
// next message brings the lost frames and the stream goes on.
// Every third message lost: without overlap each loss costs its frames, and nothing restarts;
// with each frame in two messages nothing is lost at all.
TEST_F(StreamEndToEndTest, OverlapRidesOutALossyLink) {
  // Both cases start a message every 10 frames, so one second gives 100 messages either way, of
  // which the link drops 33. Only the number of frames in each differs.
  const struct {
    int framesPerMessage;
    int overlap;
  } cases[] = {{10, 1}, {20, 2}};
  for (const auto& c : cases) {
    SCOPED_TRACE("overlap " + std::to_string(c.overlap));
    CLossyLink link(options.module.port);
    StreamArguments arguments;
    arguments.framesPerMessage = c.framesPerMessage;
    arguments.overlap = c.overlap;
    arguments.durationSeconds = 1;
    const runtime::RuntimeCounters counters = StreamToHost(arguments, link.Port());
    EXPECT_GE(link.Lost(), 30u);
    EXPECT_EQ(counters.queueResets, 0u);
    EXPECT_EQ(counters.stream.restarts, 0u);
    if (c.overlap == 1) {
      // The last message lost, if it was, leaves no gap the cycle reaches.
      EXPECT_GE(counters.stream.framesLost, 10 * (link.Lost() - 1));
      EXPECT_LE(counters.stream.framesLost, 10 * link.Lost());
      EXPECT_EQ(counters.stream.messagesLost * 10, counters.stream.framesLost);
    } else {
      // A dropped message starting at frame 10 holds frames 10 to 29: the one before brings 10 to
      // 19 and the one after 20 to 29. This works because the link does not drop two neighbours.
      EXPECT_EQ(counters.stream.framesLost, 0u);
      EXPECT_GE(counters.framesApplied, 900u) << counters.starvation << " cycles starved";
    }
  }
}

TEST_F(StreamEndToEndTest, TrajectoryIsAppliedFrameByFrameInOrder) {
  char path[] = "/tmp/velmorant-stream-recording-XXXXXX";
  close(mkstemp(path));
  // Set before StreamToHost builds the host. Axes 0 and 2 appear in the recording as columns p0
  // and p2, which leaves out the axis between them and so would show a column taken from the wrong
  // place.
  options.recordPath = path;
  options.recordAxes = {0, 2};
  // Not a multiple of the frames per message: the tail must not flush the queue.
  constexpr int kFrames = 305;
  TempFile file(Trajectory(kFrames, 3));
  StreamArguments arguments;
  arguments.trajectory = file.path;
  const runtime::RuntimeCounters counters = StreamToHost(arguments);
  EXPECT_EQ(counters.queueResets, 0u);
  EXPECT_EQ(counters.held, 0u);
  EXPECT_EQ(counters.skipped, 0u);
  EXPECT_EQ(counters.framesApplied, static_cast<uint64_t>(kFrames));

  const testing::CsvFile table = testing::ReadCsvFile(path);
  std::remove(path);
  std::vector<int> applied;
  double handed = 0;
  for (size_t i = 0; i < table.rows.size(); ++i) {
    ASSERT_EQ(table.rows[i].size(), table.names.size());
    EXPECT_GE(table.Number(i, "wakeTime"), table.Number(i, "time")) << "woke before its deadline";
    // Added up before the rows without a new frame are passed over below, since such a cycle may
    // have received datagrams too.
    handed += table.Number(i, "datagramsReceived");
    const int sequence = std::stoi(table.Field(i, "currentSequence"));
    // A cycle that has no frame yet shows sequence 0, and one that keeps its frame shows the same
    // number again. What is left is the order in which frames took effect, each once.
    if (sequence == 0 || (!applied.empty() && applied.back() == sequence)) continue;
    applied.push_back(sequence);
    // Sequences start at 1 by default, so sequence s carries row s - 1, whose first cell is 100 *
    // s. Sequence 3 must show 300 on p0 and 302 on p2.
    EXPECT_EQ(table.Number(i, "p0"), 100.0 * sequence) << "p0 of frame " << sequence;
    EXPECT_EQ(table.Number(i, "p2"), 100.0 * sequence + 2) << "p2 of frame " << sequence;
  }
  std::vector<int> expected(kFrames);
  for (int i = 0; i < kFrames; ++i) expected[i] = i + 1;
  EXPECT_EQ(applied, expected);
  // The sum matches the counter only if the recording is complete; a lost row would take its
  // datagrams with it.
  if (counters.lostRows == 0) {
    EXPECT_EQ(handed, static_cast<double>(counters.datagramsReceived)) << "a row for every poll";
  }
}

// The command as a user runs it.
class StreamCommandTest : public testing::CommandTest {};

TEST_F(StreamCommandTest, FileErrorsNameTheFileLineAndColumn) {
  const struct {
    const char* content;
    const char* option;
    const char* extra;
    const char* message;
  } cases[] = {
      {"a,b,c\n1,2,3\n4,abc,6\n", "--trajectory", "", ":3:2: not a number: 'abc'"},
      {"1,2\nx,3\n", "--trajectory", "", ":2:1: not a number: 'x'"},
      {"1,2\n3,\n", "--trajectory", "", ":2:2: not a number: ''"},
      {"1,2,3\n\n4,5\n", "--trajectory", "", ":3:3: expected 3 columns, found 2"},
      {"1,2,3\n", "--trajectory", "--axes 2", ":1:3: expected 2 columns, found 3"},
      {"x,y\n1,2\n3,32768\n", "--trajectory", "--encoding i16",
       ":3:2: 32768 is out of the int16 range"},
      {"-32769\n", "--trajectory", "--encoding i16", ":1:1: -32769 is out of the int16 range"},
      {"0,0.5\n", "--trajectory", "--encoding i16", ":1:2: 0.5 is not a whole number for int16"},
      {"1e39\n", "--trajectory", "--encoding f32", ":1:1: 1e+39 is beyond the float32 range"},
      {"", "--trajectory", "", ":1:1: no rows of numbers"},
      {"1,2,3,4,5,6,7\n", "--limits", "", ":1:8: expected 9 columns, found 7"},
      {"v1,a1,g1,v0,a0,g0,min,max,start\n0,0,1,0,0,1,-1,1,zero\n", "--limits", "",
       ":2:9: not a number: 'zero'"},
  };
  const std::string to = " --to " + Loopback(FreePort()) + " ";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.content);
    TempFile file(c.content);
    std::string output;
    EXPECT_EQ(
        Execute(std::string("stream") + to + c.option + " " + file.path + " " + c.extra, &output),
        2);
    // Compared whole, so a second line of output, or the usage text, would fail as well.
    EXPECT_EQ(output, "velmorant stream: " + file.path + c.message + "\n");
  }

  std::string output;
  EXPECT_EQ(Execute("stream" + to + "--trajectory /nonexistent/traj.csv", &output), 2);
  EXPECT_EQ(output,
            "velmorant stream: /nonexistent/traj.csv: cannot open: No such file or "
            "directory\n");

  std::string rows;
  for (int i = 0; i < 51; ++i) rows += "0,0,1,0,0,1,-1,1,0\n";
  TempFile limits(rows);
  EXPECT_EQ(Execute("stream" + to + "--limits " + limits.path, &output), 2);
  EXPECT_EQ(output, "velmorant stream: " + limits.path + ":51:1: more than 50 rows\n");
}

TEST_F(StreamCommandTest, BadOptionsEndWithExitCodeTwo) {
  const std::string to = "stream --to " + Loopback(FreePort()) + " ";
  // Among the less obvious ones: 200 frames of 50 doubles are 80,000 bytes of values alone, while
  // UDP over IPv4 carries at most 65,507; overlap 3 does not divide the default of 10 frames;
  // --host-data is refused with the default tag; and 66 hex digits are 33 bytes, one more than the
  // 32 between the two host fields.
  const std::string cases[] = {
      "stream",
      "stream --to nowhere",
      "stream --to 127.0.0.1:70000",
      to + "--bogus",
      to + "--encoding f16",
      to + "--generator square",
      to + "--frames-per-message 0",
      to + "--frames-per-message 256",
      to + "--frames-per-message 200",  // 50 values of 8 bytes: beyond a datagram
      to + "--overlap 3",
      to + "--overlap 0",
      to + "--rt-priority 100",
      to + "--cpu x",
      to + "--axes 51",
      to + "--rate 0",
      to + "--limit-set 2",
      to + "--tag pa4",
      to + "--host-data 0102",
      to + "--tag pa2 --host-data 0g",
      to + "--tag pa2 --host-data " + std::string(66, '0'),
      to + "--amplitude 40000 --encoding i16",
      to + "--limits x.csv --gain 2",
      to + "--trajectory x.csv --generator step",
      to + "--listen nowhere",
  };
  for (const std::string& arguments : cases) {
    SCOPED_TRACE(arguments);
    std::string output;
    // Only the code and the presence of some text are checked here; the wording has tests of its
    // own.
    EXPECT_EQ(Execute(arguments, &output), 2) << output;
    EXPECT_FALSE(output.empty());
  }
}

TEST_F(StreamCommandTest, OverlapThatDoesNotDivideTheMessageIsRefusedInOneLine) {
  // Two rules in turn: below 1 the value is refused by itself, and from 1 on it has to divide the
  // frames per message. 11 fails the second, because 10 is no multiple of it.
  const struct {
    const char* arguments;
    const char* line;
  } cases[] = {
      {"--overlap 0", "--overlap must be 1 or more"},
      {"--overlap -2", "--overlap must be 1 or more"},
      {"--overlap 3", "--overlap 3: --frames-per-message 10 is not a multiple of it"},
      {"--overlap 11", "--overlap 11: --frames-per-message 10 is not a multiple of it"},
      {"--frames-per-message 20 --overlap 8",
       "--overlap 8: --frames-per-message 20 is not a multiple of it"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.arguments);
    std::string output;
    EXPECT_EQ(Execute("stream --to " + Loopback(FreePort()) + " " + c.arguments, &output), 2);
    EXPECT_EQ(output, std::string("velmorant stream: ") + c.line + "\n");
  }
}

TEST_F(StreamCommandTest, OverlapIsExplainedInTheHelpAndTheSummary) {
  std::string output;
  EXPECT_EQ(Execute("stream --help", &output), 0);
  EXPECT_NE(output.find("the remedy for a lossy link: each frame travels in N messages"),
            std::string::npos)
      << output;
  EXPECT_EQ(
      Execute("stream --to " + Loopback(FreePort()) + " --overlap 2 --duration 0.05", &output), 0);
  // 0.05 s are 50 frames, and an overlap of 2 halves the step to 5, hence 10 messages. The frames
  // are counted once each, not once per copy.
  EXPECT_NE(output.find("velmorant stream: 10 messages, 50 frames (each in 2 messages) in "),
            std::string::npos)
      << output;
}

// Beyond 20 frames a message the module keeps frames back; the stream says so and goes on.
TEST_F(StreamCommandTest, MoreThanTwentyFramesAMessageWarnInOneLine) {
  // 20 is the last value without a warning and 21 the first with one. The reserve named in the
  // text is worked out from the option: 21 - 15 = 6 and 60 - 15 = 45.
  const struct {
    int framesPerMessage;
    const char* warning;
  } cases[] = {
      {1, nullptr},
      {20, nullptr},
      {21,
       "velmorant stream: warning: --frames-per-message 21 is outside 1 to 20: the module's "
       "buffer rule keeps a reserve of up to F - 15 frames (here 6) for messages of more than 20 "
       "frames\n"},
      {60,
       "velmorant stream: warning: --frames-per-message 60 is outside 1 to 20: the module's "
       "buffer rule keeps a reserve of up to F - 15 frames (here 45) for messages of more than 20 "
       "frames\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.framesPerMessage);
    std::string output;
    EXPECT_EQ(Execute("stream --to " + Loopback(FreePort()) +
                          " --axes 2 --rate 10000 --duration 0.01 --frames-per-message " +
                          std::to_string(c.framesPerMessage),
                      &output),
              0);
    if (c.warning == nullptr) {
      EXPECT_EQ(output.find("warning"), std::string::npos) << output;
    } else {
      // rfind with position 0 can match at the start only, so the warning has to come before the
      // rest of the output.
      EXPECT_EQ(output.rfind(c.warning, 0), 0u) << output;
    }
    EXPECT_NE(output.find("velmorant stream: "), std::string::npos) << "it streamed on";
  }
}

// A stream stopped for 200 ms sends the messages it missed at once, all of them late.
TEST_F(StreamCommandTest, SummaryCountsTheLateSends) {
  testing::BackgroundCommand stream(command + " stream --duration 1 --to " + Loopback(FreePort()));
  // Time for the process to start and settle into its pace, so that the stop falls in the middle
  // of the one second it streams.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  stream.Signal(SIGSTOP);
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  stream.Signal(SIGCONT);
  // Finish comes before the output is judged: the summary line is printed at the end of the
  // stream. A process left stopped would not get there, hence the SIGCONT first.
  ASSERT_EQ(stream.Finish(), 0) << stream.Output();
  const std::string output = stream.Output();
  double latest = 0;
  unsigned long long late = 0;
  const size_t at = output.find("sent up to ");
  ASSERT_NE(at, std::string::npos) << output;
  // sscanf gives the number of values it converted, so 2 means that both the lateness and the
  // count were found.
  ASSERT_EQ(std::sscanf(output.c_str() + at,
                        "sent up to %lf us late, %llu late by more than 2500.0 us (a quarter of "
                        "the message period)",
                        &latest, &late),
            2)
      << output;
  // 20 messages fell due while it was stopped, the last few less than 2.5 ms before it went on.
  EXPECT_GE(late, 17u) << output;
  EXPECT_LE(late, 100u) << output;
  // In microseconds: the first send missed had to wait for most of the 200 ms, and 150 ms allows
  // for where in its period the stop came.
  EXPECT_GE(latest, 150000) << output;
}

// --rt-priority and --cpu are the same options in run and stream, refused and warned alike.
TEST_F(StreamCommandTest, RealTimeOptionsAreRunsOwn) {
  const std::string stream = "stream --duration 0.05 --to " + Loopback(FreePort());
  const std::string run = "run --duration 0.05 --port " + std::to_string(FreePort());
  // The name is needed besides the line because it opens the warning, "velmorant run" or
  // "velmorant stream".
  for (const auto& [name, line] : {std::pair{"run", run}, std::pair{"stream", stream}}) {
    SCOPED_TRACE(name);
    std::string output;
    // A CPU the machine does not have is a warning, and the command still runs and ends with 0. A
    // priority outside 0 to 99 is refused while reading the options and ends with 2.
    EXPECT_EQ(Execute(line + " --cpu 100000", &output), 0) << output;
    EXPECT_NE(output.find(std::string("velmorant ") + name +
                          ": warning: CPU 100000 affinity refused (Invalid argument): running "
                          "on any CPU\n"),
              std::string::npos)
        << output;
    EXPECT_EQ(Execute(line + " --rt-priority 100", &output), 2);
    EXPECT_NE(output.find("--rt-priority: Value 100 not in range 0 to 99"), std::string::npos)
        << output;
    EXPECT_EQ(Execute(line + " --help", &output), 0);
    EXPECT_NE(output.find("--rt-priority"), std::string::npos);
    EXPECT_NE(output.find("--cpu"), std::string::npos);
  }
}

TEST_F(StreamCommandTest, ListenPrintsTheModulesStatus) {
  const uint16_t listenPort = FreePort();
  runtime::RuntimeOptions options;
  options.module.port = FreePort();
  options.module.statusAddress = MakeIpv4Address(127, 0, 0, 1);
  options.module.statusPort = listenPort;
  // The host is started before the command, so a status may go out before anything listens.
  // Repeated every 50 ms, it comes again several times in the half second of the stream.
  options.module.statusRepeatMs = 50;
  options.inputs.statusValue = 7;
  runtime::CRuntimeHost host(options);
  std::string error;
  ASSERT_TRUE(host.Start(&error, nullptr)) << error;
  std::string output;
  EXPECT_EQ(Execute("stream --to " + Loopback(options.module.port) + " --duration 0.5 --listen " +
                        std::to_string(listenPort),
                    &output),
            0);
  host.Stop();
  // Each from the module's own port.
  EXPECT_NE(output.find(" 127.0.0.1:" + std::to_string(options.module.port) + " status 7\n"),
            std::string::npos)
      << output;
  EXPECT_NE(output.find("velmorant stream: 50 messages, 500 frames"), std::string::npos) << output;
}

TEST_F(StreamCommandTest, AddressErrorsAreOneLineNamingTheOption) {
  const std::string to = "--to " + Loopback(FreePort());
  const struct {
    std::string arguments;
    const char* line;
  } cases[] = {
      {"--to ::1:6002",
       "--to: '::1:6002': an IPv6 address takes brackets before a port, as in [::1]:6002"},
      {"--to [::1]", "--to: expected HOST:PORT, got '[::1]'"},
      {"--to [::1:6002", "--to: '[::1:6002': no ']' after the IPv6 address"},
      {"--to [127.0.0.1]:6002", "--to: [127.0.0.1]: brackets hold an IPv6 address"},
      {"--to localhost:0", "--to: 'localhost:0': the port must be 1 to 65535"},
      {"--to bad_host:6002", "--to: 'bad_host' is not an address or a host name"},
      {to + " --listen 6002x", "--listen: expected HOST:PORT, got '6002x'"},
      {to + " --listen 70000", "--listen: '127.0.0.1:70000': the port must be 1 to 65535"},
      {to + " --listen ::1:6002",
       "--listen: '::1:6002': an IPv6 address takes brackets before a port, as in [::1]:6002"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.arguments);
    std::string output;
    EXPECT_EQ(Execute("stream " + c.arguments, &output), 2);
    EXPECT_EQ(output, std::string("velmorant stream: ") + c.line + "\n");
  }
}

TEST_F(StreamCommandTest, StreamsToAndListensOnIpv6) {
  TestSocket module("::1", 2000);
  TestSocket status("::1");
  const uint16_t listenPort = FreePort();
  std::string output;
  // On a thread of its own because Execute returns only when the stream has ended. Ten sends take
  // about 500 ms against a stream of 600 ms; those sent before the command listens may be lost,
  // and one that arrives is enough.
  std::thread replies([&] {
    // Bounded: a status every 50 ms while the stream runs.
    for (int i = 0; i < 10; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      status.SendTo(listenPort, {7});
    }
  });
  EXPECT_EQ(Execute("stream --duration 0.6 --to [::1]:" + std::to_string(module.port) +
                        " --listen [::1]:" + std::to_string(listenPort),
                    &output),
            0);
  // Joined before the first ASSERT below: a failed one returns from the test, and destroying a
  // thread that can still be joined ends the whole process.
  replies.join();
  EXPECT_NE(output.find("status 7\n"), std::string::npos) << output;
  // The socket was open before the command ran, so its first datagram is still waiting, and it is
  // the limits, as over IPv4.
  const std::vector<uint8_t> first = module.Receive();
  ASSERT_GE(first.size(), 8u);
  EXPECT_EQ(std::string(first.begin(), first.begin() + 8), "!CP_PAR#");
}

// A terminal shows the stream's progress while it runs, for a wave as for a file.
TEST_F(StreamCommandTest, ProgressShowsOnATerminal) {
  // A trial run, as script may be absent or unable to open a terminal, for instance in a
  // container. The test is then skipped, since that says nothing about the command.
  if (std::system("script -qec true /dev/null >/dev/null 2>&1") != 0) {
    GTEST_SKIP() << "no script(1) or no terminal for it to open";
  }
  TempFile log("");
  const std::string to = " --to " + Loopback(FreePort());
  TempFile trajectory(Trajectory(300, 2));
  // The total after the slash is known in advance either way: 0.5 s at 1000 frames a second, or
  // the 300 rows of the file.
  const struct {
    std::string arguments;
    const char* shows;
  } cases[] = {
      {"--duration 0.5", "/500 frames"},
      {"--trajectory " + trajectory.path, "/300 frames"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.arguments);
    // script(1) gives the command a terminal of its own and copies what it shows into the log.
    const std::string line = "script -qec '" + command + " stream" + to + " " + c.arguments + "' " +
                             log.path + " >/dev/null 2>&1";
    // With -e script ends with the exit code of the command it ran, so 0 here speaks for the
    // stream and not only for script.
    EXPECT_EQ(std::system(line.c_str()), 0);
    std::stringstream shown;
    // Read again for each case: script starts its log afresh on every run, so the text of the
    // first case cannot satisfy the second.
    shown << std::ifstream(log.path).rdbuf();
    EXPECT_NE(shown.str().find("] "), std::string::npos) << shown.str();
    EXPECT_NE(shown.str().find(c.shows), std::string::npos) << shown.str();
  }
}

}  // namespace
}  // namespace velmorant
