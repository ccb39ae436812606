/*
 * Computes each frame from its number alone, so overlapping messages can ask for the same frame
 * again and get identical values. A source holds either a table or a wave, and Fill tells them
 * apart by whether the table has rows.
 */
#include "tools/stream/StreamFrames.h"

#include <cmath>
#include <utility>

namespace velmorant::tools {

namespace {

constexpr double kTwoPi = 6.283185307179586;

// Where in its period `cycles` stands, from 0 up to 1.
double Phase(double cycles) { return cycles - std::floor(cycles); }

}  // namespace

CFrameSource CFrameSource::FromTable(CsvTable table, bool loop) {
  CFrameSource source;
  source.values = table.columns;
  source.table = std::move(table);
  source.loop = loop;
  return source;
}

CFrameSource CFrameSource::FromWave(const WaveShape& shape, size_t axes, double rate,
                                    bool wholeNumbers) {
  CFrameSource source;
  source.shape = shape;
  source.values = axes;
  source.rate = rate;
  source.wholeNumbers = wholeNumbers;
  return source;
}

void CFrameSource::Fill(uint64_t frame, std::vector<double>& out) const {
  if (table.Rows() != 0) {
    const double* row = table.Row(frame % table.Rows());
    out.assign(row, row + values);
    return;
  }
  out.resize(values);
  const double a = shape.amplitude;
  double period = 0;  // [s]; 0 stands still
  if (shape.wave == Wave::kSine && shape.frequency > 0) period = 1 / shape.frequency;
  if (shape.wave == Wave::kStep) period = shape.stepPeriod;
  // A cycle climbs 2a and falls 2a: amplitude 100 at slope 100 takes 4 s. Amplitude 0 gives period
  // 0.
  if (shape.wave == Wave::kRamp && shape.slope > 0) period = 4 * a / shape.slope;
  // Whole periods change nothing; dropping them keeps the phase exact in streams of days.
  const double periodFrames = period * rate;
  const double start =
      periodFrames > 0 ? std::fmod(static_cast<double>(frame), periodFrames) / periodFrames : 0;
  for (size_t k = 0; k < values; ++k) {
    // With 4 axes the shifts are 0, 0.25, 0.5 and 0.75 of a period; Phase brings sums of 1 or more
    // back below 1.
    const double p = Phase(start + static_cast<double>(k) / static_cast<double>(values));
    double value = 0;
    switch (shape.wave) {
      case Wave::kSine:
        value = a * std::sin(kTwoPi * p);
        break;
      case Wave::kStep:
        value = p < 0.5 ? a : -a;
        break;
      case Wave::kRamp:
        // Both halves meet at +a for p = 0.5; p = 0.25 gives 0.
        value = p < 0.5 ? -a + 4 * a * p : 3 * a - 4 * a * p;
        break;
    }
    out[k] = wholeNumbers ? std::round(value) : value;
  }
}

}  // namespace velmorant::tools
