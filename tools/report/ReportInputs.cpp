#include "tools/report/ReportInputs.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <limits>

#include "hostlink/DataMessage.h"
#include "hostlink/DatagramTag.h"
#include "hostlink/ParameterMessage.h"
#include "tools/capture/CaptureReader.h"

namespace velmorant::tools {

namespace {

bool Fail(std::string* error, const std::string& message) {
  if (error != nullptr) *error = message;
  return false;
}

std::vector<std::string> Split(const std::string& line) {
  std::vector<std::string> cells;
  size_t start = 0;
  for (;;) {
    const size_t comma = line.find(',', start);
    cells.push_back(line.substr(start, comma - start));
    if (comma == std::string::npos) return cells;
    start = comma + 1;
  }
}

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// The columns the report needs. It finds them, and the axes, by name: columns it does not know,
// those of newer recorders among them, are passed over, and those of later recorders it takes
// where they are.
const char* const kRequiredColumns[] = {
    "time",           "currentSequence",   "queuedFrames",   "starvationCount",
    "heldFrameCount", "skippedFrameCount", "queueResetCount"};

// "p12" gives "12"; anything but p and one or two digits gives "".
std::string AxisIndex(const std::string& name) {
  const std::string index = name.size() > 1 ? name.substr(1) : std::string();
  const bool digits = name[0] == 'p' && !index.empty() && index.size() <= 2 &&
                      index.find_first_not_of("0123456789") == std::string::npos;
  return digits ? index : std::string();
}

bool ReadHeader(const std::string& path, RecordingLayout& layout, std::string* error) {
  std::ifstream in(path);
  if (!in) return Fail(error, path + ": cannot open the recording");
  std::string line;
  std::getline(in, line);
  if (!line.empty() && line.back() == '\r') line.pop_back();
  layout.names = Split(line);
  for (const char* name : kRequiredColumns) {
    if (layout.Find(name) == kNone) {
      return Fail(error,
                  CsvPosition(path, 1, 1) + ": not a recording's header: no column '" + name + "'");
    }
  }
  for (size_t c = 0; c < layout.names.size(); ++c) {
    const std::string& p = layout.names[c];
    const std::string index = p.empty() ? std::string() : AxisIndex(p);
    if (index.empty()) continue;
    const size_t end = std::min(c + 3, layout.names.size());
    if (end != c + 3 || layout.names[c + 1] != "v" + index || layout.names[c + 2] != "a" + index) {
      std::string found = p;
      for (size_t i = c + 1; i < end; ++i) found += "," + layout.names[i];
      return Fail(error, CsvPosition(path, 1, c + 1) +
                             ": not a recording's header: axes come as p<i>,v<i>,a<i>, not '" +
                             found + "'");
    }
    RecordedAxis axis{std::stoi(index), c};
    c += 2;
    if (c + 1 < layout.names.size() && layout.names[c + 1] == "t" + index) axis.targetColumn = ++c;
    layout.axes.push_back(axis);
  }
  return true;
}

bool ReadHostStream(const std::string& path, uint16_t port, const std::vector<RecordedAxis>& axes,
                    HostStream& host, std::string* error) {
  Capture capture;
  std::string message;
  if (!ReadCapture(path, port, capture, message)) return Fail(error, path + ": " + message);
  // The module's own limit sets, changed by each parameter message exactly as it changes them.
  AxisLimits set1[kAxisCount] = {};
  AxisLimits set0[kAxisCount] = {};
  HostDataBlock blocks[2] = {};
  for (size_t n = 0; n < capture.datagrams.size(); ++n) {
    const uint8_t* p = capture.datagrams[n].payload.data();
    const auto length = static_cast<uint32_t>(capture.datagrams[n].payload.size());
    const DatagramKind kind = ClassifyDatagram(p, length);
    if (kind == DatagramKind::kParameters || kind == DatagramKind::kParameters2 ||
        kind == DatagramKind::kParameters3) {
      ApplyParameterMessage(kind, p, length, set1, set0, blocks);
      HostStream::Limits limits{n, {}, {}};
      for (const RecordedAxis& axis : axes) {
        const bool inModule = axis.index < kAxisCount;
        limits.set0.push_back(inModule ? set0[axis.index] : AxisLimits());
        limits.set1.push_back(inModule ? set1[axis.index] : AxisLimits());
      }
      host.limits.push_back(std::move(limits));
      continue;
    }
    DataMessageHeader header;
    if (kind != DatagramKind::kData || !ReadDataMessageHeader(p, length, header)) continue;
    // Exactly the frames and values the module takes in: those that fit, all declared ones
    // with 0.0 in an unknown encoding, 0.0 for the axes beyond the frame's values. The module has
    // no axis beyond kAxisCount.
    const uint32_t frames = DecodableFrames(header, length);
    for (uint32_t i = 0; i < frames; ++i) {
      double values[kDecodedFrameValues];
      DecodeFrameValues(header, p, length, i, values);
      const auto sequence = static_cast<int32_t>(static_cast<uint32_t>(header.sequence) + i);
      auto [it, fresh] =
          host.frames.emplace(sequence, HostStream::Frame{host.targets.size(), n, 0});
      if (fresh) host.targets.resize(host.targets.size() + axes.size());
      it->second.message = n;
      it->second.limitSetSelect = header.limitSetSelect;
      for (size_t k = 0; k < axes.size(); ++k) {
        const auto axis = static_cast<size_t>(axes[k].index);
        host.targets[it->second.values + k] =
            axis < static_cast<size_t>(kAxisCount) ? values[axis] : 0.0;
      }
    }
  }
  if (host.frames.empty()) {
    return Fail(error, path + ": no data messages to port " + std::to_string(port) + " among " +
                           std::to_string(capture.datagrams.size()) + " datagrams");
  }
  return true;
}

}  // namespace

size_t RecordingLayout::Find(const char* name) const {
  const auto it = std::find(names.begin(), names.end(), name);
  return it == names.end() ? kNone : static_cast<size_t>(it - names.begin());
}

const HostStream::Frame* HostStream::Find(int32_t sequence) const {
  const auto it = frames.find(sequence);
  return it == frames.end() ? nullptr : &it->second;
}

const HostStream::Limits* HostStream::Before(size_t message) const {
  const auto after = std::partition_point(limits.begin(), limits.end(),
                                          [&](const Limits& l) { return l.message < message; });
  return after == limits.begin() ? nullptr : &*(after - 1);
}

bool ReadReportInputs(const std::string& recordingPath, const std::string& capturePath,
                      uint16_t port, ReportInputs& inputs, std::string* error) {
  RecordingLayout& layout = inputs.layout;
  CsvTable& table = inputs.table;
  if (!ReadHeader(recordingPath, layout, error)) return false;
  std::string message;
  if (!ReadCsv(recordingPath, layout.names.size(), 0, 0, table, message, LastLine::kMayBeCut)) {
    return Fail(error, message);
  }
  if (table.cutLine != 0) {
    // A run killed mid-row leaves its last line unfinished: the rows before it are sound.
    std::fprintf(stderr,
                 "velmorant report: warning: %s: its last line is cut off (the run did not end "
                 "cleanly); charting the %zu whole rows before it\n",
                 CsvPosition(recordingPath, table.cutLine, 1).c_str(), table.Rows());
  }
  inputs.withCapture = !capturePath.empty();
  if (inputs.withCapture && !ReadHostStream(capturePath, port, layout.axes, inputs.host, error)) {
    return false;
  }
  return true;
}

CRows::CRows(const CsvTable& table, const RecordingLayout& layout, const HostStream* host)
    : table(table),
      layout(layout),
      host(host),
      time(layout.Find("time")),
      wakeTime(layout.Find("wakeTime")),
      sequence(layout.Find("currentSequence")),
      limitSet(layout.Find("limitSet")) {}

double CRows::At(size_t row, const char* name) const {
  const size_t column = layout.Find(name);
  return column == kNone ? kNaN : At(row, column);
}

const char* CRows::LimitSetSource() const {
  if (limitSet != kNone) return "recording";
  return host != nullptr ? "host request" : nullptr;
}

int CRows::LimitSet(size_t row) const {
  if (limitSet != kNone) return At(row, limitSet) < 0 ? -1 : static_cast<int>(At(row, limitSet));
  const HostStream::Frame* frame = HostFrame(row);
  return frame == nullptr ? -1 : (frame->limitSetSelect == 0 ? 0 : 1);
}

const char* CRows::TargetSource() const {
  if (!layout.axes.empty() && layout.axes[0].targetColumn != kNone && limitSet != kNone) {
    return "recording";
  }
  return host != nullptr ? "capture" : nullptr;
}

double CRows::Target(size_t k, size_t row) const {
  const RecordedAxis& axis = layout.axes[k];
  if (axis.targetColumn != kNone && limitSet != kNone) {
    return At(row, limitSet) < 0 ? kNaN : At(row, axis.targetColumn);
  }
  const HostStream::Frame* frame = HostFrame(row);
  return frame == nullptr ? kNaN : host->targets[frame->values + k];
}

const AxisLimits* CRows::Limits(size_t k, size_t row) const {
  const HostStream::Frame* frame = HostFrame(row);
  const int set = LimitSet(row);
  if (frame == nullptr || set < 0) return nullptr;
  const HostStream::Limits* limits = host->Before(frame->message);
  if (limits == nullptr) return nullptr;
  return set == 0 ? &limits->set0[k] : &limits->set1[k];
}

const HostStream::Frame* CRows::HostFrame(size_t row) const {
  if (host == nullptr) return nullptr;
  const double s = At(row, sequence);
  const bool whole = s == std::trunc(s) && s >= std::numeric_limits<int32_t>::min() &&
                     s <= std::numeric_limits<int32_t>::max();
  return whole ? host->Find(static_cast<int32_t>(s)) : nullptr;
}

}  // namespace velmorant::tools
