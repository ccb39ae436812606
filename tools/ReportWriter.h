#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace velmorant::tools {

/// Series longer than this are thinned by a fixed stride (every k-th row, the last one always
/// kept) so that a report of a long recording stays small enough for a browser.
constexpr size_t kReportMaxPoints = 20000;

/// Writes `outputPath`, one HTML file that needs nothing else (uPlot is inside): for each axis
/// of the recording at `recordingPath` (a `run --record` or `replay --record` CSV) charts of
/// position, velocity and acceleration, and one of the queue and the counters over time.
/// With a `capturePath`, the host's target (the value for the axis in the frame whose sequence
/// is the row's currentSequence, taken from the data messages sent to `port`) is drawn with the
/// position. An empty `title` names the recording. False with `error` (if not null) for a file
/// that cannot be read or written, a header that is not a recording's, a malformed row (its
/// line named), or a capture without data messages for `port`.
bool WriteReport(const std::string& recordingPath, const std::string& capturePath, uint16_t port,
                 const std::string& outputPath, const std::string& title, std::string* error);

}  // namespace velmorant::tools
