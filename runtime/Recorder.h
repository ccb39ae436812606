#pragma once

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "motion/ProcessImage.h"

namespace velmorant::runtime {

/// The header's fixed columns, before p<i>,v<i>,a<i> of each recorded axis.
extern const char kRecordingColumns[];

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
  /// Hands one row over: `cycle` from 0 at the first cycle in OP, `time` [s] since then. One
  /// producer thread only. Real-time safe: no allocation, no lock, no system call.
  void Push(uint64_t cycle, double time, const ModuleOutputs& outputs);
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
    uint64_t cycle;
    double time;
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
