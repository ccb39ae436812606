/*
 * Turns the typed arguments into a checked Plan, then sends the limits and a paced run of data
 * messages over UDP until the frames run out or a stop signal arrives. AddStreamCommand binds the
 * options to a StreamArguments, which Stream reads later; nothing is sent before BuildPlan has
 * accepted it. In the loop, NextBatch decides which frames a message carries, the plan's source
 * fills them in, the client library encodes them, and the send waits for a deadline counted from
 * one common start. Failures, lateness and counts are gathered on the way and reported on stderr
 * at the end.
 */
#include "tools/stream/StreamCommand.h"

#include "tools/common/CommandSupport.h"

#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <optional>

#include "client/VelmorantClient.h"
#include "hostlink/WireCodec.h"
#include "net/Clock.h"
#include "net/UdpSocket.h"
#include "runtime/realtime/ThreadPlacement.h"
#include "tools/common/CommandLine.h"
#include "tools/common/CsvReader.h"
#include "tools/common/RealTimeOptions.h"
#include "tools/stream/SendLateness.h"
#include "tools/stream/StreamFrames.h"
#include "tools/stream/StreamListener.h"

namespace velmorant::tools {

namespace {

using net::kNsPerSecond;
// IPv4's limit, whatever the interface.
constexpr size_t kMaxUdpPayload = 65507;
// The progress bar is redrawn at most this often [ns].
constexpr int64_t kProgressIntervalNs = kNsPerSecond / 10;
// Above this many frames per message the module's buffer rule holds frames back as a reserve.
constexpr int kMaxFramesWithoutReserve = 20;
// The buffer rule judges a message short when it brings more than this many frames beyond those
// held, so a reserve of up to F minus this stays queued.
constexpr int kShortMessageMargin = 15;

// False when a stop was asked for before `deadline`.
bool SleepUntil(int64_t deadline) {
  // The deadline is absolute, so a wait that ends early is taken up again without lengthening the
  // total. The request is tested before each wait and once more after the last, so a stop that
  // arrives just as the deadline passes still counts.
  while (!StopSignals::Requested() && !net::SleepUntil(deadline)) {
  }
  return !StopSignals::Requested();
}

// The shortest text that reads back as `value`: "32768", not "32768.000000".
std::string FormatNumber(double value) {
  char text[32];
  // The result needs no error check, as the shortest form of a double fits in 24 characters.
  // to_chars picks the shorter of plain and exponent notation, so 100000 becomes "1e+05". It
  // writes no terminating zero, hence the end pointer below.
  const auto result = std::to_chars(text, text + sizeof(text), value);
  return std::string(text, result.ptr);
}

// Fills the block from its front, two digits per byte: "0a1F" gives 0x0A, 0x1F. Empty text
// succeeds and changes nothing, which is how an option left out passes. After a failure the block
// may already hold the bytes before the bad digit, so the caller must not use it.
bool ParseHostData(const std::string& option, const std::string& text, client::HostDataBlock& block,
                   std::string& error) {
  const auto digit = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  // Both tests must hold before the first pass: an even length lets the loop read text[i + 1], and
  // the upper bound keeps i / 2 inside the block.
  bool good = text.size() % 2 == 0 && text.size() <= 2 * sizeof(block.bytes);
  for (size_t i = 0; good && i < text.size(); i += 2) {
    const int high = digit(text[i]);
    const int low = digit(text[i + 1]);
    good = high >= 0 && low >= 0;
    if (good) block.bytes[i / 2] = static_cast<uint8_t>(high * 16 + low);
  }
  if (!good) error = option + ": expected up to 32 bytes as hex digits, got '" + text + "'";
  return good;
}

// Everything the arguments ask for, checked and ready to send.
struct Plan {
  net::Endpoint to;
  std::vector<uint8_t> limits;
  // Optional because a CFrameSource can only be made by its factories. BuildFrames sets it on each
  // path that succeeds, and Stream dereferences it without asking.
  std::optional<CFrameSource> source;
  std::string trajectory;
  /// Frames to send; 0 = until interrupted.
  uint64_t frames = 0;
  uint64_t framesPerMessage = 10;
  /// Frames from one message's start to the next: framesPerMessage / overlap.
  uint64_t step = 10;
  uint64_t overlap = 1;
  client::Encoding encoding = client::Encoding::kBinary64;
  uint8_t limitSet = 0;
  int32_t startSequence = 1;
  // Time from one message's start to the next, with its fraction kept: 10 new frames at 3000 per
  // second take 3333333.33 ns.
  double messagePeriodNs = 0;
  int64_t repeatLimitsNs = 0;
  std::optional<net::Endpoint> listen;
  runtime::ThreadPlacement placement;
};

// Gathers one record per axis, from the file or from the uniform options, and encodes them once.
// The bytes in plan.limits are then sent unchanged at the start and at each repeat.
bool BuildLimits(const StreamArguments& a, Plan& plan, std::string& error) {
  std::vector<client::AxisRecord> records;
  if (!a.limits.empty()) {
    CsvTable table;
    if (!ReadCsv(a.limits, 9, 0, client::kMaxAxes, table, error)) return false;
    for (size_t axis = 0; axis < table.Rows(); ++axis) {
      const double* v = table.Row(axis);
      // The members are filled by position, so the file's column order must match the order in
      // AxisRecord: set 1 comes before set 0, as the help of --limits says.
      records.push_back({v[0], v[1], v[2], v[3], v[4], v[5], v[6], v[7], v[8]});
    }
  } else {
    if (a.maxVelocity < 0 || a.maxAcceleration < 0) {
      error = "--max-velocity and --max-acceleration must not be negative (0 = unlimited)";
      return false;
    }
    // Negating the comparison makes a NaN bound fail as well. Equal bounds pass.
    if (!(a.minPosition <= a.maxPosition)) {
      error = "--min-position must not be above --max-position";
      return false;
    }
    client::AxisRecord record;
    // Both sets get the same values, so with uniform limits --limit-set does not change which
    // numbers apply.
    record.set1MaxVelocity = record.set0MaxVelocity = a.maxVelocity;
    record.set1MaxAcceleration = record.set0MaxAcceleration = a.maxAcceleration;
    record.set1CorrectionGain = record.set0CorrectionGain = a.gain;
    record.minPosition = a.minPosition;
    record.maxPosition = a.maxPosition;
    // The uniform record goes to the full number of axes whatever --axes says, since a
    // trajectory's column count is not known until BuildFrames has read it.
    records.assign(client::kMaxAxes, record);
  }

  client::ParameterTag tag = client::ParameterTag::kPar;
  if (a.tag == "pa2") {
    tag = client::ParameterTag::kPa2;
  } else if (a.tag == "pa3") {
    tag = client::ParameterTag::kPa3;
  } else if (a.tag != "par") {
    error = "--tag: expected par, pa2 or pa3, got '" + a.tag + "'";
    return false;
  }
  // Blocks that the chosen tag would silently drop are a mistake, not a default.
  if (!a.hostData.empty() && tag == client::ParameterTag::kPar) {
    error = "--host-data needs --tag pa2 or pa3";
    return false;
  }
  if (!a.hostData2.empty() && tag != client::ParameterTag::kPa3) {
    error = "--host-data2 needs --tag pa3";
    return false;
  }
  client::HostDataBlock block0;
  client::HostDataBlock block1;
  if (!ParseHostData("--host-data", a.hostData, block0, error) ||
      !ParseHostData("--host-data2", a.hostData2, block1, error)) {
    return false;
  }
  return client::EncodeParameterMessage(tag, records, block0, block1, plan.limits, &error);
}

// What the encoding makes of a value it refuses.
std::string Refusal(client::Encoding encoding, double value) {
  // The reason is worked out from the value, not taken from the encoder: 40000 is whole, so only
  // the range can be at fault, while 1.5 is not whole. A value with both faults, such as 40000.5,
  // is reported as not whole.
  if (encoding == client::Encoding::kInt16) {
    return value == std::trunc(value) ? FormatNumber(value) + " is out of the int16 range"
                                      : FormatNumber(value) + " is not a whole number for int16";
  }
  return FormatNumber(value) + " is beyond the float32 range";
}

// Every row of the file must encode; the client library decides, the file's position is ours.
bool CheckRowsEncode(const std::string& path, const CsvTable& table, client::Encoding encoding,
                     std::string& error) {
  // Each row is encoded as a message of one frame whose bytes are thrown away. Doing this for the
  // whole file up front means a bad value in a late row is found before anything is sent, not in
  // the middle of a stream.
  std::vector<std::vector<double>> frame(1);
  std::vector<uint8_t> bytes;
  for (size_t row = 0; row < table.Rows(); ++row) {
    const double* values = table.Row(row);
    frame[0].assign(values, values + table.columns);
    if (client::EncodeDataMessage(1, 0, encoding, frame, bytes, nullptr)) continue;
    // The row as a whole was refused, so its values are tried one at a time to find the first bad
    // column for the message.
    for (size_t column = 0; column < table.columns; ++column) {
      frame[0].assign(1, values[column]);
      if (!client::EncodeDataMessage(1, 0, encoding, frame, bytes, nullptr)) {
        error = CsvPosition(path, table.lines[row], column + 1) + ": " +
                Refusal(encoding, values[column]);
        return false;
      }
    }
    // Reached when each value encodes alone but the row does not. The row is encoded once more,
    // this time to get the library's own error text, and the position given is the row's first
    // column.
    frame[0].assign(values, values + table.columns);
    client::EncodeDataMessage(1, 0, encoding, frame, bytes, &error);
    error = CsvPosition(path, table.lines[row], 1) + ": " + error;
    return false;
  }
  return true;
}

// Checks the frame options and makes the source. The encoding comes first because both the file's
// rows and the wave's peaks are tested against it; the datagram size comes after the source, which
// alone knows how many values a frame has.
bool BuildFrames(const StreamArguments& a, Plan& plan, std::string& error) {
  if (a.encoding == "f64") {
    plan.encoding = client::Encoding::kBinary64;
  } else if (a.encoding == "f32") {
    plan.encoding = client::Encoding::kBinary32;
  } else if (a.encoding == "i16") {
    plan.encoding = client::Encoding::kInt16;
  } else {
    error = "--encoding: expected f64, f32 or i16, got '" + a.encoding + "'";
    return false;
  }
  if (a.axes < 0 || a.axes > static_cast<int>(client::kMaxAxes)) {
    error = "--axes must be 1 to 50";
    return false;
  }
  if (a.framesPerMessage < 1 ||
      a.framesPerMessage > static_cast<int>(client::kMaxFramesPerMessage)) {
    error = "--frames-per-message must be 1 to 255";
    return false;
  }
  if (a.overlap < 1) {
    error = "--overlap must be 1 or more";
    return false;
  }
  // Keeps the step a whole number of frames: 10 frames with an overlap of 5 start 2 apart, while
  // an overlap of 4 leaves a remainder of 2 and is refused. An overlap above the frame count is
  // caught here too, since the remainder is then the frame count itself.
  if (a.framesPerMessage % a.overlap != 0) {
    error = "--overlap " + std::to_string(a.overlap) + ": --frames-per-message " +
            std::to_string(a.framesPerMessage) + " is not a multiple of it";
    return false;
  }
  // The negated comparison refuses NaN and isfinite refuses infinity. The rate is a divisor in the
  // message period, so zero must not get through either.
  if (!(a.rate > 0) || !std::isfinite(a.rate)) {
    error = "--rate must be above 0 frames per second";
    return false;
  }
  if (a.limitSet != 0 && a.limitSet != 1) {
    error = "--limit-set must be 0 or 1";
    return false;
  }
  if (!(a.durationSeconds >= 0) || !std::isfinite(a.durationSeconds)) {
    error = "--duration must not be negative";
    return false;
  }
  if (a.repeatLimitsMs < 0) {
    error = "--repeat-limits-ms must not be negative (0 = once)";
    return false;
  }

  if (!a.trajectory.empty()) {
    CsvTable table;
    // With --axes left at 0 the file decides the number of columns, which then becomes the
    // source's Values().
    if (!ReadCsv(a.trajectory, static_cast<size_t>(a.axes), client::kMaxAxes, 0, table, error) ||
        !CheckRowsEncode(a.trajectory, table, plan.encoding, error)) {
      return false;
    }
    plan.trajectory = a.trajectory;
    // The table is moved into the source, so the row check above has to come first.
    plan.source = CFrameSource::FromTable(std::move(table), a.loop);
  } else {
    WaveShape shape;
    if (a.generator == "sine") {
      shape.wave = Wave::kSine;
    } else if (a.generator == "step") {
      shape.wave = Wave::kStep;
    } else if (a.generator == "ramp") {
      shape.wave = Wave::kRamp;
    } else {
      error = "--generator: expected sine, step or ramp, got '" + a.generator + "'";
      return false;
    }
    if (!(a.amplitude >= 0) || !(a.frequency >= 0) || !(a.stepPeriod > 0) || !(a.slope > 0) ||
        !std::isfinite(a.amplitude) || !std::isfinite(a.frequency) ||
        !std::isfinite(a.stepPeriod) || !std::isfinite(a.slope)) {
      error =
          "--amplitude and --frequency must not be negative, --step-period and --slope must be "
          "above 0";
      return false;
    }
    shape.amplitude = a.amplitude;
    shape.frequency = a.frequency;
    shape.stepPeriod = a.stepPeriod;
    shape.slope = a.slope;
    // The source rounds its values for int16, so the peak is rounded the same way before the test:
    // 32767.4 becomes 32767 and fits, 32767.6 becomes 32768 and is above the int16 maximum.
    // Without the rounding, an amplitude of 99.5 would be refused as not whole although only whole
    // values are sent.
    const bool whole = plan.encoding == client::Encoding::kInt16;
    // Every wave stays within ±amplitude, so the peaks tell whether all of it encodes.
    const double peak = whole ? std::round(a.amplitude) : a.amplitude;
    std::vector<uint8_t> bytes;
    if (!client::EncodeDataMessage(1, 0, plan.encoding, {{peak, -peak}}, bytes, nullptr)) {
      error = "--amplitude " + Refusal(plan.encoding, peak);
      return false;
    }
    plan.source =
        CFrameSource::FromWave(shape, a.axes == 0 ? client::kMaxAxes : a.axes, a.rate, whole);
  }
  // Both counts were checked against what their header fields hold.
  const DataMessageHeader messageShape = {0, 0, static_cast<uint8_t>(a.framesPerMessage),
                                          static_cast<uint8_t>(plan.source->Values()),
                                          static_cast<uint8_t>(plan.encoding)};
  // Measured for a full message, the largest the stream sends; only messages near the end of a
  // finite stream can carry fewer frames.
  const size_t bytes = DataMessageSize(messageShape);
  if (bytes > kMaxUdpPayload) {
    error = std::to_string(a.framesPerMessage) + " frames of " +
            std::to_string(plan.source->Values()) + " values in " + a.encoding + " make " +
            std::to_string(bytes) + " bytes, more than a UDP datagram carries (" +
            std::to_string(kMaxUdpPayload) + "); lower --frames-per-message";
    return false;
  }

  // At least one frame, because 0 stands for "no limit" further on: 0.0001 s at 1000 frames per
  // second rounds to 0 and would otherwise stream without end.
  const uint64_t byDuration =
      a.durationSeconds > 0
          ? std::max<uint64_t>(1, static_cast<uint64_t>(std::llround(a.durationSeconds * a.rate)))
          : 0;
  const uint64_t length = plan.source->Length();
  // The shorter of source and duration wins, where 0 on either side means unbounded. A file of
  // 3000 rows with 2 s at 1000 per second gives 2000 frames; a wave with no duration gives 0 and
  // runs until interrupted.
  plan.frames = length == 0 ? byDuration : byDuration == 0 ? length : std::min(length, byDuration);
  plan.framesPerMessage = static_cast<uint64_t>(a.framesPerMessage);
  plan.overlap = static_cast<uint64_t>(a.overlap);
  plan.step = plan.framesPerMessage / plan.overlap;
  plan.limitSet = static_cast<uint8_t>(a.limitSet);
  plan.startSequence = a.startSequence;
  // Counts the step, not the full message: 10 frames with an overlap of 2 at 1000 per second make
  // a message every 5 ms.
  plan.messagePeriodNs = static_cast<double>(plan.step) * 1e9 / a.rate;
  plan.repeatLimitsNs = static_cast<int64_t>(a.repeatLimitsMs) * 1000000;
  return true;
}

// Stops at the first error, so only one is reported per run. On failure the plan may be partly
// filled and must not be used.
bool BuildPlan(const StreamArguments& a, Plan& plan, std::string& error) {
  if (!ParseEndpointOption("--to", a.to, plan.to, error)) return false;
  if (!a.listen.empty()) {
    net::Endpoint at;
    const bool portOnly = a.listen.find_first_not_of("0123456789") == std::string::npos;
    if (!ParseEndpointOption("--listen", portOnly ? "127.0.0.1:" + a.listen : a.listen, at,
                             error)) {
      return false;
    }
    plan.listen = at;
  }
  plan.placement = {a.rtPriority, a.cpu};
  return BuildLimits(a, plan, error) && BuildFrames(a, plan, error);
}

// Message `index` of the stream: the frames it carries and how many of them are new. Messages
// start a step apart and carry framesPerMessage frames, so that with an overlap every frame but
// the first few (no message comes before the first) travels in `overlap` messages. A finite
// stream's tail keeps the step for as long as a message still carries a step of frames, and its
// last message ends on the last frame, starting less than a step after the one before: a message
// that starts further on than it has frames would break the module's sequence rule and flush its
// queue.
struct Batch {
  // `first` counts from the stream's start, and `fresh` leaves out frames that the message before
  // already carried. Added up over a stream, `fresh` gives each frame once.
  uint64_t first = 0;
  uint64_t count = 0;
  uint64_t fresh = 0;
};

// False once the stream is complete. Take 23 frames, 10 per message, step 5: the messages start at
// 0, 5, 10, 15 and 18 and carry 10, 10, 10, 8 and 5 frames, of which 10, 5, 5, 3 and 0 are new, 23
// in all.
bool NextBatch(const Plan& plan, uint64_t index, Batch& batch) {
  const uint64_t f = plan.framesPerMessage;
  const uint64_t step = plan.step;
  batch.first = index * step;
  batch.count = f;
  if (plan.frames == 0) {
    batch.fresh = index == 0 ? f : step;
    return true;
  }
  // Where the last message starts, a step before the end, or 0 when the whole stream is no longer
  // than one step.
  const uint64_t lastFirst = plan.frames > step ? plan.frames - step : 0;
  // Looks at where the message before began: if that was at or past lastFirst, it was the last
  // one. The index > 0 test lets even a one-frame stream send its first message and keeps the
  // unsigned index - 1 from wrapping.
  if (index > 0 && (index - 1) * step >= lastFirst) return false;
  batch.first = std::min(index * step, lastFirst);
  batch.count = std::min(f, plan.frames - batch.first);
  // The message before began at (index - 1) * step without being cut back to lastFirst, or the
  // line above would have returned. Its end follows from the index alone, so no state is carried
  // between calls.
  const uint64_t endBefore = index == 0 ? 0 : std::min((index - 1) * step + f, plan.frames);
  batch.fresh = batch.first + batch.count - endBefore;
  return true;
}

// Sends datagrams to one fixed destination; Open must succeed before the first Send. A failed send
// does not stop the stream: it is counted, and the latest error code is kept for the closing
// report.
class CSender {
 public:
  explicit CSender(const net::Endpoint& to) : to(to) {}

  bool Open(std::string& error) {
    const int failure = socket.OpenFor(to.address, {});
    if (failure != 0) error = std::string("cannot open a UDP socket: ") + std::strerror(failure);
    return failure == 0;
  }

  void Send(const std::vector<uint8_t>& bytes) {
    const int failure = socket.SendTo(to, bytes.data(), bytes.size());
    if (failure != 0) {
      ++failures;
      lastFailure = failure;
    }
  }

  uint64_t failures = 0;
  int lastFailure = 0;

 private:
  net::Endpoint to;
  net::CUdpSocket socket;
};

class CProgressBar {
 public:
  CProgressBar(bool shown, uint64_t total, int64_t start)
      : shown(shown), total(total), start(start) {}

  void Update(uint64_t sent, int64_t now) {
    // The time test keeps terminal output from taking up time between sends when messages are
    // frequent.
    if (!shown || now - lastDraw < kProgressIntervalNs) return;
    lastDraw = now;
    if (total == 0) {
      std::fprintf(stderr, "\r%llu frames in %.1f s, until Ctrl-C\033[K",
                   static_cast<unsigned long long>(sent),
                   static_cast<double>(now - start) / kNsPerSecond);
      return;
    }
    constexpr int kWidth = 40;
    // Integer scaling to the bar's width: 250 of 1000 frames fill 10 marks and leave 30 blanks.
    // `sent` must not exceed `total`, or the blank count turns negative; passing the sum of
    // `fresh` ensures that.
    const int filled = static_cast<int>(sent * kWidth / total);
    std::fprintf(stderr, "\r[%.*s%*s] %llu/%llu frames\033[K", filled,
                 "########################################", kWidth - filled, "",
                 static_cast<unsigned long long>(sent), static_cast<unsigned long long>(total));
  }

  // To be called before other text goes to the terminal, which would otherwise land on the
  // half-drawn progress line.
  void Clear() {
    if (shown) std::fprintf(stderr, "\r\033[K");
  }

 private:
  bool shown;
  uint64_t total;
  int64_t start;
  int64_t lastDraw = 0;
};

}  // namespace

// The options write into `a` while the command line is parsed, so it has to outlive the parsing.
// The defaults shown in the help are the values it holds at this moment.
CLI::App* AddStreamCommand(CLI::App& app, StreamArguments& a) {
  CLI::App* stream = app.add_subcommand("stream", "Stream limits and frames to a running module");
  stream
      ->add_option("--to", a.to,
                   "HOST:PORT of the module: IPv4, [IPv6] or a name (its IPv4 address first)")
      ->required();

  CLI::Option* limits =
      stream->add_option("--limits", a.limits,
                         "CSV of one row per axis: set-1 velocity, acceleration, gain, set-0 "
                         "velocity, acceleration, gain, min, max, start");
  CLI::Option* uniform[] = {
      stream->add_option("--max-velocity", a.maxVelocity, "every axis [unit/s]; 0 = unlimited")
          ->capture_default_str(),
      stream
          ->add_option("--max-acceleration", a.maxAcceleration,
                       "every axis [unit/s^2]; 0 = unlimited")
          ->capture_default_str(),
      stream
          ->add_option("--gain", a.gain,
                       "correction gain of every axis [1/s]: a lag closes with a time constant "
                       "of 1/gain")
          ->capture_default_str(),
      stream->add_option("--min-position", a.minPosition, "every axis")->capture_default_str(),
      stream->add_option("--max-position", a.maxPosition, "every axis")->capture_default_str(),
  };
  // CLI11 refuses the combination at parse time. Afterwards it could not be detected, as an option
  // left out and one typed with its default value look the same in StreamArguments.
  for (CLI::Option* option : uniform) limits->excludes(option);
  stream->add_option("--tag", a.tag, "parameter message: par, pa2 (one host data block), pa3 (two)")
      ->capture_default_str();
  stream->add_option("--host-data", a.hostData, "first host data block, up to 32 bytes as hex");
  stream->add_option("--host-data2", a.hostData2, "second host data block, up to 32 bytes as hex");
  stream
      ->add_option("--repeat-limits-ms", a.repeatLimitsMs,
                   "send the limits again every N ms; 0 = once, at the start")
      ->capture_default_str();

  CLI::Option* trajectory = stream->add_option("--trajectory", a.trajectory,
                                               "CSV of one row per frame, one column per axis");
  CLI::Option* wave[] = {
      stream->add_option("--generator", a.generator, "sine, step or ramp")->capture_default_str(),
      stream->add_option("--amplitude", a.amplitude, "peak of the wave")->capture_default_str(),
      stream->add_option("--frequency", a.frequency, "sine [Hz]")->capture_default_str(),
      stream
          ->add_option("--step-period", a.stepPeriod,
                       "step: period of +amplitude, then -amplitude [s]")
          ->capture_default_str(),
      stream
          ->add_option("--slope", a.slope,
                       "ramp: up and down between -amplitude and +amplitude [unit/s]")
          ->capture_default_str(),
  };
  for (CLI::Option* option : wave) trajectory->excludes(option);
  // The range applies to typed values only, so the default of 0 can still mean "not given". It is
  // not shown as a captured default because 0 is not a value to type.
  stream
      ->add_option("--axes", a.axes,
                   "values per frame, 1 to 50 (default 50, or the trajectory's columns)")
      ->check(CLI::Range(1, static_cast<int>(client::kMaxAxes)));
  stream
      ->add_option("--frames-per-message", a.framesPerMessage,
                   "1 to 255; above 20 the module's buffer rule keeps a reserve of frames")
      ->capture_default_str();
  stream
      ->add_option("--overlap", a.overlap,
                   "N, the remedy for a lossy link: each frame travels in N messages. Each "
                   "message still carries --frames-per-message F frames (a multiple of N) but "
                   "starts F/N frames after the one before, so a lost message leaves no gap; "
                   "messages go N x rate / F per second")
      ->capture_default_str();
  stream->add_option("--encoding", a.encoding, "f64, f32 or i16")->capture_default_str();
  stream->add_option("--rate", a.rate, "frames per second")->capture_default_str();
  stream->add_option("--limit-set", a.limitSet, "limit set the frames ask for, 0 or 1")
      ->capture_default_str();
  stream->add_option("--start-sequence", a.startSequence, "sequence number of the first frame")
      ->capture_default_str();
  stream->add_option("--duration", a.durationSeconds,
                     "seconds to stream (default: a trajectory once, a wave until Ctrl-C)");
  stream->add_flag("--loop", a.loop, "play the trajectory over and over (until --duration)");
  stream->add_option("--listen", a.listen,
                     "PORT or HOST:PORT (default address 127.0.0.1; IPv6 as [::1]:PORT) whose "
                     "datagrams are printed");
  AddRealTimeOptions(*stream, a.rtPriority, a.cpu, "the sending thread");
  return stream;
}

// Checks everything, opens the sockets, then runs the paced loop on the calling thread. The
// listener starts before the first send, so that answers to the limits can be printed as well.
int Stream(const StreamArguments& arguments) {
  Plan plan;
  std::string error;
  if (!BuildPlan(arguments, plan, error)) return BadInput("stream", error);
  CSender sender(plan.to);
  if (!sender.Open(error)) return RunFailure("stream", error);
  CStreamListener listener(stdout);
  if (plan.listen && !listener.Start(*plan.listen, error)) return RunFailure("stream", error);
  // Only a warning; the stream goes on. For 30 frames per message it names a reserve of up to 15,
  // and the subtraction cannot wrap because the count is above 20 here.
  if (plan.framesPerMessage > kMaxFramesWithoutReserve) {
    std::fprintf(stderr,
                 "velmorant stream: warning: --frames-per-message %llu is outside 1 to %d: the "
                 "module's buffer rule keeps a reserve of up to F - %d frames (here %llu) for "
                 "messages of more than %d frames\n",
                 static_cast<unsigned long long>(plan.framesPerMessage), kMaxFramesWithoutReserve,
                 kShortMessageMargin,
                 static_cast<unsigned long long>(plan.framesPerMessage - kShortMessageMargin),
                 kMaxFramesWithoutReserve);
  }
  // After the listener started, whose thread would otherwise inherit the placement.
  std::vector<std::string> warnings;
  const runtime::CScopedThreadPlacement placement(plan.placement, warnings);
  PrintWarnings("stream", warnings);

  StopSignals signals;
  std::vector<std::vector<double>> frames;
  std::vector<uint8_t> message;
  uint64_t messages = 0;
  uint64_t framesSent = 0;
  const int64_t start = net::MonotonicNs();
  CProgressBar progress(isatty(STDERR_FILENO) == 1, plan.frames, start);
  // Starts at `start`, so a stream stopped before its first message reports a duration of 0.
  int64_t lastSent = start;
  CSendLateness lateness(plan.messagePeriodNs);
  // The limits go out ahead of the first frame and are not counted among the messages.
  sender.Send(plan.limits);
  int64_t nextLimits = start + plan.repeatLimitsNs;

  Batch batch;
  for (uint64_t index = 0; NextBatch(plan, index, batch); ++index) {
    // Built before the sleep, so that waking up is all that stands between deadline and send.
    frames.resize(batch.count);
    for (uint64_t i = 0; i < batch.count; ++i) plan.source->Fill(batch.first + i, frames[i]);
    // Added as unsigned so that a long stream wraps round instead of overflowing a signed integer:
    // start sequence 2147483647 plus frame 1 gives -2147483648.
    const auto sequence = static_cast<int32_t>(static_cast<uint32_t>(plan.startSequence) +
                                               static_cast<uint32_t>(batch.first));
    if (!client::EncodeDataMessage(sequence, plan.limitSet, plan.encoding, frames, message,
                                   &error)) {
      progress.Clear();
      return BadInput("stream", "frame " + std::to_string(batch.first) + ": " + error);
    }
    // Multiplying the index by the exact period keeps rounding from adding up: at 3333333.33 ns,
    // message 3 is due at 10000000 ns, not 9999999. A late send does not move later deadlines
    // either. Message 0 is due at `start` itself, so it follows the limits at once.
    const int64_t deadline =
        start +
        static_cast<int64_t>(std::llround(static_cast<double>(index) * plan.messagePeriodNs));
    bool stopped = false;
    // Sends the repeats due up to this message's deadline, each at its own time and ahead of the
    // message on a tie. With a message every 100 ms and repeats every 30 ms, the first gap holds
    // those at 30, 60 and 90 ms.
    while (plan.repeatLimitsNs > 0 && nextLimits <= deadline && !stopped) {
      stopped = !SleepUntil(nextLimits);
      if (!stopped) sender.Send(plan.limits);
      nextLimits += plan.repeatLimitsNs;
    }
    // A stop drops the message already built, and the code below still prints the summary.
    if (stopped || !SleepUntil(deadline)) break;
    sender.Send(message);
    lastSent = net::MonotonicNs();
    // Taken after the send returned, so the time spent in the send counts as lateness too.
    lateness.Record(lastSent - deadline);
    ++messages;
    // Adding the new frames instead of batch.count keeps an overlap from counting a frame several
    // times.
    framesSent += batch.fresh;
    progress.Update(framesSent, lastSent);
  }
  progress.Clear();
  // Joins the listening thread, so none of its lines can fall into the summary below.
  listener.Stop();

  const std::string overlap =
      plan.overlap == 1 ? "" : " (each in " + std::to_string(plan.overlap) + " messages)";
  std::fprintf(stderr,
               "velmorant stream: %llu message%s, %llu frame%s%s in %.3f s, sent up to %.1f us "
               "late, %llu late by more than %.1f us (a quarter of the message period)%s\n",
               static_cast<unsigned long long>(messages), messages == 1 ? "" : "s",
               static_cast<unsigned long long>(framesSent), framesSent == 1 ? "" : "s",
               overlap.c_str(), static_cast<double>(lastSent - start) / 1e9,
               static_cast<double>(lateness.MaxNs()) / 1e3,
               static_cast<unsigned long long>(lateness.Late()),
               static_cast<double>(lateness.ThresholdNs()) / 1e3,
               StopSignals::Requested() ? " (interrupted)" : "");
  if (sender.failures != 0) {
    std::fprintf(stderr, "velmorant stream: %llu datagrams not sent, the last: %s\n",
                 static_cast<unsigned long long>(sender.failures),
                 std::strerror(sender.lastFailure));
  }
  return StopSignals::ExitCode();
}

}  // namespace velmorant::tools
