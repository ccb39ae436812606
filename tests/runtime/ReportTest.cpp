/*
 * Writes small recordings and packet captures to disk, turns them into an HTML report, and checks
 * the page's text and, where Chromium is found, what its scripts draw. The recording and the
 * capture are joined by sequence number: a row's currentSequence selects the frame whose targets
 * are charted beside that row. The writers therefore use simple formulas, so the expected numbers
 * in the tests follow directly from the row number. A temporary directory per test holds every
 * file, and it must outlive all reads of the report. The last test goes through the velmorant
 * binary instead of the library call.
 */
#include <pcap/pcap.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

#include "client/VelmorantClient.h"
#include "runtime/Recorder.h"
#include "tools/ReportWriter.h"

namespace velmorant {
namespace {

// The destination port of every captured packet and the port handed to WriteReport; the two must
// agree for the report to find its targets.
constexpr uint16_t kPort = 48899;
// More rows than sent frames, so that rows 250 to 299 exercise the case of a row without a target.
constexpr int kRows = 300;
// Frames the capture carries: sequences 0 to kSentFrames - 1; later rows have no target.
constexpr int kSentFrames = 250;

// Owns one fresh directory and deletes it with all its contents on destruction, also when an
// ASSERT leaves the test early. Copying is deleted because two owners would remove the same
// directory.
class TempDir {
 public:
  TempDir() {
    // A writable array, since mkdtemp replaces the X's in place with the name it chose.
    char name[] = "/tmp/velmorant-report-XXXXXX";
    path = mkdtemp(name);
  }
  ~TempDir() { std::filesystem::remove_all(path); }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  // Builds a path as text without touching the disk; `dir / "rec.csv"` names a file that need not
  // exist yet.
  std::string operator/(const std::string& name) const { return path + "/" + name; }

  std::string path;
};

// The whole file, byte for byte; a file that cannot be opened reads as an empty string, so a
// missing report shows up as a failed search in the caller.
std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// Occurrences of `what`, overlapping ones included, because the search resumes one character after
// each match: "aa" is found twice in "aaa".
size_t Count(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

// The fixed columns of recordings made before the wake-up, the datagrams and the stream
// diagnostics were recorded.
constexpr char kFirstRecordingColumns[] =
    "cycle,time,currentSequence,sequenceStep,queueResetCount,starvationCount,"
    "queueLengthBeforeInsert,queueLengthAfterInsert,queuedFrames,skippedFrameCount,"
    "heldFrameCount,messagesSent,messageSendFailures";

// The recordings a report meets: the first ones, today's, and a later one with columns this
// report has never heard of, between the fixed ones and after the axes.
enum class Layout { kFirst, kToday, kLater };

// Axes 0 and 3, so that the picker must show the recorded indices, not positions.
void WriteRecording(const std::string& path, Layout layout = Layout::kToday) {
  std::ofstream out(path);
  // The later layout puts one unknown column before the axes and one after them, so a reader that
  // went by fixed positions would take the wrong values. The header and the rows below must gain
  // the same columns in the same order.
  out << (layout == Layout::kFirst ? kFirstRecordingColumns : runtime::kRecordingColumns)
      << (layout == Layout::kLater ? ",futureCounter" : "") << ",p0,v0,a0,p3,v3,a3"
      << (layout == Layout::kLater ? ",futureLevel" : "") << "\n";
  for (int r = 0; r < kRows; ++r) {
    const double t = r * 0.001;
    // The counters move at known rows: starvationCount steps at rows 100 and 200, heldFrameCount
    // at row 150, and queuedFrames cycles through 10 to 14. Row r carries sequence r, which is
    // what ties it to a captured frame.
    out << r << ',' << t << ',' << r << ",0,0," << r / 100 << ",10,11," << 10 + r % 5 << ",0,"
        << r / 150 << ',' << r << ",0";
    // wakeTime, datagramsReceived and the stream diagnostics.
    if (layout != Layout::kFirst) out << ',' << t + 5e-5 << ",1,7,1,0,2,0,0,1,-3";
    if (layout == Layout::kLater) out << ",99";
    // Position, velocity and acceleration agree for both axes. Axis 3 climbs by 1 per millisecond,
    // hence the velocity 1000, and its position 1000 + r equals the target that TargetMessage
    // sends for sequence r.
    out << ',' << std::sin(t) << ',' << std::cos(t) << ',' << -std::sin(t) << ',' << 1000 + r
        << ",1000,0";
    if (layout == Layout::kLater) out << ",-99";
    out << "\n";
  }
}

// Raw IPv4 packets of UDP datagrams, headers big-endian; the reader checks no checksums.
std::vector<uint8_t> RawUdp(const std::vector<uint8_t>& payload) {
  // The UDP length counts its own 8 byte header, and the IP length adds 20 more. A payload of 125
  // frames is 18 + 125 * 36 = 4518 bytes, giving 4526 and 4546; the latter is stored as 0x11,
  // 0xC2.
  const size_t udp = 8 + payload.size();
  const size_t total = 20 + udp;
  // The explicit uint8_t casts keep the low eight bits of each length; without them the braces
  // would reject the narrowing. The total must stay below 65536 to fit its two bytes.
  std::vector<uint8_t> p = {0x45,
                            0,
                            uint8_t(total >> 8),
                            uint8_t(total),
                            0,
                            1,
                            0,
                            0,
                            64,
                            17,
                            0,
                            0,
                            10,
                            0,
                            0,
                            2,
                            10,
                            0,
                            0,
                            1,
                            0x17,
                            0x70,
                            uint8_t(kPort >> 8),
                            uint8_t(kPort & 0xFF),
                            uint8_t(udp >> 8),
                            uint8_t(udp),
                            0,
                            0};
  p.insert(p.end(), payload.begin(), payload.end());
  return p;
}

// A capture of `payloads`, each one UDP datagram to kPort.
void WriteCapture(const std::string& path, const std::vector<std::vector<uint8_t>>& payloads) {
  // A handle without a device, needed only to give the file its link type. DLT_RAW means that each
  // packet starts at its IP header, which is why RawUdp writes no Ethernet header.
  pcap_t* dead = pcap_open_dead(DLT_RAW, 65535);
  pcap_dumper_t* dumper = pcap_dump_open(dead, path.c_str());
  // An ASSERT returns from this helper only, so the calling test carries on and then fails at the
  // report.
  ASSERT_NE(dumper, nullptr) << pcap_geterr(dead);
  for (size_t n = 0; n < payloads.size(); ++n) {
    const std::vector<uint8_t> packet = RawUdp(payloads[n]);
    pcap_pkthdr header = {};
    // Packets are one second apart, in the order of `payloads`. Equal len and caplen mark each
    // packet as captured whole.
    header.ts.tv_sec = 1700000000 + static_cast<long>(n);
    header.len = header.caplen = static_cast<uint32_t>(packet.size());
    pcap_dump(reinterpret_cast<u_char*>(dumper), &header, packet.data());
  }
  // Closing the dumper flushes the file, which has to happen before WriteReport opens it.
  pcap_dump_close(dumper);
  pcap_close(dead);
}

// `count` binary64 frames from `first` on giving axis 0 the target 0.5 x sequence and axis 3
// the target 1000 + sequence.
std::vector<uint8_t> TargetMessage(int first, int count) {
  std::vector<std::vector<double>> frames;
  // One value per axis for axes 0 to 3, with the unrecorded axes 1 and 2 at zero. Sequence 11
  // gives {5.5, 0, 0, 1011}.
  for (int s = first; s < first + count; ++s) frames.push_back({0.5 * s, 0, 0, 1000.0 + s});
  std::vector<uint8_t> message;
  std::string error;
  // EXPECT rather than ASSERT, since a fatal assertion cannot be used in a function that returns a
  // value.
  EXPECT_TRUE(
      client::EncodeDataMessage(first, 0, client::Encoding::kBinary64, frames, message, &error))
      << error;
  return message;
}

// Two data messages of sequences 0 to kSentFrames - 1.
void WriteCapture(const std::string& path) {
  // Sequences 0 to 124 and 125 to 249. kSentFrames has to stay even, or the division would drop
  // the last frame.
  WriteCapture(
      path, {TargetMessage(0, kSentFrames / 2), TargetMessage(kSentFrames / 2, kSentFrames / 2)});
}

// The environment variable wins and is returned unchecked; otherwise the first executable match in
// PATH order is taken, with "chromium" before "chromium-browser" in each directory. Empty when
// there is none, which the caller turns into a skip.
std::string FindChromium() {
  if (const char* chosen = std::getenv("VELMORANT_CHROMIUM")) return chosen;
  const char* path = std::getenv("PATH");
  std::stringstream dirs(path != nullptr ? path : "");
  for (std::string dir; std::getline(dirs, dir, ':');) {
    for (const char* name : {"chromium", "chromium-browser"}) {
      const std::string candidate = dir + "/" + name;
      if (access(candidate.c_str(), X_OK) == 0) return candidate;
    }
  }
  return {};
}

// The page's DOM once its scripts ran, with the network and every background service off.
std::string DumpDom(const std::string& chromium, const std::string& page,
                    const std::string& profile, int* exitCode) {
  std::string command = "'" + chromium + "' --headless --disable-gpu";
  // Chromium refuses to run as root with its sandbox.
  if (geteuid() == 0) command += " --no-sandbox";
  // The virtual time budget lets the page's timers and scripts run before the DOM is printed.
  // Chromium's own messages go to /dev/null, so stdout holds the DOM alone.
  command +=
      " --disable-background-networking --disable-component-update --disable-sync"
      " --no-first-run --user-data-dir='" +
      profile + "' --virtual-time-budget=5000 --dump-dom 'file://" + page + "' 2>/dev/null";
  FILE* pipe = popen(command.c_str(), "r");
  std::string dom;
  // `exitCode` is left untouched here, so the caller's initial -1 stands and its check for 0
  // fails.
  if (pipe == nullptr) return dom;
  char buffer[65536];
  while (size_t n = fread(buffer, 1, sizeof(buffer), pipe)) dom.append(buffer, n);
  // Called only after the output was read to its end; it waits for the browser and yields its exit
  // status.
  const int status = pclose(pipe);
  *exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return dom;
}

// The page's text is checked first, so those checks still count on a machine where the browser
// part is skipped.
TEST(ReportTest, ChartsOfRecordingAndHostTargetsDrawOfflineInHeadlessChromium) {
  TempDir dir;
  WriteRecording(dir / "rec.csv");
  WriteCapture(dir / "host.pcap");
  std::string error;
  ASSERT_TRUE(tools::WriteReport(dir / "rec.csv", dir / "host.pcap", kPort, dir / "report.html",
                                 "bench <run> 7", &error))
      << error;

  const std::string html = ReadFile(dir / "report.html");
  EXPECT_EQ(Count(html, "<script src"), 0u) << "nothing may be fetched";
  EXPECT_EQ(Count(html, "<link"), 0u) << "nothing may be fetched";
  EXPECT_EQ(Count(html, "bench &lt;run&gt; 7"), 2u) << "title and heading, escaped";
  // Each row's currentSequence finds its frame; rows past the sent frames have none.
  EXPECT_NE(html.find("\"target\":[1000,1001,1002,"), std::string::npos);
  // Sequence 249 is the last one sent and has the target 1249; row 250 is the first without a
  // frame.
  EXPECT_NE(html.find(",1248,1249,null,null,"), std::string::npos);

  const std::string chromium = FindChromium();
  if (chromium.empty()) {
    GTEST_SKIP() << "no chromium on PATH and VELMORANT_CHROMIUM unset (CI installs it)";
  }
  std::filesystem::create_directory(dir / "profile");
  int exitCode = -1;
  const std::string dom = DumpDom(chromium, dir / "report.html", dir / "profile", &exitCode);
  ASSERT_EQ(exitCode, 0) << chromium << " failed";
  EXPECT_NE(dom.find("data-drawn=\"5\""), std::string::npos)
      << "four axis charts, the following error among them, and the queue chart drew:\n"
      << dom.substr(0, 2000);
  EXPECT_GE(Count(dom, "<canvas"), 5u);
  EXPECT_NE(dom.find("following error"), std::string::npos);
  // The option's value is the axis's position in the report, 0 or 1, while its label shows the
  // recorded index, 0 or 3.
  EXPECT_NE(dom.find("<option value=\"0\">axis 0</option><option value=\"1\">axis 3</option>"
                     "</select>"),
            std::string::npos);
  EXPECT_NE(dom.find("host target"), std::string::npos) << "the target's legend entry";
}

// The module applies the frames of a short message that fit, and every declared frame of an
// unknown encoding with the target 0.0; the report draws the same.
TEST(ReportTest, TargetsAreWhatTheModuleDecodes) {
  TempDir dir;
  WriteRecording(dir / "rec.csv");
  // Sequences 11 to 20 declared, 11 to 15 whole in the datagram (and a part of 16).
  std::vector<uint8_t> shortened = TargetMessage(11, 10);
  // An 18 byte header, five whole frames of 4 + 4 * 8 = 36 bytes and 7 bytes of the sixth: 205
  // bytes of the full 378. The header still declares ten frames.
  shortened.resize(18 + 5 * (4 + 4 * 8) + 7);
  // Sequences 21 to 30 in encoding 7.
  std::vector<uint8_t> unknown = TargetMessage(21, 10);
  // Byte 17, the last of the header, holds the encoding; the frames behind it stay as they were
  // written.
  unknown[17] = 7;
  WriteCapture(dir / "host.pcap", {shortened, unknown});
  std::string error;
  ASSERT_TRUE(tools::WriteReport(dir / "rec.csv", dir / "host.pcap", kPort, dir / "report.html", "",
                                 &error))
      << error;
  const std::string html = ReadFile(dir / "report.html");

  // Row r shows sequence r: none for 0 to 10, 16 to 20 and from 31 on.
  const auto series = [](const std::string& applied) {
    // Expected text from row 0 on: 11 nulls, the five applied values for rows 11 to 15, five nulls
    // for rows 16 to 20, ten zeros for rows 21 to 30, and a null showing that row 31 has no target
    // again.
    std::string s = "\"target\":[";
    for (int r = 0; r < 11; ++r) s += "null,";
    s += applied;
    for (int r = 16; r < 21; ++r) s += "null,";
    for (int r = 21; r < 31; ++r) s += "0,";
    return s + "null,";
  };
  EXPECT_NE(html.find(series("5.5,6,6.5,7,7.5,")), std::string::npos) << "axis 0";
  EXPECT_NE(html.find(series("1011,1012,1013,1014,1015,")), std::string::npos) << "axis 3";
}

// The report reads its columns by name: what a recorder adds changes nothing in it.
TEST(ReportTest, RecordingsOfEveryLayoutGiveTheSameReport) {
  TempDir dir;
  WriteCapture(dir / "host.pcap");
  std::string reports[3];
  const Layout layouts[] = {Layout::kFirst, Layout::kToday, Layout::kLater};
  for (int i = 0; i < 3; ++i) {
    SCOPED_TRACE(i);
    // The recordings have different names but the reports share a title, so the pages can be equal
    // only if the recording's name does not appear in them.
    const std::string recording = dir / ("rec" + std::to_string(i) + ".csv");
    WriteRecording(recording, layouts[i]);
    std::string error;
    ASSERT_TRUE(tools::WriteReport(recording, dir / "host.pcap", kPort, dir / "report.html",
                                   "layouts", &error))
        << error;
    reports[i] = ReadFile(dir / "report.html");
  }
  // Guards the comparisons below: three pages that all lacked their targets would be equal too.
  EXPECT_NE(reports[0].find("\"target\":[1000,1001,1002,"), std::string::npos);
  // Compared inside EXPECT_TRUE so that a failure does not print two whole pages.
  EXPECT_TRUE(reports[1] == reports[0]) << "today's recording draws as the first ones did";
  EXPECT_TRUE(reports[2] == reports[0]) << "unknown columns are passed over";
}

TEST(ReportTest, HeadersThatAreNotARecordingsNameWhatIsMissing) {
  const std::string fixed = runtime::kRecordingColumns;
  // Messages read path:line:field, the last being a field's number and not a character offset.
  // With 23 fixed columns p0 is field 24, and a fault in the second axis is reported at field 27.
  // A missing column is reported at field 1.
  const struct {
    std::string header;
    std::string message;
  } cases[] = {
      {"a,b,c", ":1:1: not a recording's header: no column 'time'"},
      {"cycle,t" + fixed.substr(fixed.find(",currentSequence")),
       ":1:1: not a recording's header: no column 'time'"},
      {"time,currentSequence,queuedFrames,starvationCount,heldFrameCount,skippedFrameCount",
       ":1:1: not a recording's header: no column 'queueResetCount'"},
      {fixed + ",p0,v0",
       ":1:24: not a recording's header: axes come as p<i>,v<i>,a<i>, not 'p0,v0'"},
      {fixed + ",p0,a0,v0",
       ":1:24: not a recording's header: axes come as p<i>,v<i>,a<i>, not 'p0,a0,v0'"},
      {fixed + ",p0,v0,a0,p1,v1,a2",
       ":1:27: not a recording's header: axes come as p<i>,v<i>,a<i>, not 'p1,v1,a2'"},
  };
  TempDir dir;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.header);
    const std::string recording = dir / "rec.csv";
    // The temporary stream closes at the end of this statement, so the header is on disk before
    // WriteReport reads it.
    std::ofstream(recording) << c.header << "\n";
    std::string error;
    EXPECT_FALSE(tools::WriteReport(recording, "", 0, dir / "report.html", "", &error));
    EXPECT_EQ(error, recording + c.message);
  }
}

TEST(ReportTest, LongRecordingsAreThinnedByStride) {
  TempDir dir;
  {
    std::ofstream out(dir / "rec.csv");
    out << kFirstRecordingColumns << ",p0,v0,a0\n";
    // Three times one less than the maximum: a stride of 3 then yields kReportMaxPoints - 1
    // points, and the last row fills the one remaining place. The literal times expected below
    // rest on a maximum of 20000, which makes 59997 rows.
    for (size_t r = 0; r < 3 * (tools::kReportMaxPoints - 1); ++r) {
      out << r << ',' << r << ",0,0,0,0,0,0,0,0,0,0,0," << r << ",0,0\n";
    }
  }
  std::string error;
  ASSERT_TRUE(tools::WriteReport(dir / "rec.csv", "", 0, dir / "report.html", "", &error)) << error;
  const std::string html = ReadFile(dir / "report.html");
  // Every third row, and the last one, which the stride would miss.
  EXPECT_NE(html.find("\"stride\":3,\"time\":[0,3,6,"), std::string::npos);
  // Row 59994 is the last multiple of 3 and row 59996 the last row, so the final step is 2 instead
  // of 3.
  EXPECT_NE(html.find(",59991,59994,59996],\"axes\""), std::string::npos);
  EXPECT_NE(html.find("\"target\":null"), std::string::npos) << "no capture, no targets";
}

// The command, as a user runs it.
TEST(ReportCommandTest, BadRecordingsExitTwoNamingTheLine) {
  const char* tool = std::getenv("VELMORANT_TOOL");
  if (tool == nullptr) GTEST_SKIP() << "VELMORANT_TOOL names the velmorant binary";
  TempDir dir;
  // Runs the report command with stderr merged into `output`, so error messages can be searched;
  // -1 stands for a command that did not exit normally.
  const auto run = [&](const std::string& arguments, std::string* output) {
    FILE* pipe = popen((std::string(tool) + " report " + arguments + " 2>&1").c_str(), "r");
    output->clear();
    char buffer[4096];
    while (size_t n = fread(buffer, 1, sizeof(buffer), pipe)) output->append(buffer, n);
    const int status = pclose(pipe);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  };
  std::string output;
  WriteRecording(dir / "rec.csv");
  // The slash binds tighter than the plus, so this joins two full paths: "<dir>/rec.csv -o
  // <dir>/ok.html".
  EXPECT_EQ(run(dir / "rec.csv -o " + dir / "ok.html", &output), 0) << output;
  EXPECT_TRUE(std::filesystem::exists(dir / "ok.html"));

  EXPECT_EQ(run(dir / "missing.csv -o " + dir / "a.html", &output), 2);
  EXPECT_NE(output.find("missing.csv"), std::string::npos) << output;

  {
    std::ofstream out(dir / "bad.csv");
    out << kFirstRecordingColumns << ",p0,v0,a0\n";
    out << "0,0,0,0,0,0,0,0,0,0,0,0,0,1,2,3\n";
    out << "1,0.001,0,0,0,0,0,0,0,0,0,0,0,1,x,3\n";
  }
  EXPECT_EQ(run(dir / "bad.csv -o " + dir / "b.html", &output), 2);
  EXPECT_NE(output.find("bad.csv:3:15"), std::string::npos) << output;
  // A recording that fails partway must leave no report behind.
  EXPECT_FALSE(std::filesystem::exists(dir / "b.html"));

  EXPECT_EQ(run(dir / "rec.csv --capture " + dir / "missing.pcap", &output), 2)
      << "a capture needs its port";
}

}  // namespace
}  // namespace velmorant
