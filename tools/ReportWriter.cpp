/*
 * Turns a recorded CSV run, and optionally a capture of the data messages sent to it, into one
 * HTML page with script, styles and data inlined. WriteReport reads the header first, because it
 * settles the column count and the axis positions, then the rows, then the targets decoded from
 * the capture. DataJson thins the rows and joins each one kept to its target by sequence number,
 * and Fill places the result in the embedded template. Input failures leave their reason in the
 * error string and end the work before the output file is opened.
 */
#include "tools/ReportWriter.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <limits>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "hostlink/DataMessage.h"
#include "hostlink/DatagramTag.h"
#include "tools/CaptureReader.h"
#include "tools/CsvReader.h"

namespace velmorant::tools {

namespace report_assets {
// Generated from report/ by report/EmbedAssets.cmake.
extern const unsigned char kUplotJs[];
// The extern matters: a const at namespace scope otherwise has internal linkage and would not
// refer to the generated definition.
extern const size_t kUplotJsSize;
extern const unsigned char kUplotCss[];
extern const size_t kUplotCssSize;
extern const unsigned char kTemplate[];
extern const size_t kTemplateSize;
}  // namespace report_assets

namespace {

// A view over the embedded bytes, without a copy. The size is passed along because the bytes are
// not taken to end in a null.
std::string_view Asset(const unsigned char* bytes, size_t size) {
  return {reinterpret_cast<const char*>(bytes), size};
}

// Returns false in all cases so that a caller can report and leave in one statement; a null error
// drops the message.
bool Fail(std::string* error, const std::string& message) {
  if (error != nullptr) *error = message;
  return false;
}

// Keeps empty cells, so positions match the columns: "a,,b" gives three cells and an empty line
// gives one empty cell. Quotes have no special meaning here.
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

struct RecordedAxis {
  int index = 0;
  size_t column = 0;  // of p<i>; v<i> and a<i> follow
};

// The columns the report draws. It finds them, and the axes, by name: columns it does not know,
// those of newer recorders among them, are passed over.
const char* const kDrawnColumns[] = {
    "time",           "currentSequence",   "queuedFrames",   "starvationCount",
    "heldFrameCount", "skippedFrameCount", "queueResetCount"};

// The position of a name in `names` is its column in the table, so the order of the header must be
// kept.
struct Layout {
  std::vector<std::string> names;
  std::vector<RecordedAxis> axes;

  size_t Column(const char* name) const {
    for (size_t i = 0; i < names.size(); ++i) {
      if (names[i] == name) return i;
    }
    // A missing name also gives 0, the same as the first column. Callers ask only for names in
    // kDrawnColumns, which ReadHeader has already found.
    return 0;
  }
  bool Has(const char* name) const {
    return std::find(names.begin(), names.end(), name) != names.end();
  }
};

// "p12" gives "12"; anything but p and one or two digits gives "".
std::string AxisIndex(const std::string& name) {
  const std::string index = name.size() > 1 ? name.substr(1) : std::string();
  const bool digits = name[0] == 'p' && !index.empty() && index.size() <= 2 &&
                      index.find_first_not_of("0123456789") == std::string::npos;
  return digits ? index : std::string();
}

bool ReadHeader(const std::string& path, Layout& layout, std::string* error) {
  std::ifstream in(path);
  if (!in) return Fail(error, path + ": cannot open the recording");
  std::string line;
  // An empty file leaves the line empty, which then fails below for lack of the first drawn
  // column.
  std::getline(in, line);
  // getline strips only the line feed, so a CRLF file would otherwise leave a carriage return in
  // the last column's name.
  if (!line.empty() && line.back() == '\r') line.pop_back();
  layout.names = Split(line);
  for (const char* name : kDrawnColumns) {
    if (!layout.Has(name)) {
      return Fail(error,
                  CsvPosition(path, 1, 1) + ": not a recording's header: no column '" + name + "'");
    }
  }
  for (size_t c = 0; c < layout.names.size(); ++c) {
    const std::string& p = layout.names[c];
    const std::string index = p.empty() ? std::string() : AxisIndex(p);
    if (index.empty()) continue;
    // Clamped so that the names can be quoted in the error without running past the header. With
    // 10 columns and p at 8, end is 10 rather than 11, and the triple is refused as incomplete.
    const size_t end = std::min(c + 3, layout.names.size());
    // The index is compared as text, so p01 needs v01 and a01, not v1 and a1.
    if (end != c + 3 || layout.names[c + 1] != "v" + index || layout.names[c + 2] != "a" + index) {
      std::string found = p;
      for (size_t i = c + 1; i < end; ++i) found += "," + layout.names[i];
      return Fail(error, CsvPosition(path, 1, c + 1) +
                             ": not a recording's header: axes come as p<i>,v<i>,a<i>, not '" +
                             found + "'");
    }
    layout.axes.push_back({std::stoi(index), c});
    // Together with the loop's own step this moves past v and a to the column after the triple.
    c += 2;
  }
  return true;
}

// The host's target of each recorded axis for every sequence the data messages carried; a
// sequence sent again takes its latest values, as the module would.
struct Targets {
  size_t axes = 0;
  // Offsets into `values` rather than pointers, because the vector may move its storage as it
  // grows. Each sequence owns one run of doubles there, in the order of the recorded axes.
  std::unordered_map<int32_t, size_t> offsets;
  std::vector<double> values;

  // Null for a sequence the capture did not carry. The pointer holds only until `values` next
  // grows, so lookups belong after ReadTargets is done.
  const double* Find(int32_t sequence) const {
    const auto it = offsets.find(sequence);
    return it == offsets.end() ? nullptr : values.data() + it->second;
  }
};

bool ReadTargets(const std::string& path, uint16_t port, const std::vector<RecordedAxis>& axes,
                 Targets& targets, std::string* error) {
  Capture capture;
  std::string message;
  if (!ReadCapture(path, port, capture, message)) return Fail(error, path + ": " + message);
  targets.axes = axes.size();
  for (const runtime::ReplayDatagram& d : capture.datagrams) {
    const uint8_t* p = d.payload.data();
    const auto length = static_cast<uint32_t>(d.payload.size());
    DataMessageHeader header;
    // Other kinds of datagram and unreadable headers are passed over without failing the report.
    if (ClassifyDatagram(p, length) != DatagramKind::kData ||
        !ReadDataMessageHeader(p, length, header)) {
      continue;
    }
    // Exactly the frames and values the module takes in: those that fit, all declared ones
    // with 0.0 in an unknown encoding, 0.0 for the axes beyond the frame's values. The module has
    // no axis beyond kAxisCount.
    const uint32_t frames = DecodableFrames(header, length);
    for (uint32_t i = 0; i < frames; ++i) {
      double values[kDecodedFrameValues];
      DecodeFrameValues(header, p, length, i, values);
      // Added as unsigned so that the count wraps instead of overflowing a signed integer:
      // 2147483647 plus 1 becomes -2147483648.
      const auto sequence = static_cast<int32_t>(static_cast<uint32_t>(header.sequence) + i);
      // emplace keeps the old offset when the sequence is already known, so a repeat overwrites
      // its values in place. With two axes, sequence 100 gets offset 0 and 101 gets offset 2; a
      // second 100 writes to 0 and 1 again.
      auto [it, fresh] = targets.offsets.emplace(sequence, targets.values.size());
      if (fresh) targets.values.resize(targets.values.size() + axes.size());
      for (size_t k = 0; k < axes.size(); ++k) {
        // A header can name axes up to p99, so the index is checked before it is used on the
        // decoded values.
        const auto axis = static_cast<size_t>(axes[k].index);
        targets.values[it->second + k] =
            axis < static_cast<size_t>(kAxisCount) ? values[axis] : 0.0;
      }
    }
  }
  // A capture that yields no target at all is an error, not a report with empty target curves.
  if (targets.offsets.empty()) {
    return Fail(error, path + ": no data messages to port " + std::to_string(port) + " among " +
                           std::to_string(capture.datagrams.size()) + " datagrams");
  }
  return true;
}

void AppendNumber(std::string& out, double v) {
  // JSON has no NaN or infinity. Null stands in for them, which is also how a row without a target
  // reaches the page.
  if (!std::isfinite(v)) {
    out += "null";
    return;
  }
  char text[32];
  std::snprintf(text, sizeof(text), "%.10g", v);
  out += text;
}

// Safe inside <script>: no '<' can end the element early.
void AppendJsonString(std::string& out, const std::string& s) {
  out += '"';
  for (const char c : s) {
    const auto u = static_cast<unsigned char>(c);
    if (c == '"' || c == '\\') {
      out += '\\';
      out += c;
    } else if (u < 0x20 || c == '<' || c == '>' || c == '&') {
      char escape[8];
      std::snprintf(escape, sizeof(escape), "\\u%04x", u);
      out += escape;
    } else {
      out += c;
    }
  }
  out += '"';
}

// Works character by character, so the ampersands it writes are not escaped a second time.
std::string EscapeHtml(const std::string& s) {
  std::string out;
  for (const char c : s) {
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '"':
        out += "&quot;";
        break;
      default:
        out += c;
    }
  }
  return out;
}

std::string BaseName(const std::string& path) {
  const size_t slash = path.find_last_of('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

// `get` maps a table row to its number. All series are built from the same `rows`, so their points
// line up by position.
template <typename Get>
void AppendSeries(std::string& out, const std::vector<size_t>& rows, Get get) {
  out += '[';
  for (size_t i = 0; i < rows.size(); ++i) {
    if (i > 0) out += ',';
    AppendNumber(out, get(rows[i]));
  }
  out += ']';
}

std::string DataJson(const CsvTable& table, const Layout& layout, const Targets* targets,
                     const std::string& title, const std::string& capturePath) {
  // One point short of the limit in the stride leaves room for the last row.
  const size_t stride = table.Rows() <= kReportMaxPoints
                            ? 1
                            : (table.Rows() + kReportMaxPoints - 2) / (kReportMaxPoints - 1);
  std::vector<size_t> rows;
  for (size_t r = 0; r < table.Rows(); r += stride) rows.push_back(r);
  if (rows.back() != table.Rows() - 1) rows.push_back(table.Rows() - 1);

  // The inner lambda outlives the call that makes it, so it copies `c`; the table is held by
  // reference and stays alive throughout.
  const auto column = [&](size_t c) { return [&table, c](size_t r) { return table.Row(r)[c]; }; };
  const size_t sequenceColumn = layout.Column("currentSequence");

  std::string out = "{\"title\":";
  AppendJsonString(out, title);
  out += ",\"capture\":";
  if (targets != nullptr) {
    AppendJsonString(out, BaseName(capturePath));
  } else {
    out += "null";
  }
  out += ",\"rows\":" + std::to_string(table.Rows()) + ",\"stride\":" + std::to_string(stride);
  out += ",\"time\":";
  AppendSeries(out, rows, column(layout.Column("time")));
  out += ",\"axes\":[";
  for (size_t k = 0; k < layout.axes.size(); ++k) {
    const size_t c = layout.axes[k].column;
    out += k > 0 ? ",{" : "{";
    out += "\"index\":" + std::to_string(layout.axes[k].index) + ",\"p\":";
    AppendSeries(out, rows, column(c));
    out += ",\"v\":";
    AppendSeries(out, rows, column(c + 1));
    out += ",\"a\":";
    AppendSeries(out, rows, column(c + 2));
    out += ",\"target\":";
    if (targets == nullptr) {
      out += "null";
    } else {
      AppendSeries(out, rows, [&](size_t r) {
        const double s = table.Row(r)[sequenceColumn];
        // The sequence comes from the CSV as a double. NaN fails the first comparison, fractions
        // such as 12.5 fail it too, and the range check comes before the cast because converting
        // an out-of-range double is undefined.
        const bool whole = s == std::trunc(s) && s >= std::numeric_limits<int32_t>::min() &&
                           s <= std::numeric_limits<int32_t>::max();
        const double* frame = whole ? targets->Find(static_cast<int32_t>(s)) : nullptr;
        // `k` counts recorded axes, matching the order in which ReadTargets stored them; it is not
        // the axis index. NaN is written as null.
        return frame != nullptr ? frame[k] : std::numeric_limits<double>::quiet_NaN();
      });
    }
    out += '}';
  }
  out += "],\"queue\":{";
  const char* const queue[] = {"queuedFrames", "starvationCount", "heldFrameCount",
                               "skippedFrameCount", "queueResetCount"};
  for (const char* name : queue) {
    // Compares pointers, not text, which is enough to recognise the first entry of this array.
    if (name != queue[0]) out += ',';
    AppendJsonString(out, name);
    out += ':';
    AppendSeries(out, rows, column(layout.Column(name)));
  }
  out += "}}";
  return out;
}

// Fills the template's @@NAME@@ markers; what is put in is not searched again.
std::string Fill(std::string_view page, const std::string& title, const std::string& data) {
  std::string out;
  out.reserve(page.size() + report_assets::kUplotJsSize + data.size());
  size_t at = 0;
  for (;;) {
    const size_t open = page.find("@@", at);
    // A marker that is not closed also gives npos, so the loop ends and the rest of the page is
    // copied as it stands.
    const size_t close = open == std::string_view::npos ? open : page.find("@@", open + 2);
    if (close == std::string_view::npos) break;
    out.append(page.substr(at, open - at));
    // In "a@@TITLE@@b", open is 1 and close is 8, so the name is the 5 characters from 3 and the
    // search resumes at 10.
    const std::string_view name = page.substr(open + 2, close - open - 2);
    if (name == "TITLE") {
      out += EscapeHtml(title);
    } else if (name == "UPLOT_JS") {
      out.append(Asset(report_assets::kUplotJs, report_assets::kUplotJsSize));
    } else if (name == "UPLOT_CSS") {
      out.append(Asset(report_assets::kUplotCss, report_assets::kUplotCssSize));
    } else if (name == "DATA") {
      out += data;
    } else {
      // An unknown name is copied through with its markers.
      out.append(page.substr(open, close + 2 - open));
    }
    at = close + 2;
  }
  out.append(page.substr(at));
  return out;
}

}  // namespace

bool WriteReport(const std::string& recordingPath, const std::string& capturePath, uint16_t port,
                 const std::string& outputPath, const std::string& title, std::string* error) {
  Layout layout;
  if (!ReadHeader(recordingPath, layout, error)) return false;
  CsvTable table;
  std::string message;
  // The header's column count is passed on, so `table` and `layout` describe the same columns.
  if (!ReadCsv(recordingPath, layout.names.size(), 0, 0, table, message)) {
    return Fail(error, message);
  }
  Targets targets;
  // An empty capture path means a report without targets; `port` is then not used.
  const bool withTargets = !capturePath.empty();
  if (withTargets && !ReadTargets(capturePath, port, layout.axes, targets, error)) return false;

  const std::string heading =
      title.empty() ? "velmorant report: " + BaseName(recordingPath) : title;
  const std::string page =
      Fill(Asset(report_assets::kTemplate, report_assets::kTemplateSize), heading,
           DataJson(table, layout, withTargets ? &targets : nullptr, heading, capturePath));

  // Truncates an existing file, so it comes only after the whole page has been built; bad input
  // leaves an earlier report untouched. Binary mode keeps the bytes as they are.
  std::ofstream out(outputPath, std::ios::binary | std::ios::trunc);
  if (!out) return Fail(error, outputPath + ": cannot create the report");
  out.write(page.data(), static_cast<std::streamsize>(page.size()));
  // Closing flushes the buffer, so the check that follows also catches a write that fails late, as
  // on a full disk.
  out.close();
  if (!out) return Fail(error, outputPath + ": cannot write the report");
  return true;
}

}  // namespace velmorant::tools
