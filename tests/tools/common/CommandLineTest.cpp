/*
 * Drives the built velmorant binary through a shell and checks what a user can observe: the exit
 * code, the merged stdout and stderr, and the files left in a folder made for each test. Helpers
 * write a capture in-process or a recording through the command itself, and tables of cases then
 * feed those files back in as arguments. The fixture's tests are skipped when VELMORANT_TOOL is
 * not set; the last two tests call the command-line functions directly and need no binary.
 */
#include <signal.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include "client/VelmorantClient.h"
#include "tests/runtime/LoopbackHarness.h"
#include "tests/tools/CommandHarness.h"
#include "tools/capture/CaptureWriter.h"
#include "tools/common/CommandLine.h"
#include "tools/run/RunCommand.h"

namespace velmorant {
namespace {

using testing::FreePort;
using testing::Split;
using testing::TestSocket;

constexpr Ipv4Address kHost = MakeIpv4Address(127, 0, 0, 1);
// In nanoseconds, and fixed rather than read from the clock, so that captures carry the same
// timestamps on every run.
constexpr int64_t kStartNs = 1'700'000'000'000'000'000;

// The last line without its newline. For "a\nbc\n" end is 4, the search back from index 3 finds
// the newline at 1, and the two characters from index 2 give "bc".
std::string LastLine(const std::string& output) {
  const size_t end = output.empty() || output.back() != '\n' ? output.size() : output.size() - 1;
  const size_t start = output.rfind('\n', end == 0 ? 0 : end - 1);
  // When there is no earlier newline, start is npos, the largest size_t, so end - start - 1 wraps
  // round to end and the whole text up to end is returned.
  return output.substr(start == std::string::npos ? 0 : start + 1, end - start - 1);
}

// A recording whose last row is whole and ends its line: the header's fields, and a newline.
void ExpectWholeRecording(const std::string& path) {
  const std::string text = testing::FileContents(path);
  // Must come before back(), which is undefined on an empty string. A failed ASSERT returns from
  // this helper only; the calling test goes on.
  ASSERT_FALSE(text.empty()) << path;
  EXPECT_EQ(text.back(), '\n') << path;
  const std::vector<std::string> lines = testing::ReadLines(path);
  // The header and at least one row: a lone header would be compared with itself below and pass.
  ASSERT_GE(lines.size(), 2u) << path;
  EXPECT_EQ(Split(lines.back()).size(), Split(lines.front()).size()) << path;
}

// The command as a user runs it: usage, failures, signals, and the files it reads and writes.
class CommandLineTest : public testing::CommandFolderTest {
 protected:
  // A capture of `count` data messages of one frame from the host to each of `ports`, a
  // millisecond apart.
  std::string WriteCapture(const std::string& name, const std::vector<uint16_t>& ports, int count) {
    const std::string path = folder + "/" + name;
    tools::CCaptureWriter capture;
    std::string error;
    // EXPECT and not ASSERT, here and in WriteRecording, because gtest's fatal assertions need a
    // function that returns void.
    EXPECT_TRUE(capture.Open(path, &error)) << error;
    std::vector<uint8_t> message;
    for (int i = 0; i < count; ++i) {
      // Sequence numbers count from 1 while the single target value counts from 0, so the first
      // message is sequence 1 with value 0.0.
      EXPECT_TRUE(client::EncodeDataMessage(i + 1, 0, client::Encoding::kBinary64, {{1.0 * i}},
                                            message, &error))
          << error;
      // Each port gets the same bytes at the same timestamp, so a count of 2 with two ports makes
      // four datagrams, two for each port.
      for (const uint16_t port : ports) {
        capture.Write(kStartNs + i * 1'000'000, kHost, 6001, kHost, port, message);
      }
    }
    // Closed before the path is handed out, because a separate process opens the file next.
    capture.Close();
    return path;
  }

  // A recording of a short simulated run.
  std::string WriteRecording(const std::string& name) {
    const std::string path = folder + "/" + name;
    std::string output;
    // Goes through the command under test, so a broken run command shows up here first, with its
    // output, and not only in the replay or report case that needed the file.
    EXPECT_EQ(Execute("run --sim-time --cycles 20 --record-axes 0 --port " +
                          std::to_string(FreePort()) + " --record " + path,
                      &output),
              0)
        << output;
    return path;
  }
};

TEST_F(CommandLineTest, UsageErrorsAreOneLineNamingTheCommandAndExitTwo) {
  const struct {
    std::string arguments;
    std::string line;  // the whole line, or how it begins
  } cases[] = {
      {"", "velmorant: a command is required: run, stream, replay, demo or report"},
      {"repaly x.pcap", "velmorant: unknown command 'repaly'; did you mean 'replay'?"},
      {"strem --to 127.0.0.1:6000", "velmorant: unknown command 'strem'; did you mean 'stream'?"},
      {"rn --port 6000", "velmorant: unknown command 'rn'; did you mean 'run'?"},
      {"launch",
       "velmorant: unknown command 'launch'; the commands are run, stream, replay, "
       "demo or report"},
      {"run --bogus",
       "velmorant run: the following argument was not expected: --bogus (see velmorant run "
       "--help)"},
      {"run --cycle-us abc", "velmorant run: could not convert: --cycle-us = abc"},
      {"run --cycle-us 5", "velmorant run: --cycle-us 5: the cycle must be 10 to 1000000 us"},
      {"run --port 0", "velmorant run: --port: "},
      {"run --poll-idle",
       "velmorant run: --poll-idle needs --cpu: it keeps the task's own CPU busy"},
      {"run --image-shm-mode 0640", "velmorant run: --image-shm-mode requires --image-shm"},
      {"run --image-shm plc --image-shm-mode 999",
       "velmorant run: --image-shm-mode: expected an octal mode from 0 to 0777, got 999"},
      {"run --image-shm ../etc/x",
       "velmorant run: --image-shm ../etc/x: a name of 1 to 200 characters without '/'"},
      {"replay", "velmorant replay: capture is required (see velmorant replay --help)"},
      {"replay x.pcap --cycle-us 2000000",
       "velmorant replay: --cycle-us 2000000: the cycle must be 10 to 1000000 us"},
      {"stream", "velmorant stream: --to is required"},
      {"demo --duration 0", "velmorant demo: --duration: "},
      {"report", "velmorant report: recording is required"},
      {"report r.csv --port 48898", "velmorant report: --port requires --capture"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.arguments);
    std::string output;
    EXPECT_EQ(Execute(c.arguments, &output), 2) << output;
    // Searching backwards from position 0 can match only at the start, so this is a prefix test.
    // That lets a case give just the beginning where the rest of the line is not pinned down, as
    // for "--port: ".
    EXPECT_EQ(output.rfind(c.line, 0), 0u) << output;
    // The first newline must also be the last character. Empty output would pass this check, since
    // npos equals size() - 1 there, but the prefix check above has already failed it.
    EXPECT_EQ(output.find('\n'), output.size() - 1) << "one line: " << output;
  }
}

TEST_F(CommandLineTest, VersionAndHelpAnswerAfterEveryCommand) {
  // The empty name stands for the bare program, whose --version and --help must answer as those of
  // its commands do.
  for (const std::string name : {"", "run", "stream", "replay", "demo", "report"}) {
    SCOPED_TRACE(name);
    const std::string command = name.empty() ? "" : name + " ";
    std::string output;
    EXPECT_EQ(Execute(command + "--version", &output), 0) << output;
    EXPECT_EQ(output, "velmorant 1.4.0.0 (module VelmorantInterface.rtm 1.4.0.0)\n");
    EXPECT_EQ(Execute(command + "--help", &output), 0) << output;
    // Not the path the program was started by.
    EXPECT_NE(output.find("Usage: velmorant " + command), std::string::npos) << output;
    EXPECT_NE(output.find("Exit codes: 0 done, 1 failed at run time, 2 bad usage, 128+N stopped "
                          "by signal N\n(130 Ctrl-C, 143 SIGTERM) after finishing and closing "
                          "its outputs."),
              std::string::npos)
        << output;
  }
}

TEST_F(CommandLineTest, RuntimeFailuresExitOneInWordsThenTheCode) {
  // Keeps its port bound until the test ends, so the cases that name this port find it taken. It
  // has to outlive the loop below.
  TestSocket holder;
  const std::string held = std::to_string(holder.port);
  const std::string capture = WriteCapture("one.pcap", {48898}, 3);
  const std::string recording = WriteRecording("run.csv");
  // Each case is valid except for one thing, a held port or a folder that does not exist. The
  // inputs are real files and the other ports are free, so that no earlier failure hides the one
  // expected.
  const struct {
    std::string arguments;
    std::string lastLine;
  } cases[] = {
      {"run --duration 1 --port " + held,
       "velmorant run: port " + held + " is already in use (E_FAIL 0x80004005)"},
      {"run --sim-time --cycles 1 --port " + std::to_string(FreePort()) +
           " --record /nonexistent/run.csv",
       "velmorant run: cannot create /nonexistent/run.csv: No such file or directory (E_FAIL "
       "0x80004005)"},
      {"replay " + capture + " --record /nonexistent/replay.csv",
       "velmorant replay: cannot create /nonexistent/replay.csv: No such file or directory "
       "(E_FAIL 0x80004005)"},
      {"demo --duration 1 --port " + held + " -o " + folder + "/demo",
       "velmorant demo: port " + held + " is already in use (E_FAIL 0x80004005)"},
      {"stream --duration 0.1 --to 127.0.0.1:" + std::to_string(FreePort()) + " --listen " + held,
       "velmorant stream: --listen 127.0.0.1:" + held + ": the port is already in use"},
      {"report " + recording + " -o /nonexistent/report.html",
       "velmorant report: cannot write /nonexistent/report.html: No such file or directory"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.arguments);
    std::string output;
    EXPECT_EQ(Execute(c.arguments, &output), 1) << output;
    // Only the last line is compared, since a command may have printed progress before it failed.
    EXPECT_EQ(LastLine(output), c.lastLine) << output;
  }
}

TEST_F(CommandLineTest, AnOutputThatIsAnInputIsRefusedByAnyPath) {
  const std::string capture = WriteCapture("capture.pcap", {48898}, 3);
  const std::string recording = WriteRecording("recording.csv");
  const std::string hardLink = folder + "/hard.pcap";
  const std::string symbolicLink = folder + "/soft.csv";
  // A hard link shares no path text with the capture, so comparing or normalising names cannot
  // find this case; the two names have to be recognised as one file.
  ASSERT_EQ(link(capture.c_str(), hardLink.c_str()), 0);
  // The target is relative and resolves against the link's own folder, not the working directory
  // of the test.
  ASSERT_EQ(symlink("recording.csv", symbolicLink.c_str()), 0);
  // For a folder /tmp/x this is /tmp/x/../x/./capture.pcap: the same file under a different
  // spelling.
  const std::string roundabout =
      folder + "/../" + std::filesystem::path(folder).filename().string() + "/./capture.pcap";
  const std::string captureBytes = testing::FileContents(capture);
  const std::string recordingBytes = testing::FileContents(recording);
  const struct {
    std::string arguments;
    std::string line;
  } cases[] = {
      {"replay " + capture + " --record " + capture,
       "velmorant replay: --record " + capture + " is the capture being replayed"},
      {"replay " + capture + " --record " + roundabout,
       "velmorant replay: --record " + roundabout + " is the capture being replayed"},
      {"replay " + capture + " --record " + hardLink,
       "velmorant replay: --record " + hardLink + " is the capture being replayed"},
      {"report " + recording + " -o " + recording,
       "velmorant report: -o " + recording + " is the recording being read"},
      {"report " + recording + " -o " + symbolicLink,
       "velmorant report: -o " + symbolicLink + " is the recording being read"},
      {"report " + symbolicLink + " -o " + recording,
       "velmorant report: -o " + recording + " is the recording being read"},
      {"report " + recording + " --capture " + capture + " -o " + hardLink,
       "velmorant report: -o " + hardLink + " is the capture being read"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.arguments);
    std::string output;
    EXPECT_EQ(Execute(c.arguments, &output), 2) << output;
    // The whole output is compared, so nothing may be printed before the refusal.
    EXPECT_EQ(output, c.line + "\n");
    // The exit code alone would not show that the output had been opened and truncated before the
    // refusal. Comparing inside EXPECT_TRUE keeps a failure from printing both files in full.
    EXPECT_TRUE(testing::FileContents(capture) == captureBytes) << "the capture was overwritten";
    EXPECT_TRUE(testing::FileContents(recording) == recordingBytes)
        << "the recording was overwritten";
  }
}

TEST_F(CommandLineTest, WithoutPortTheCapturesOnlyDestinationIsTaken) {
  const std::string one = WriteCapture("one.pcap", {47001}, 3);
  const std::string two = WriteCapture("two.pcap", {48898, 6002}, 2);
  const std::string none = folder + "/none.pcap";
  {
    // The inner scope destroys the writer before any command reads the file, leaving a capture
    // into which no datagram was written.
    tools::CCaptureWriter empty;
    std::string error;
    ASSERT_TRUE(empty.Open(none, &error)) << error;
  }
  const std::string recording = WriteRecording("recording.csv");
  // Ports are listed in ascending order, although WriteCapture wrote 48898 first for each message.
  const std::string ports =
      " holds UDP datagrams for ports 6002 (2 datagrams) and 48898 (2 datagrams); give --port";
  // One destination is taken silently, several need --port, and none is refused. With --port 6002
  // the total is 2 of 2 and not 2 of 4: datagrams for the other port are left out of the count.
  const struct {
    std::string arguments;
    int code;
    std::string says;
  } cases[] = {
      {"replay " + one + " --tail-cycles 10", 0, "3 datagrams for port 47001"},
      {"report " + recording + " --capture " + one + " -o " + folder + "/one.html", 0,
       "velmorant report: wrote"},
      {"replay " + two, 2, "velmorant replay: " + two + ports + "\n"},
      {"report " + recording + " --capture " + two + " -o " + folder + "/two.html", 2,
       "velmorant report: " + two + ports + "\n"},
      {"replay " + two + " --port 6002 --tail-cycles 10", 0, "replayed 2 of 2 datagrams"},
      {"replay " + none, 2, "velmorant replay: no IPv4 UDP datagram in " + none + "\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.arguments);
    std::string output;
    EXPECT_EQ(Execute(c.arguments, &output), c.code) << output;
    EXPECT_NE(output.find(c.says), std::string::npos) << output;
  }
  // The refused report must not leave an output file behind either.
  EXPECT_FALSE(std::filesystem::exists(folder + "/two.html"));
}

TEST_F(CommandLineTest, SignalsStopEachCommandWithItsOutputsFinishedAndClosed) {
  enum class Kind { kRun, kStream, kDemo };
  // The expected code is 128 plus the signal's number: 130 for SIGINT, which is 2, and 143 for
  // SIGTERM, which is 15.
  const struct {
    Kind kind;
    int signal;
    int code;
  } cases[] = {
      {Kind::kRun, SIGINT, 130},     {Kind::kRun, SIGTERM, 143}, {Kind::kStream, SIGINT, 130},
      {Kind::kStream, SIGTERM, 143}, {Kind::kDemo, SIGINT, 130}, {Kind::kDemo, SIGTERM, 143},
  };
  for (const auto& c : cases) {
    // Kind and signal make the name unique, for example "0-2" for run with SIGINT, so no case can
    // pass on a file left by another.
    const std::string out =
        folder + "/" + std::to_string(static_cast<int>(c.kind)) + "-" + std::to_string(c.signal);
    std::string line;
    std::string started;
    switch (c.kind) {
      case Kind::kRun:
        line = "run --port " + std::to_string(FreePort()) + " --record " + out + ".csv";
        started = "in OP";
        break;
      case Kind::kStream:
        // Leaves started empty: stream is expected to print nothing but its closing summary, so
        // there is no text to wait for and the pause below is all the start-up time it gets.
        line = "stream --to 127.0.0.1:" + std::to_string(FreePort()) + " --listen " +
               std::to_string(FreePort());
        break;
      case Kind::kDemo:
        // Ten seconds outlast the wait for the text, 5 s at most, and the half second after it, so
        // the signal arrives before the demo would end by itself.
        line = "demo --duration 10 --port " + std::to_string(FreePort()) + " -o " + out;
        started = "streaming";
        break;
    }
    SCOPED_TRACE(line + ", signal " + std::to_string(c.signal));
    // The new object's name hides the fixture's member from its own initialiser on, hence
    // this->command for the binary's path. If an ASSERT leaves the loop early, its destructor
    // kills the process.
    testing::BackgroundCommand command(this->command + " " + line);
    if (!started.empty()) {
      ASSERT_TRUE(command.Await(started)) << command.Output();
    }
    // Long enough for the stream to send, and the demo to record, a few hundred cycles.
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    // Reaches the command itself and not a shell around it, because BackgroundCommand starts the
    // line with exec.
    command.Signal(c.signal);
    // Waits without a time limit, so a command that ignored the signal would hang the test here.
    // The output is read afterwards, when the process can write no more.
    EXPECT_EQ(command.Finish(), c.code) << command.Output();
    const std::string output = command.Output();
    switch (c.kind) {
      case Kind::kRun:
        EXPECT_NE(output.find("velmorant run: cycles"), std::string::npos) << output;
        ExpectWholeRecording(out + ".csv");
        break;
      case Kind::kStream:
        EXPECT_EQ(output.find('\n'), output.size() - 1) << "the summary alone: " << output;
        EXPECT_NE(output.find("(interrupted)"), std::string::npos) << output;
        break;
      case Kind::kDemo: {
        EXPECT_NE(output.find("velmorant demo: interrupted after "), std::string::npos) << output;
        ExpectWholeRecording(out + "/recording.csv");
        const std::string report = testing::FileContents(out + "/report.html");
        // "</html>\n" is 8 characters long. The min keeps the subtraction from wrapping on a
        // shorter or empty report, for which substr would throw instead of the comparison failing.
        EXPECT_EQ(report.substr(report.size() - std::min<size_t>(report.size(), 8)), "</html>\n");
        std::string replayed;
        // Replaying the capture is the check that it was left readable: a file broken off badly
        // would not give exit code 0.
        EXPECT_EQ(Execute("replay " + out + "/capture.pcap --tail-cycles 10", &replayed), 0)
            << replayed;
        break;
      }
    }
  }
}

// "dmeo" becomes "demo" by swapping two neighbours, "rn" becomes "run" by one insertion, and "Run"
// differs only in case. "runner" is three deletions from "run" and "rep" two substitutions, which
// is too far, so the result is empty, as it is for an empty word.
TEST(NearestNameTest, AMisspeltNameFindsTheNearestWithinAnEditForEveryThreeLetters) {
  const std::vector<std::string> names = {"run", "stream", "replay", "demo", "report"};
  const struct {
    const char* typed;
    const char* nearest;
  } cases[] = {
      {"repaly", "replay"}, {"rpelay", "replay"}, {"replya", "replay"}, {"reply", "replay"},
      {"reprot", "report"}, {"rn", "run"},        {"runn", "run"},      {"dmeo", "demo"},
      {"stram", "stream"},  {"streem", "stream"}, {"Run", "run"},       {"rep", ""},
      {"xyz", ""},          {"runner", ""},       {"demolish", ""},     {"", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.typed);
    EXPECT_EQ(tools::NearestName(c.typed, names), c.nearest);
  }
}

// A real-time priority above 0 turns the hold on by default, an explicit option decides over that
// default, and the order of the options does not matter, which is why one pair appears both ways
// round.
TEST(RunOptionsTest, CpuDmaLatencyIsHeldWithARealTimePriorityUnlessToldOtherwise) {
  struct Case {
    std::vector<const char*> options;
    bool held;
  };
  const Case cases[] = {
      {{}, false},
      {{"--rt-priority", "80"}, true},
      {{"--rt-priority", "0"}, false},
      {{"--rt-priority", "80", "--no-cpu-dma-latency"}, false},
      {{"--no-cpu-dma-latency", "--rt-priority", "80"}, false},
      {{"--cpu-dma-latency"}, true},
      {{"--rt-priority", "80", "--cpu-dma-latency"}, true},
  };
  for (const Case& c : cases) {
    std::vector<const char*> argv = {"velmorant", "run"};
    argv.insert(argv.end(), c.options.begin(), c.options.end());
    std::string line;
    for (const char* word : argv) line += std::string(" ") + word;
    SCOPED_TRACE(line);
    // A new parser and new arguments for each case, so that no option given in one case carries
    // over to the next.
    CLI::App app{"velmorant", "velmorant"};
    tools::RunArguments arguments;
    tools::AddRunCommand(app, arguments);
    int exitCode = -1;
    ASSERT_TRUE(tools::ParseCommandLine(app, static_cast<int>(argv.size()), argv.data(), exitCode));
    EXPECT_EQ(tools::HoldsCpuDmaLatency(arguments), c.held);
  }

  // Asking for both at once is a contradiction and is refused as bad usage. The exit code starts
  // at -1, so the 2 can only have been set by the parse.
  CLI::App app{"velmorant", "velmorant"};
  tools::RunArguments arguments;
  tools::AddRunCommand(app, arguments);
  const char* both[] = {"velmorant", "run", "--cpu-dma-latency", "--no-cpu-dma-latency"};
  int exitCode = -1;
  EXPECT_FALSE(tools::ParseCommandLine(app, 4, both, exitCode));
  EXPECT_EQ(exitCode, 2);
}

}  // namespace
}  // namespace velmorant
