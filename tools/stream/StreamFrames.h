#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "tools/common/CsvReader.h"

namespace velmorant::tools {

enum class Wave { kSine, kStep, kRamp };

/// A wave every axis follows, each shifted by its share of one period so that no two axes agree.
struct WaveShape {
  Wave wave = Wave::kSine;
  /// Peak value; every wave stays within ±amplitude.
  double amplitude = 100;
  /// Sine [Hz].
  double frequency = 0.5;
  /// Step: one period of +amplitude then -amplitude [s].
  double stepPeriod = 2;
  /// Ramp: up from -amplitude to +amplitude and down again at this rate [unit/s].
  double slope = 100;
};

/// The frames of a stream, numbered from 0: a file's rows, or a wave sampled at the frame rate.
class CFrameSource {
 public:
  /// The rows of `table`, over and over again if `loop`.
  static CFrameSource FromTable(CsvTable table, bool loop);
  /// `axes` values per frame, frame n at n / `rate` seconds. `wholeNumbers` rounds every value,
  /// for encodings that carry nothing else.
  static CFrameSource FromWave(const WaveShape& shape, size_t axes, double rate, bool wholeNumbers);

  size_t Values() const { return values; }
  /// Frames until the source runs dry; 0 = never.
  uint64_t Length() const { return table.Rows() != 0 && !loop ? table.Rows() : 0; }
  /// The rows, for a source read from a file; empty for a wave.
  const CsvTable& Table() const { return table; }

  /// Frame `frame` into `out`, resized to Values().
  void Fill(uint64_t frame, std::vector<double>& out) const;

 private:
  CFrameSource() = default;

  CsvTable table;
  bool loop = false;
  WaveShape shape;
  size_t values = 0;
  double rate = 1;
  bool wholeNumbers = false;
};

}  // namespace velmorant::tools
