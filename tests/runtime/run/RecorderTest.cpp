#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "client/VelmorantClient.h"
#include "runtime/run/Recorder.h"
#include "runtime/run/RuntimeHost.h"
#include "tests/runtime/LoopbackHarness.h"

namespace velmorant {
namespace {

// The target of `axis` in frame `sequence`: distinct for every axis and frame, exact in binary64.
double Target(int32_t sequence, int axis) { return sequence + 0.25 * axis; }

// `frames` frames from `sequence` on with the targets above, asking for `limitSet`.
std::vector<uint8_t> Frames(int32_t sequence, int frames, uint8_t limitSet) {
  std::vector<std::vector<double>> values(frames, std::vector<double>(kAxisCount));
  for (int i = 0; i < frames; ++i) {
    for (int axis = 0; axis < kAxisCount; ++axis) values[i][axis] = Target(sequence + i, axis);
  }
  std::vector<uint8_t> message;
  std::string error;
  EXPECT_TRUE(client::EncodeDataMessage(sequence, limitSet, client::Encoding::kBinary64, values,
                                        message, &error))
      << error;
  return message;
}

class RecorderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char path[] = "/tmp/velmorant-recorder-XXXXXX";
    close(mkstemp(path));
    recording = path;
  }
  void TearDown() override { std::remove(recording.c_str()); }

  std::string recording;
};

TEST_F(RecorderTest, HeaderGivesEachAxisItsFourColumnsInTheOrderAsked) {
  const std::string trailing = std::string(",") + runtime::kRecordingTrailingColumns;
  EXPECT_EQ(runtime::CRecorder::Header({7, 0}),
            runtime::kRecordingColumns + std::string(",p7,v7,a7,t7,p0,v0,a0,t0") + trailing);
  EXPECT_EQ(runtime::CRecorder::Header({}), runtime::kRecordingColumns + trailing);
}

// Each row carries the limit set, the status value and, per axis, the target of the frame the
// row applied, so the following error needs no capture.
TEST_F(RecorderTest, RowsCarryTheAppliedFramesTargetsLimitSetAndStatusValue) {
  runtime::RuntimeOptions options;
  options.module.port = testing::FreePort();
  options.task.simulatedTime = true;
  options.inputs.statusValue = 42;
  options.recordPath = recording;
  options.recordAxes = {49, 3};
  runtime::CRuntimeHost host(options);
  std::string error;
  ASSERT_TRUE(host.Start(&error, nullptr)) << error;
  testing::TestSocket application;
  // No limits on any axis.
  std::vector<uint8_t> limits;
  ASSERT_TRUE(client::EncodeParameterMessage(client::ParameterTag::kPar,
                                             std::vector<client::AxisRecord>(kAxisCount), {}, {},
                                             limits, &error))
      << error;
  application.SendTo(options.module.port, limits);
  application.SendTo(options.module.port, Frames(1, 4, 0));
  host.RunSimulated(3);
  // The latest message's choice counts, for the frames queued before it too; without limits
  // the switch waits for nothing.
  application.SendTo(options.module.port, Frames(5, 4, 1));
  host.RunSimulated(9);
  host.Stop();

  const testing::CsvFile table = testing::ReadCsvFile(recording);
  ASSERT_EQ(table.rows.size(), 12u);
  int switches = 0;
  for (size_t row = 0; row < table.rows.size(); ++row) {
    SCOPED_TRACE(row);
    ASSERT_EQ(table.rows[row].size(), table.names.size());
    EXPECT_EQ(table.Field(row, "statusValue"), "42");
    // Cycle 0 polls the datagrams, cycle 1 applies frame 1.
    if (row < 2) {
      EXPECT_EQ(table.Field(row, "limitSet"), "-1") << "no frame applied yet";
      continue;
    }
    const int32_t sequence = std::stoi(table.Field(row, "currentSequence"));
    EXPECT_EQ(sequence, std::min<int32_t>(static_cast<int32_t>(row) - 1, 8));
    switches += table.Field(row, "limitSet") != table.Field(row - 1, "limitSet") ? 1 : 0;
    for (int axis : options.recordAxes) {
      const std::string i = std::to_string(axis);
      EXPECT_EQ(table.Number(row, "t" + i), Target(sequence, axis)) << "axis " << axis;
    }
  }
  EXPECT_EQ(table.Field(2, "limitSet"), "0") << "frame 1, asked for set 0";
  EXPECT_EQ(table.Field(11, "limitSet"), "1");
  EXPECT_EQ(switches, 2) << "from -1 to 0, then to 1";
}

}  // namespace
}  // namespace velmorant
