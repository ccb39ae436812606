#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "runtime/run/Recorder.h"
#include "tests/runtime/LoopbackHarness.h"
#include "tests/tools/CommandHarness.h"

namespace velmorant {
namespace {

// The main job as a user runs it, and what it leaves behind.
class DemoTest : public testing::CommandFolderTest {};

TEST_F(DemoTest, LeavesRecordingCaptureAndReportThatReplaysTheSameTwice) {
  const uint16_t port = testing::FreePort();
  std::string output;
  ASSERT_EQ(Execute("demo --duration 2 --port " + std::to_string(port) + " -o " + folder, &output),
            0)
      << output;
  EXPECT_NE(output.find("frames"), std::string::npos) << output;
  EXPECT_NE(output.find("resets 0"), std::string::npos) << output;

  const std::vector<std::string> lines = testing::ReadLines(folder + "/recording.csv");
  ASSERT_GT(lines.size(), 1500u) << "about a row a millisecond";
  EXPECT_EQ(lines[0].rfind(runtime::kRecordingColumns, 0), 0u);
  EXPECT_EQ(testing::Split(lines[0]).size(),
            testing::Split(runtime::kRecordingColumns).size() +
                runtime::kColumnsPerRecordedAxis * 50u +
                testing::Split(runtime::kRecordingTrailingColumns).size());
  EXPECT_TRUE(std::filesystem::exists(folder + "/capture.pcap"));
  EXPECT_TRUE(std::filesystem::exists(folder + "/report.html"));

  // As the README replays it: the capture names the module's port.
  for (const char* name : {"/replay1.csv", "/replay2.csv"}) {
    std::string replayed;
    ASSERT_EQ(
        Execute("replay " + folder + "/capture.pcap --tail-cycles 200 --record " + folder + name,
                &replayed),
        0)
        << replayed;
    EXPECT_NE(replayed.find("datagrams for port " + std::to_string(port)), std::string::npos)
        << replayed;
  }
  const std::string first = testing::FileContents(folder + "/replay1.csv");
  EXPECT_GT(first.size(), 0u);
  EXPECT_EQ(first, testing::FileContents(folder + "/replay2.csv"));

  // The gentle sines of axes 0-9 never ring: a swing from full acceleration one way to full the
  // other way may follow a stop or a jump once, but never comes back within 50 cycles. A cycle
  // that applied no new frame (a message late on a busy machine) makes the target stand and the
  // axis brake, so swings within 50 cycles of one are the stream's, not the shaping's.
  const testing::CsvFile recording = testing::ReadCsvFile(folder + "/recording.csv");
  constexpr double kFullAcceleration = 0.99 * 1000;
  std::vector<bool> nearUnsteady(recording.rows.size(), false);
  for (size_t row = 1; row < recording.rows.size(); ++row) {
    if (recording.Number(row, "sequenceStep") == 1) continue;
    for (size_t r = row; r < std::min(row + 50, recording.rows.size()); ++r) nearUnsteady[r] = true;
  }
  for (int axis = 0; axis < 10; ++axis) {
    SCOPED_TRACE("axis " + std::to_string(axis));
    const std::string column = "a" + std::to_string(axis);
    size_t lastFull = 0;
    double lastSign = 0;
    size_t lastSwing = 0;
    bool swung = false;
    for (size_t row = 0; row < recording.rows.size(); ++row) {
      const double a = recording.Number(row, column);
      if (std::fabs(a) < kFullAcceleration || nearUnsteady[row]) continue;
      const double sign = a > 0 ? 1 : -1;
      if (lastSign != 0 && sign != lastSign && row - lastFull <= 50) {
        EXPECT_FALSE(swung && row - lastSwing <= 50)
            << "full acceleration swings back and forth at row " << row;
        swung = true;
        lastSwing = row;
      }
      lastFull = row;
      lastSign = sign;
    }
  }
}

}  // namespace
}  // namespace velmorant
