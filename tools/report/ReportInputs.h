#pragma once

// What the report is drawn from: the recording's rows and what the capture says the host sent.
// The report's writer reads through these; nothing here knows the page.

#include <cstddef>
#include <cstdint>
#include <limits>
#include <string>
#include <unordered_map>
#include <vector>

#include "hostlink/AxisLimits.h"
#include "tools/common/CsvReader.h"

namespace velmorant::tools {

/// No such column; for an index, none.
constexpr size_t kNone = std::numeric_limits<size_t>::max();

/// An axis of the recording: its index and where its columns are.
struct RecordedAxis {
  int index = 0;
  size_t column = 0;            // of p<i>; v<i> and a<i> follow
  size_t targetColumn = kNone;  // t<i>, where the recording has it
};

/// The recording's columns by name, and its axes.
struct RecordingLayout {
  std::vector<std::string> names;
  std::vector<RecordedAxis> axes;

  /// The column called `name`, kNone where the recording has none.
  size_t Find(const char* name) const;
};

/// What the capture says the module took in: the host's target of each recorded axis for every
/// sequence, and the limits. Both are placed by the order of the datagrams, not by their stamps,
/// as the capture's clock is not the recording's: a row's limits are those of the last parameter
/// message before the data message that brought its frame.
struct HostStream {
  struct Frame {
    size_t values;   // offset of the frame's targets
    size_t message;  // index of the datagram that brought it last
    uint8_t limitSetSelect;
  };
  struct Limits {
    size_t message;  // index of the parameter message
    std::vector<AxisLimits> set0;
    std::vector<AxisLimits> set1;
  };

  std::unordered_map<int32_t, Frame> frames;
  std::vector<double> targets;
  std::vector<Limits> limits;

  /// The frame of `sequence`; null where the host sent none.
  const Frame* Find(int32_t sequence) const;
  /// The limits in force when datagram `message` arrived; null before any parameter message.
  const Limits* Before(size_t message) const;
};

/// What the report is drawn from: the recording's layout and rows, and what the host sent where
/// there is a capture.
struct ReportInputs {
  RecordingLayout layout;
  CsvTable table;
  HostStream host;
  /// Whether a capture was read into `host`.
  bool withCapture = false;
};

/// Reads the recording at `recordingPath` and, unless `capturePath` is empty, the data and
/// parameter messages sent to `port` in the capture there. A last line cut off by a killed run
/// is left out, with a warning on stderr. False with `error` (if not null) for a file that cannot
/// be read, a header that is not a recording's, a malformed row (its line named), or a capture
/// without data messages for `port`.
bool ReadReportInputs(const std::string& recordingPath, const std::string& capturePath,
                      uint16_t port, ReportInputs& inputs, std::string* error);

/// Every value of a row the report draws, from the recording, and from the capture where the
/// recording does not have it.
class CRows {
 public:
  CRows(const CsvTable& table, const RecordingLayout& layout, const HostStream* host);

  /// The recording's whole rows.
  size_t Count() const { return table.Rows(); }
  double At(size_t row, size_t column) const { return table.Row(row)[column]; }
  /// The column's value; NaN for a column the recording does not have.
  double At(size_t row, const char* name) const;

  /// Whether the recording has the task's wake-up times.
  bool HasLatency() const { return wakeTime != kNone; }
  /// How late the task woke up for the row [us].
  double LatencyUs(size_t row) const { return (At(row, wakeTime) - At(row, time)) * 1e6; }

  /// Where the limit set in force comes from: the recording, the frames the host sent (its
  /// request, which a moving axis may hold off), or nowhere.
  const char* LimitSetSource() const;
  /// 0 or 1; -1 before the first frame or where nothing tells.
  int LimitSet(size_t row) const;

  /// Where the host's targets come from: the recording, the capture, or nowhere.
  const char* TargetSource() const;
  bool HasTargets() const { return TargetSource() != nullptr; }
  /// The host's target of recorded axis `k` for the row's frame; NaN where none is known. The
  /// recording's own column wins: it holds what the module applied.
  double Target(size_t k, size_t row) const;

  bool HasLimits() const { return host != nullptr; }
  /// The limits of recorded axis `k` in the row's limit set; null where they are not known.
  const AxisLimits* Limits(size_t k, size_t row) const;

 private:
  const HostStream::Frame* HostFrame(size_t row) const;

  const CsvTable& table;
  const RecordingLayout& layout;
  const HostStream* host;
  size_t time;
  size_t wakeTime;
  size_t sequence;
  size_t limitSet;
};

}  // namespace velmorant::tools
