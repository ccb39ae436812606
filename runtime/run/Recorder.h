#pragma once

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "hostlink/StreamDiagnostics.h"
#include "motion/AppliedFrame.h"
#include "motion/ProcessImage.h"

namespace velmorant::runtime {

/// The header's fixed columns, before p<i>,v<i>,a<i>,t<i> of each recorded axis: the cycle, its
/// nominal start, the module's outputs, then the wake-up, the datagrams, the module's stream
/// diagnostics, the limit set in force and the status value. docs/recording.md describes every
/// column and the versions that added them.
extern const char kRecordingColumns[];

/// The columns after those of the recorded axes: the stream diagnostics added since, behind
/// everything older so that no column of an earlier recorder moves.
extern const char kRecordingTrailingColumns[];

/// Columns of each recorded axis: position, velocity and acceleration set-points, and the host's
/// target in the frame applied last.
constexpr size_t kColumnsPerRecordedAxis = 4;

/// What the host saw of one cycle besides the module's outputs.
struct CycleRecord {
  /// From 0 at the first cycle in OP.
  uint64_t cycle = 0;
  /// Nominal start [s] since the first cycle in OP.
  double time = 0;
  /// When the task actually woke up for it [s], on the same clock and from the same origin.
  double wakeTime = 0;
  /// Datagrams handed to the module in this cycle.
  uint32_t datagramsReceived = 0;
  /// The module's stream diagnostics after the cycle.
  StreamDiagnostics diagnostics = {};
  /// The frame the module applied last, its targets and the limit set in force.
  AppliedFrame applied = {0, kNoLimitSet, {}};
  /// The status byte the host handed the module for this cycle.
  uint8_t statusValue = 0;
};

/// Writes one CSV row per cycle with the module's outputs after the cycle. The task thread hands
/// rows over through a ring; a thread of its own formats and writes them. A full ring loses the
/// row and counts it.
class CRecorder {
 public:
  /// Records `axes` (indices 0 to 49, in this order) into `path`, with room for `ringRows` rows
  /// in flight.
  CRecorder(std::string path, std::vector<int> axes, size_t ringRows = 1 << 16);
  /// Closes the file if still open.
  ~CRecorder();
  CRecorder(const CRecorder&) = delete;
  CRecorder& operator=(const CRecorder&) = delete;

  /// Creates the file, writes the header and starts the writer. False with `error` when the file
  /// cannot be created. Not real-time safe.
  bool Open(std::string* error);
  /// Hands one row over. One producer thread only. Real-time safe: no allocation, no lock, no
  /// system call.
  void Push(const CycleRecord& record, const ModuleOutputs& outputs);
  /// Writes every row handed over, stops the writer and closes the file; its last line is whole.
  /// Not real-time safe.
  void Close();

  /// Rows written so far.
  uint64_t Written() const { return written.load(); }
  /// Rows lost because the ring was full.
  uint64_t Lost() const { return lost.load(); }

  /// The header line, without its newline.
  static std::string Header(const std::vector<int>& axes);

 private:
  struct Row {
    CycleRecord record;
    ModuleOutputs outputs;
  };

  void Drain();
  void WriteRow(const Row& row);

  std::string path;
  std::vector<int> axes;
  std::vector<Row> ring;
  size_t mask;
  std::atomic<uint64_t> head{0};  // next row the producer writes
  std::atomic<uint64_t> tail{0};  // next row the writer takes
  std::atomic<uint64_t> written{0};
  std::atomic<uint64_t> lost{0};
  std::atomic<bool> stopping{false};
  FILE* file = nullptr;
  std::thread writer;
};

}  // namespace velmorant::runtime
