/*
 * Checks telemetry at three levels: the encoded bytes, the sender with fake callbacks, and whole
 * runs watched over a loopback UDP socket. The run tests collect datagrams in arrival order and
 * compare each one that reports a cycle with that cycle's row in the recording. The recording is
 * therefore read only after the run has ended. The final datagram, sent at the stop, is then held
 * against the counters or the printed summary.
 */
#include "runtime/run/TelemetrySender.h"

#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "client/VelmorantClient.h"
#include "runtime/run/RuntimeHost.h"
#include "tests/client/TelemetryVector.h"
#include "tests/runtime/LoopbackHarness.h"
#include "tests/tools/CommandHarness.h"

namespace velmorant {
namespace {

using namespace std::chrono_literals;
using testing::CsvFile;
using testing::FreePort;
using testing::TestSocket;

TEST(TelemetryEncodingTest, TheVectorsFieldsGiveItsBytes) {
  client::Telemetry fields = testing::TelemetryVectorFields(testing::kTelemetryLayout2Vector);
  // The encoder writes layout 2 whatever the fields say.
  fields.layoutVersion = 9;
  fields.length = 3;
  uint8_t datagram[client::kTelemetryLayout2Size];
  // Filled with a non-zero pattern first, so a byte the encoder leaves unwritten shows up as a
  // difference instead of passing as zero.
  std::fill(std::begin(datagram), std::end(datagram), 0xAA);
  runtime::EncodeTelemetry(fields, datagram);
  EXPECT_EQ(std::vector<uint8_t>(std::begin(datagram), std::end(datagram)),
            testing::TelemetryVectorBytes(testing::kTelemetryLayout2Vector));
}

// What a sender handed its socket, with when.
struct Sent {
  std::chrono::steady_clock::time_point at;
  client::Telemetry telemetry;
};

class TelemetrySenderTest : public ::testing::Test {
 protected:
  // A sender whose figures count the reads, and whose socket keeps every datagram, decoded.
  runtime::CTelemetrySender MakeSender(uint32_t intervalMs, bool refuse = false) {
    // Both callbacks hold the fixture's address and share its members. The read callback leaves
    // telemetrySequence alone, so the numbers the tests see are the sender's own.
    return runtime::CTelemetrySender(
        intervalMs,
        [this] {
          client::Telemetry t;
          // Counts before storing, so the first read gives cycles 1 and datagram k should carry k
          // + 1.
          t.cycles = ++reads;
          return t;
        },
        [this, refuse](const uint8_t* data, uint32_t length) {
          Sent s{std::chrono::steady_clock::now(), {}};
          EXPECT_TRUE(client::DecodeTelemetryDatagram(data, length, s.telemetry));
          std::lock_guard<std::mutex> lock(mutex);
          // Recorded before the answer is given, so with refuse set the list still holds each
          // attempt, not just the accepted ones.
          sent.push_back(s);
          return !refuse;
        });
  }

  size_t SentSoFar() {
    std::lock_guard<std::mutex> lock(mutex);
    return sent.size();
  }

  // Polls until at least count datagrams were handed over. After 10 s it gives up with false, so a
  // sender that never sends fails the test instead of hanging it.
  bool AwaitSent(size_t count) {
    const auto giveUp = std::chrono::steady_clock::now() + 10s;
    while (SentSoFar() < count) {
      if (std::chrono::steady_clock::now() > giveUp) return false;
      std::this_thread::sleep_for(1ms);
    }
    return true;
  }

  // Touched by the callbacks while the test body runs, hence the atomic and the mutex. As fixture
  // members they outlive the senders, which are locals of the tests.
  std::atomic<uint64_t> reads{0};
  std::mutex mutex;
  std::vector<Sent> sent;
};

TEST_F(TelemetrySenderTest, SendsEachIntervalFromOneIntervalOnAndOnceMoreAtStop) {
  runtime::CTelemetrySender sender = MakeSender(20);
  // Taken before Start, so the lower bounds below hold however long starting takes.
  const auto started = std::chrono::steady_clock::now();
  ASSERT_TRUE(sender.Start());
  ASSERT_TRUE(AwaitSent(4));
  const size_t beforeStop = SentSoFar();
  sender.Stop();

  // From here on the list is read without the mutex, which relies on Stop leaving no callback
  // running.
  ASSERT_EQ(sent.size(), beforeStop + 1) << "one more at the stop";
  EXPECT_EQ(sender.Sent(), sent.size());
  EXPECT_EQ(sender.Refused(), 0u);
  for (size_t k = 0; k < sent.size(); ++k) {
    SCOPED_TRACE(k);
    EXPECT_EQ(sent[k].telemetry.telemetrySequence, k);
    EXPECT_EQ(sent[k].telemetry.cycles, k + 1) << "read fresh for each datagram";
    // Absolute deadlines: datagram k never before (k + 1) intervals, however late the one before.
    if (k + 1 < sent.size()) {
      // For k = 2 the bound is 60 ms after the start. The last datagram is exempt because Stop
      // sends it without waiting for a deadline.
      EXPECT_GE(sent[k].at - started, (k + 1) * 20ms);
    }
  }
}

TEST_F(TelemetrySenderTest, StopDoesNotWaitForTheInterval) {
  // A 60 s interval against a 10 s limit: a Stop that sat out the interval would fail clearly,
  // while a slow machine still passes.
  runtime::CTelemetrySender sender = MakeSender(60000);
  ASSERT_TRUE(sender.Start());
  std::this_thread::sleep_for(20ms);
  const auto stopping = std::chrono::steady_clock::now();
  sender.Stop();
  EXPECT_LT(std::chrono::steady_clock::now() - stopping, 10s);
  ASSERT_EQ(sent.size(), 1u) << "only the last one";
  // No interval has ended, so the stop's datagram is the first one and takes number 0.
  EXPECT_EQ(sent[0].telemetry.telemetrySequence, 0u);
  sender.Stop();
  EXPECT_EQ(sent.size(), 1u) << "a second stop sends nothing";
}

TEST_F(TelemetrySenderTest, RefusedDatagramsAreCountedAndUseTheirNumber) {
  runtime::CTelemetrySender sender = MakeSender(10, /*refuse=*/true);
  ASSERT_TRUE(sender.Start());
  ASSERT_TRUE(AwaitSent(2));
  sender.Stop();
  EXPECT_EQ(sender.Sent(), 0u);
  // Each attempt was refused, so the refusals equal the recorded attempts. With n attempts the
  // last number is n - 1, which shows that a refusal uses up its number.
  EXPECT_EQ(sender.Refused(), sent.size());
  // A host sees the refused ones as a gap in the numbers.
  EXPECT_EQ(sent.back().telemetry.telemetrySequence, sent.size() - 1);
}

// As a host application builds them: limits that change no axis, and frames of one value.
std::vector<uint8_t> Limits() {
  std::vector<uint8_t> bytes;
  EXPECT_TRUE(
      client::EncodeParameterMessage(client::ParameterTag::kPar, {}, {}, {}, bytes, nullptr));
  return bytes;
}

std::vector<uint8_t> Frames(int32_t sequence, int frames) {
  std::vector<std::vector<double>> values;
  // Each frame's value is its own sequence number: Frames(11, 10) carries 11 to 20.
  for (int i = 0; i < frames; ++i) values.push_back({static_cast<double>(sequence + i)});
  std::vector<uint8_t> bytes;
  EXPECT_TRUE(
      client::EncodeDataMessage(sequence, 0, client::Encoding::kBinary64, values, bytes, nullptr));
  return bytes;
}

// Datagrams that came to `socket` until one satisfies `last` or none comes within its timeout;
// each decoded, with the port it came from.
std::vector<client::Telemetry> ReceiveTelemetry(
    TestSocket& socket, uint16_t modulePort,
    const std::function<bool(const client::Telemetry&)>& last) {
  std::vector<client::Telemetry> received;
  for (;;) {
    uint16_t from = 0;
    const std::vector<uint8_t> bytes = socket.Receive(&from);
    // An empty result stands for the timeout, so a caller may get an empty list, or one whose last
    // entry does not satisfy the predicate. Callers check for both.
    if (bytes.empty()) return received;
    client::Telemetry t;
    EXPECT_TRUE(client::DecodeTelemetryDatagram(bytes.data(), bytes.size(), t));
    EXPECT_EQ(bytes.size(), client::kTelemetryLayout2Size);
    EXPECT_EQ(from, modulePort) << "from the module's own port";
    received.push_back(t);
    // The matching datagram is already stored, so it is the list's back. Later ones stay in the
    // socket for the next call.
    if (last(t)) return received;
  }
}

// Once nothing sends any more: what came already, without waiting for more.
void StopWaiting(TestSocket& socket) {
  // 1 ms, not zero: a zero SO_RCVTIMEO would mean to wait forever. Datagrams already queued are
  // still returned at once.
  timeval timeout = {0, 1000};
  setsockopt(socket.fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof(timeout));
}

// Never satisfied, so reading goes on until the socket times out.
const auto kAll = [](const client::Telemetry&) { return false; };

// A datagram against the recording's row of its cycle: every figure from that one cycle.
void ExpectFiguresOfItsCycle(const client::Telemetry& t, const CsvFile& recording) {
  SCOPED_TRACE("telemetry " + std::to_string(t.telemetrySequence) + " at cycle " +
               std::to_string(t.cycles));
  // Cycle 0 has no row, and t.cycles - 1 would wrap around, so callers skip such datagrams. These
  // assertions leave only this helper; the calling test goes on.
  ASSERT_GE(t.cycles, 1u);
  ASSERT_LE(t.cycles, recording.rows.size());
  const size_t row = t.cycles - 1;
  // The recording holds seconds as decimal text, so the product may miss the whole nanosecond
  // slightly; 1 ns of tolerance absorbs that.
  EXPECT_NEAR(static_cast<double>(t.timeNs), recording.Number(row, "time") * 1e9, 1.0);
  const struct {
    const char* column;
    int64_t value;
  } fields[] = {
      {"currentSequence", t.currentSequence},
      {"queuedFrames", t.queuedFrames},
      {"starvationCount", t.starvationCount},
      {"queueResetCount", t.queueResetCount},
      {"heldFrameCount", t.heldFrameCount},
      {"skippedFrameCount", t.skippedFrameCount},
      {"framesLost", t.framesLost},
      {"messagesLost", t.messagesLost},
      {"staleMessagesDropped", t.staleMessagesDropped},
      {"gapFramesFilled", t.gapFramesFilled},
      {"framesDroppedAtBound", t.framesDroppedAtBound},
      {"framesDroppedAsBacklog", t.framesDroppedAsBacklog},
      {"restarts", t.restarts},
      {"framesBehind", t.framesBehind},
      {"framesApplied", t.framesApplied},
      {"framesDroppedAtRestart", t.framesDroppedAtRestart},
  };
  for (const auto& f : fields) {
    EXPECT_EQ(recording.Number(row, f.column), static_cast<double>(f.value)) << f.column;
  }
  // The column counts per cycle while the datagram carries a running total. Rows of 1, 0 and 2
  // must give 3 at cycle 3.
  double received = 0;
  for (size_t r = 0; r <= row; ++r) received += recording.Number(r, "datagramsReceived");
  EXPECT_EQ(t.datagramsReceived, received) << "handed over up to that cycle";
}

class RuntimeTelemetryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    options.module.port = FreePort();
    options.task.simulatedTime = true;
    options.inputs.statusValue = 200;
    options.recordAxes = {0};
    char path[] = "/tmp/velmorant-telemetry-XXXXXX";
    // mkstemp creates the file and opens it. Only the unique name is needed, so the descriptor is
    // closed at once.
    close(mkstemp(path));
    recording = path;
    options.recordPath = recording;
  }
  void TearDown() override { std::remove(recording.c_str()); }

  runtime::RuntimeOptions options;
  std::string recording;
};

// Simulated cycles in slices, each awaited in the telemetry, then the stop's last datagram.
TEST_F(RuntimeTelemetryTest, EachDatagramHoldsTheFiguresOfOneCycleAndTheLastOnesTheRunsEnd) {
  TestSocket watcher("127.0.0.1", 3000);
  options.telemetry = {MakeIpv4Address(127, 0, 0, 1), watcher.port, 10};
  runtime::CRuntimeHost host(options);
  std::string error;
  ASSERT_TRUE(host.Start(&error, nullptr)) << error;

  TestSocket application;
  application.SendTo(options.module.port, Limits());
  const auto atCycles = [](uint64_t cycles) {
    return [cycles](const client::Telemetry& t) { return t.cycles == cycles; };
  };
  // Datagrams come in real time although no simulated cycle has run yet, so the first one must
  // report cycle 0.
  std::vector<client::Telemetry> received =
      ReceiveTelemetry(watcher, options.module.port, atCycles(0));
  ASSERT_FALSE(received.empty());
  EXPECT_EQ(received.back().limitSet, client::kTelemetryNoLimitSet) << "no frame yet";
  EXPECT_EQ(received.back().queuedFrames, 0);

  uint64_t cycles = 0;
  for (int32_t slice = 0; slice < 4; ++slice) {
    // The slices carry frames 1 to 10, 11 to 20, 21 to 30 and 31 to 40, without a gap: 40 frames
    // for 28 cycles.
    application.SendTo(options.module.port, Frames(1 + slice * 10, 10));
    host.RunSimulated(7);
    cycles += 7;
    const std::vector<client::Telemetry> more =
        ReceiveTelemetry(watcher, options.module.port, atCycles(cycles));
    ASSERT_FALSE(more.empty());
    // A timeout can also return a list that isn't empty, so the count reached is checked
    // separately.
    ASSERT_EQ(more.back().cycles, cycles);
    received.insert(received.end(), more.begin(), more.end());
  }
  // Simulated cycles run only on request, so nothing changes between this reading and the stop's
  // datagram, and the two can be compared exactly.
  const runtime::RuntimeCounters running = host.ReadCounters();
  host.Stop();
  StopWaiting(watcher);
  const std::vector<client::Telemetry> last = ReceiveTelemetry(watcher, options.module.port, kAll);
  ASSERT_FALSE(last.empty()) << "the stop's datagram";
  received.insert(received.end(), last.begin(), last.end());

  const CsvFile table = testing::ReadCsvFile(recording);
  ASSERT_EQ(table.rows.size(), cycles);
  for (size_t k = 0; k < received.size(); ++k) {
    const client::Telemetry& t = received[k];
    EXPECT_EQ(t.telemetrySequence, k) << "numbered from 0 without a gap";
    EXPECT_EQ(t.layoutVersion, 2u);
    EXPECT_EQ(t.length, client::kTelemetryLayout2Size);
    EXPECT_EQ(t.cycleTimeNs, 1000000u);
    EXPECT_EQ(t.statusValue, 200u);
    EXPECT_EQ(t.wakeLatencyMaxNs, 0u) << "a virtual clock has no latency";
    EXPECT_EQ(t.executionMaxNs, 0u);
    if (k > 0) {
      // Equal counts are allowed, because several datagrams can leave while the simulated clock
      // stands still.
      EXPECT_GE(t.cycles, received[k - 1].cycles);
    }
    if (t.cycles > 0) ExpectFiguresOfItsCycle(t, table);
  }
  const client::Telemetry& end = received.back();
  EXPECT_EQ(end.cycles, running.cycles);
  EXPECT_EQ(end.datagramsReceived, running.datagramsReceived);
  EXPECT_EQ(end.datagramsReceived, 5u) << "the limits and four messages";
  EXPECT_EQ(end.limitSet, running.limitSet);
  EXPECT_EQ(end.limitSet, 0u);
  EXPECT_EQ(end.queuedFrames, running.queuedFrames);
  EXPECT_GT(end.queuedFrames, 0) << "10 frames every 7 cycles fill the queue";
  EXPECT_GT(end.currentSequence, 20);
  EXPECT_EQ(end.starvationCount, running.starvation);
  EXPECT_EQ(end.framesApplied, running.framesApplied);
  EXPECT_EQ(end.refusedSenders, 0u);
  EXPECT_EQ(end.kernelDrops, 0u);
}

// The command as a user runs it, in real time, streamed to by the command.
class TelemetryCommandTest : public testing::CommandTest {};

TEST_F(TelemetryCommandTest, ARunsTelemetryFollowsItsStreamAndEndsWithItsSummary) {
  TestSocket watcher("127.0.0.1", 2000);
  const uint16_t port = FreePort();
  char path[] = "/tmp/velmorant-telemetry-run-XXXXXX";
  close(mkstemp(path));
  const std::string recordingPath = path;
  testing::BackgroundCommand run(command + " run --duration 1.5 --bypass --status-value 200 " +
                                 "--port " + std::to_string(port) + " --record " + recordingPath +
                                 " --record-axes 0 --telemetry-to 127.0.0.1:" +
                                 std::to_string(watcher.port) + " --telemetry-ms 20");
  // Streaming waits for this output, so that the frames meet a module that is already running.
  ASSERT_TRUE(run.Await("in OP")) << run.Output();
  // Well into the run, so that datagrams before the stream show an empty queue.
  std::this_thread::sleep_for(200ms);
  // Blocks until the stream has ended. Nothing reads the watcher meanwhile; its datagrams wait in
  // the socket's buffer until the run is over.
  const int streamed =
      std::system((command + " stream --duration 0.5 --to 127.0.0.1:" + std::to_string(port) +
                   " >/dev/null 2>&1")
                      .c_str());
  EXPECT_EQ(streamed, 0);
  ASSERT_EQ(run.Finish(), 0) << run.Output();
  StopWaiting(watcher);
  const std::vector<client::Telemetry> received = ReceiveTelemetry(watcher, port, kAll);
  const CsvFile table = testing::ReadCsvFile(recordingPath);
  std::remove(recordingPath.c_str());

  // About 1.5 s at 20 ms, and the last one.
  ASSERT_GE(received.size(), 20u) << run.Output();
  bool sawQueueEmpty = false;
  bool sawQueueFilled = false;
  for (size_t k = 0; k < received.size(); ++k) {
    const client::Telemetry& t = received[k];
    SCOPED_TRACE(k);
    EXPECT_EQ(t.telemetrySequence, k) << "loopback loses none";
    EXPECT_EQ(t.cycleTimeNs, 1000000u);
    EXPECT_EQ(t.statusValue, 200u);
    EXPECT_EQ(t.timeNs % 1000000u, 0u) << "a nominal start lies on the period";
    if (t.cycles > 0) {
      // Cycle 5 starts at 4 ms or later: skipped periods push the time ahead of the cycle count,
      // never behind it.
      EXPECT_GE(t.timeNs, (t.cycles - 1) * 1000000u);
      ExpectFiguresOfItsCycle(t, table);
    }
    if (k > 0) {
      EXPECT_GE(t.cycles, received[k - 1].cycles);
    }
    if (t.datagramsReceived == 0) {
      EXPECT_EQ(t.limitSet, client::kTelemetryNoLimitSet);
    }
    // The first datagram received is the limits message, so a count above 1 means that frames have
    // arrived.
    if (t.datagramsReceived > 1 && t.queuedFrames > 0) sawQueueFilled = true;
    if (t.datagramsReceived == 0 && t.queuedFrames == 0) sawQueueEmpty = true;
  }
  EXPECT_TRUE(sawQueueEmpty) << "before the stream";
  EXPECT_TRUE(sawQueueFilled) << "while it streamed";

  // The last datagram leaves after the last cycle: the summary's figures.
  const client::Telemetry& end = received.back();
  // 1.5 s at 1 ms is about 1500 cycles; asking for 1000 tolerates skipped periods.
  EXPECT_GT(end.cycles, received.front().cycles + 1000u);
  // Absolute deadlines: never more often than asked over the run's time, skipped periods included.
  EXPECT_LE(received.size(), end.timeNs / 20000000u + 3u);
  EXPECT_EQ(end.cycles, table.rows.size());
  EXPECT_EQ(end.datagramsReceived, 51u) << "the limits and 50 messages";
  EXPECT_EQ(end.limitSet, 0u);
  const std::string output = run.Output();
  // The trailing space ends the number, so 150 can't match the start of 1500.
  EXPECT_NE(output.find("cycles " + std::to_string(end.cycles) + " "), std::string::npos) << output;
  EXPECT_NE(output.find("frames " + std::to_string(end.framesApplied) + " "), std::string::npos)
      << output;
  EXPECT_NE(output.find("starved " + std::to_string(end.starvationCount) + " "), std::string::npos)
      << output;
  EXPECT_NE(output.find("queued " + std::to_string(end.queuedFrames) + " "), std::string::npos)
      << output;
  EXPECT_NE(output.find("received 51 "), std::string::npos) << output;
  // Text, ten digits and the terminator take 24 bytes, so nothing is cut off.
  char overruns[32];
  std::snprintf(overruns, sizeof(overruns), "overruns %u of ", end.overruns);
  EXPECT_NE(output.find(overruns), std::string::npos) << output;
}

TEST_F(TelemetryCommandTest, BadTelemetryOptionsEndWithExitCodeTwo) {
  // Valid by itself, so the telemetry options are what gets refused. One simulated cycle keeps the
  // run short should a case be accepted.
  const std::string run = "run --sim-time --cycles 1 --port " + std::to_string(FreePort());
  // In turn: an interval just too short, one just too long, an interval without a destination, a
  // missing port, port 0, an IPv6 destination, and an IPv4 destination with an IPv6 bind address.
  const std::string cases[] = {
      run + " --telemetry-to 127.0.0.1:6003 --telemetry-ms 9",
      run + " --telemetry-to 127.0.0.1:6003 --telemetry-ms 60001",
      run + " --telemetry-ms 100",
      run + " --telemetry-to 127.0.0.1",
      run + " --telemetry-to 127.0.0.1:0",
      run + " --telemetry-to [::1]:6003",
      run + " --bind ::1 --telemetry-to 127.0.0.1:6003",
  };
  for (const std::string& arguments : cases) {
    SCOPED_TRACE(arguments);
    std::string output;
    EXPECT_EQ(Execute(arguments, &output), 2) << output;
    // The message must mention telemetry, as the exit code alone doesn't tell which option was
    // refused.
    EXPECT_NE(output.find("telemetry"), std::string::npos) << output;
  }
}

}  // namespace
}  // namespace velmorant
