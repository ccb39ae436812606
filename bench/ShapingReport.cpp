// How ShapeAxis responds to steps, ramps, sines, a square wave and a ramp that halts, as a
// trajectory generator is judged: settle time against the time-optimal one, overshoot,
// acceleration reversals, cycles at the acceleration limit and following error. Every figure is
// printed for both rules side by side, "before" (ShapingRules::kVersion1_3) and
// "after" (ShapingRules::kCurrent), from one run over simulated time. Nothing here is timed.

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <string>
#include <utility>
#include <vector>

#include "bench/ShapingTrace.h"

namespace velmorant::bench {

namespace {

constexpr double kPi = 3.14159265358979323846;

struct LimitSet {
  double maxVelocity;      // [unit/s]
  double maxAcceleration;  // [unit/s²]
};

constexpr LimitSet kLimitSets[] = {{100, 1000}, {10, 100}, {300, 5000}};
constexpr double kAllGains[] = {1, 20, 50};
constexpr double kStepSizes[] = {0.01, 1, 10, 100, 1000};
// Settled, for a target that stands: within this share of the move, in position and in the
// distance the velocity would cover in one cycle.
constexpr double kSettleShare = 1e-6;
// Reversals are counted among cycles above this share of the acceleration limit.
constexpr double kReversalShare = 0.5;
// Moving targets run this long; the following error is taken over the second half.
constexpr double kMovingRunS = 20.0;

// "before" first, as the columns are.
constexpr ShapingRules kRules[] = {ShapingRules::kVersion1_3, ShapingRules::kCurrent};

AxisLimits MakeLimits(const LimitSet& set, double gain) {
  AxisLimits limits;
  limits.maxVelocity = set.maxVelocity;
  limits.maxAcceleration = set.maxAcceleration;
  limits.correctionGain = gain;
  limits.minPosition = -1e9;
  limits.maxPosition = 1e9;
  return limits;
}

// Time-optimal move of a double integrator over `distance` from rest to rest [s].
double OptimalStepTime(const LimitSet& set, double distance) {
  const double v = set.maxVelocity;
  const double a = set.maxAcceleration;
  return distance >= v * v / a ? distance / v + v / a : 2.0 * std::sqrt(distance / a);
}

// Time-optimal stop on a target that halts under a set-point following it at `velocity`: brake
// through it and come back over the braking distance [s].
double OptimalHaltTime(const LimitSet& set, double velocity) {
  const double braking = velocity * velocity / (2.0 * set.maxAcceleration);
  return velocity / set.maxAcceleration + OptimalStepTime(set, braking);
}

int CyclesFor(double seconds, double dt) { return static_cast<int>(std::ceil(seconds / dt)); }

std::string Format(const char* format, double value) {
  char text[64];
  std::snprintf(text, sizeof text, format, value);
  return text;
}

std::string Count(int value) { return std::to_string(value); }

std::string Milliseconds(double seconds) { return Format("%.2f", seconds * 1e3); }

std::string Amount(double value) { return value == 0.0 ? "0" : Format("%.3g", value); }

std::string Small(double value) { return value == 0.0 ? "0" : Format("%.2e", value); }

std::string Share(double value) { return value == 0.0 ? "0" : Format("%.2g%%", value * 100.0); }

std::string LimitsLabel(const LimitSet& set) {
  return Format("%g", set.maxVelocity) + "/" + Format("%g", set.maxAcceleration);
}

std::string CycleLabel(double dt) { return dt >= 1e-3 ? Format("%g ms", dt * 1e3) : "250 us"; }

// A table printed with its columns as wide as their widest cell.
class Table {
 public:
  explicit Table(size_t labelColumns) : labels(labelColumns) {}
  void Add(std::vector<std::string> row) { rows.push_back(std::move(row)); }
  void Rule() { rows.push_back({}); }

  void Print() const {
    std::vector<size_t> widths;
    for (const auto& row : rows) {
      if (widths.size() < row.size()) widths.resize(row.size(), 0);
      for (size_t i = 0; i < row.size(); ++i) widths[i] = std::max(widths[i], row[i].size());
    }
    size_t total = 0;
    for (size_t w : widths) total += w + 2;
    for (const auto& row : rows) {
      if (row.empty()) {
        std::printf("%s\n", std::string(total, '-').c_str());
        continue;
      }
      std::string line;
      for (size_t i = 0; i < row.size(); ++i) {
        // Labels to the left, figures to the right.
        const std::string pad(widths[i] - row[i].size(), ' ');
        line += i < labels ? row[i] + pad : pad + row[i];
        line += "  ";
      }
      while (!line.empty() && line.back() == ' ') line.pop_back();
      std::printf("%s\n", line.c_str());
    }
  }

 private:
  size_t labels;
  std::vector<std::vector<std::string>> rows;
};

// Figures of one row for one gain, "before" and "after" interleaved; rows whose figures are the
// same for neighbouring gains are printed once with the gains joined.
using Figures = std::vector<std::string>;

void AddGrouped(Table& table, const std::vector<std::string>& label, const double* gains,
                int gainCount, const std::vector<Figures>& figures) {
  for (int i = 0; i < gainCount;) {
    int j = i + 1;
    while (j < gainCount && figures[j] == figures[i]) ++j;
    std::string gainLabel;
    for (int k = i; k < j; ++k) gainLabel += (k > i ? "," : "") + Format("%g", gains[k]);
    std::vector<std::string> row = label;
    row.push_back(gainLabel);
    row.insert(row.end(), figures[i].begin(), figures[i].end());
    table.Add(row);
    i = j;
  }
}

// ---- Steps ---------------------------------------------------------------------------------

// `previousTarget`: the step's own for a target that stands from the first cycle on, 0 for one
// that ShapeAxes would see moving in the first cycle.
Figures StepFigures(const LimitSet& set, double dt, double size, double gain,
                    double previousTarget) {
  const double optimal = OptimalStepTime(set, size);
  const int cycles = CyclesFor(1.5 * optimal + 0.2, dt);
  const double tolerance = kSettleShare * size;
  const TargetOfCycle target = [size, previousTarget](int n) {
    return n == 0 ? previousTarget : size;
  };
  Figures settle, ratio, overshoot, reversals;
  for (ShapingRules rules : kRules) {
    const ShapingTrace trace = SimulateShaping(MakeLimits(set, gain), dt, cycles, target, rules);
    const int settled = SettledFrom(trace, 0, cycles, tolerance, tolerance / dt);
    const double beyond = Overshoot(trace, 0, cycles);
    if (settled > cycles) {
      settle.push_back("never");
      ratio.push_back("-");
    } else {
      settle.push_back(Milliseconds(settled * dt));
      ratio.push_back(Format("%.3f", settled * dt / optimal));
    }
    overshoot.push_back(Amount(beyond) + (beyond == 0.0 ? "" : " (" + Share(beyond / size) + ")"));
    reversals.push_back(
        Count(AccelerationReversals(trace, 0, cycles, kReversalShare * set.maxAcceleration)));
  }
  Figures row = {Milliseconds(optimal)};
  for (const Figures* f : {&settle, &ratio, &overshoot, &reversals}) {
    row.insert(row.end(), f->begin(), f->end());
  }
  return row;
}

void PrintSteps() {
  std::printf(
      "Steps from rest at 0, the target standing from the first cycle (previous target = step).\n"
      "settle: from the first cycle after which |X - P| <= 1e-6 of the step and |v| * dt <= 1e-6\n"
      "of the step, to the end of the run. optimal: time-optimal double integrator with the same\n"
      "limits, D/vmax + vmax/amax for D >= vmax^2/amax, else 2 sqrt(D/amax). ratio: settle /\n"
      "optimal. overshoot: beyond the target [unit] (share of the step). reversals: as for the\n"
      "moving targets below; a time-optimal step has 1.\n\n");
  Table table(4);
  table.Add({"limits", "cycle", "step", "k", "optimal", "settle [ms]", "", "ratio", "", "overshoot",
             "", "reversals", ""});
  table.Add({"vmax/amax", "", "", "", "[ms]", "before", "after", "before", "after", "before",
             "after", "before", "after"});
  struct Run {
    LimitSet set;
    double dt;
  };
  const Run runs[] = {
      {kLimitSets[0], 1e-3}, {kLimitSets[1], 1e-3}, {kLimitSets[2], 1e-3}, {kLimitSets[0], 250e-6}};
  int rows = 0;
  int differing = 0;
  for (const Run& run : runs) {
    table.Rule();
    for (double size : kStepSizes) {
      std::vector<Figures> figures;
      for (double gain : kAllGains) {
        figures.push_back(StepFigures(run.set, run.dt, size, gain, size));
        ++rows;
        if (StepFigures(run.set, run.dt, size, gain, 0.0) != figures.back()) ++differing;
      }
      AddGrouped(table, {LimitsLabel(run.set), CycleLabel(run.dt), Format("%g", size)}, kAllGains,
                 3, figures);
    }
  }
  table.Print();
  std::printf(
      "\nThe same steps with the previous target at 0, so that the first cycle sees a\n"
      "moving target as ShapeAxes does for an axis at rest at 0: %d of %d runs (step,\n"
      "limits, cycle, gain) differ.\n",
      differing, rows);
}

// ---- Moving targets ------------------------------------------------------------------------

struct MovingCase {
  std::string label;
  // Peak velocity and acceleration of the target as shares of the limits; an acceleration share
  // of 0 is a ramp.
  double velocityShare;
  double accelerationShare;
};

TargetOfCycle MovingTarget(const MovingCase& c, const LimitSet& set, double dt) {
  const double v = c.velocityShare * set.maxVelocity;
  if (c.accelerationShare == 0.0) return [v, dt](int n) { return v * n * dt; };
  const double omega = c.accelerationShare * set.maxAcceleration / v;
  const double amplitude = v / omega;
  return [amplitude, omega, dt](int n) { return amplitude * std::sin(omega * n * dt); };
}

// Time-optimal catch-up from rest of a ramp at `velocity`: as the halt, with the roles turned
// round (overshoot the target's velocity, then brake back onto it); valid while the peak
// velocity, (1 + 1/sqrt 2) times the ramp's, stays within the limit.
std::string OptimalCatchUp(const MovingCase& c, const LimitSet& set) {
  const double peak = (1.0 + 1.0 / std::sqrt(2.0)) * c.velocityShare;
  if (c.accelerationShare != 0.0 || peak > 1.0) return "-";
  return Format("%.3f", OptimalHaltTime(set, c.velocityShare * set.maxVelocity));
}

Figures MovingFigures(const MovingCase& c, const LimitSet& set, double dt, double gain) {
  const int cycles = CyclesFor(kMovingRunS, dt);
  const double reach = set.maxAcceleration * dt * dt;
  Figures catchUp, reversals, atLimit, rms, max;
  for (ShapingRules rules : kRules) {
    const ShapingTrace trace =
        SimulateShaping(MakeLimits(set, gain), dt, cycles, MovingTarget(c, set, dt), rules);
    const int caught = SettledFrom(trace, 0, cycles, reach, HUGE_VAL);
    catchUp.push_back(caught > cycles ? "never" : Format("%.3f", caught * dt));
    reversals.push_back(
        Count(AccelerationReversals(trace, 0, cycles, kReversalShare * set.maxAcceleration)));
    const CyclesAtLimit limit = CountCyclesAtLimit(trace, 0, cycles, set.maxAcceleration);
    atLimit.push_back(Count(limit.runUp) + "+" + Count(limit.later));
    const FollowingError error = MeasureFollowingError(trace, cycles / 2, cycles);
    rms.push_back(Small(error.rms));
    max.push_back(Small(error.max));
  }
  Figures row = {OptimalCatchUp(c, set)};
  for (const Figures* f : {&catchUp, &reversals, &atLimit, &rms, &max}) {
    row.insert(row.end(), f->begin(), f->end());
  }
  return row;
}

void PrintMovingTargets() {
  std::printf(
      "\nMoving targets from rest at 0, the target starting at 0 (previous target = target at 0),\n"
      "%.0f s each, one catch-up per run. Ramps at a share of vmax. Sines A sin(w t), named by\n"
      "their peak velocity A w and acceleration A w^2 as shares of vmax and amax; v0.38 a0.07 is\n"
      "the demo's axis 0 at 100/1000, A = 20 at 0.3 Hz. * marks a target that itself accelerates\n"
      "beyond half the limit: reversals there are the target's own.\n"
      "catch-up [s]: to the first cycle after which the lag |X - P| stays within one cycle's\n"
      "reach, amax dt^2, to the end of the run. optimal: time-optimal catch-up of a ramp at vt,\n"
      "(vt/amax)(1 + sqrt 2): run past vt at the limit, brake back onto it at the limit.\n"
      "reversals: sign changes of the set-point acceleration (v_n - v_n-1)/dt among the cycles\n"
      "with |a| > 0.5 amax (1 is what the time-optimal catch-up makes). at limit: cycles with\n"
      "|a| >= 0.999 amax, as the run-up from rest + the rest of the run. error: X - P over the\n"
      "second half of the run, RMS and largest [unit].\n\n",
      kMovingRunS);
  // The demo's axis 0 at 100/1000: 20 sin(2 pi 0.3 t).
  const double demoOmega = 2.0 * kPi * 0.3;
  const MovingCase cases[] = {
      {"ramp 0.5 vmax", 0.5, 0.0},
      {"ramp 1.5 vmax", 1.5, 0.0},
      {"sine v0.38 a0.07", 20.0 * demoOmega / 100.0, 20.0 * demoOmega * demoOmega / 1000.0},
      {"sine v0.5 a2 *", 0.5, 2.0},
      {"sine v1.5 a0.4", 1.5, 0.4},
  };
  Table table(4);
  table.Add({"target", "limits", "cycle", "k", "optimal", "catch-up [s]", "", "reversals", "",
             "at limit", "", "error RMS", "", "error max", ""});
  table.Add({"", "vmax/amax", "", "", "[s]", "before", "after", "before", "after", "before",
             "after", "before", "after", "before", "after"});
  struct Run {
    LimitSet set;
    double dt;
    std::vector<double> gains;
  };
  // All gains where the demo's limits are, the middle one elsewhere.
  const Run runs[] = {{kLimitSets[0], 1e-3, {1, 20, 50}},
                      {kLimitSets[1], 1e-3, {20}},
                      {kLimitSets[2], 1e-3, {20}},
                      {kLimitSets[0], 250e-6, {1, 20, 50}}};
  for (const MovingCase& c : cases) {
    table.Rule();
    for (const Run& run : runs) {
      std::vector<Figures> figures;
      for (double gain : run.gains) figures.push_back(MovingFigures(c, run.set, run.dt, gain));
      AddGrouped(table, {c.label, LimitsLabel(run.set), CycleLabel(run.dt)}, run.gains.data(),
                 static_cast<int>(run.gains.size()), figures);
    }
  }
  table.Print();
}

// ---- Targets that stop ---------------------------------------------------------------------

// A target that stands from `eventCycle` (the last cycle before a jump, or the cycle in which
// a halting target reaches its end) to the next stop's event cycle.
struct Stop {
  int eventCycle;
  double optimal;   // [s]
  double distance;  // of the move, for the settle tolerance [unit]
};

struct StoppingRun {
  TargetOfCycle target;
  std::vector<Stop> stops;
  int cycles;
};

// ±0.3 vmax, period 2 s, three periods: a step of 0.3 vmax from rest, then five of 0.6 vmax.
StoppingRun SquareWave(const LimitSet& set, double dt) {
  const double amplitude = 0.3 * set.maxVelocity;
  const int half = CyclesFor(1.0, dt);
  StoppingRun run;
  // The last cycle is the last of the sixth level; the next would jump again.
  run.cycles = 6 * half - 1;
  run.target = [amplitude, half](int n) { return (n / half) % 2 == 0 ? amplitude : -amplitude; };
  run.stops.push_back({0, OptimalStepTime(set, amplitude), amplitude});
  for (int k = 1; k < 6; ++k) {
    run.stops.push_back({k * half - 1, OptimalStepTime(set, 2 * amplitude), 2 * amplitude});
  }
  return run;
}

// 0.5 vmax for 10 s, then standing for 2 s.
StoppingRun RampThatHalts(const LimitSet& set, double dt) {
  const double velocity = 0.5 * set.maxVelocity;
  const int halt = CyclesFor(10.0, dt);
  StoppingRun run;
  run.cycles = halt + CyclesFor(2.0, dt);
  run.target = [velocity, halt, dt](int n) { return velocity * (n < halt ? n : halt) * dt; };
  const double braking = velocity * velocity / (2.0 * set.maxAcceleration);
  run.stops.push_back({halt, OptimalHaltTime(set, velocity), braking});
  return run;
}

Figures StoppingFigures(StoppingRun (*make)(const LimitSet&, double), const LimitSet& set,
                        double dt, double gain) {
  const StoppingRun run = make(set, dt);
  const int stops = static_cast<int>(run.stops.size());
  Figures settle, ratio, overshoot, reversals, atLimit;
  for (ShapingRules rules : kRules) {
    const ShapingTrace trace =
        SimulateShaping(MakeLimits(set, gain), dt, run.cycles, run.target, rules);
    double worstSettle = 0.0;
    double worstRatio = 0.0;
    double worstOvershoot = 0.0;
    bool settledAll = true;
    int reversalCount = 0;
    int limitCount = 0;
    for (int i = 0; i < stops; ++i) {
      const Stop& stop = run.stops[i];
      const int to = i + 1 < stops ? run.stops[i + 1].eventCycle : run.cycles;
      const double tolerance = kSettleShare * stop.distance;
      const int settled = SettledFrom(trace, stop.eventCycle, to, tolerance, tolerance / dt);
      const double time = (settled - stop.eventCycle) * dt;
      settledAll = settledAll && settled <= to;
      worstSettle = std::fmax(worstSettle, time);
      worstRatio = std::fmax(worstRatio, time / stop.optimal);
      worstOvershoot =
          std::fmax(worstOvershoot, Overshoot(trace, stop.eventCycle, to) / stop.distance);
      reversalCount +=
          AccelerationReversals(trace, stop.eventCycle, to, kReversalShare * set.maxAcceleration);
      const CyclesAtLimit limit =
          CountCyclesAtLimit(trace, stop.eventCycle, to, set.maxAcceleration);
      limitCount += limit.runUp + limit.later;
    }
    settle.push_back(settledAll ? Milliseconds(worstSettle) : "never");
    ratio.push_back(settledAll ? Format("%.3f", worstRatio) : "-");
    overshoot.push_back(Share(worstOvershoot));
    reversals.push_back(Format("%.3g", static_cast<double>(reversalCount) / stops));
    atLimit.push_back(Format("%.4g", static_cast<double>(limitCount) / stops));
  }
  Figures row = {Count(stops)};
  for (const Figures* f : {&settle, &ratio, &overshoot, &reversals, &atLimit}) {
    row.insert(row.end(), f->begin(), f->end());
  }
  return row;
}

void PrintStoppingTargets() {
  std::printf(
      "\nTargets that stop, at 1 ms. square: +-0.3 vmax, period 2 s, 6 s from rest at 0\n"
      "(a step of 0.3 vmax, then five of 0.6 vmax). halt: a ramp at 0.5 vmax from rest\n"
      "that halts dead at 10 s and stands for 2 s; its optimal time brakes through the\n"
      "halt and comes back over the braking distance, (vt/amax)(1 + sqrt 2).\n"
      "Figures over the cycles from each stop (the last cycle of the old target, or the\n"
      "one in which the ramp reaches its end) to the next: the longest settle and the\n"
      "largest ratio, as for the steps but with 1e-6 of the move (the step, or the braking\n"
      "distance vt^2/2amax); the largest overshoot as a share of that move; reversals and\n"
      "cycles at the limit per stop (a time-optimal move has 1 reversal).\n\n");
  Table table(4);
  table.Add({"target", "limits", "cycle", "k", "stops", "settle [ms]", "", "ratio", "", "overshoot",
             "", "reversals", "", "at limit", ""});
  table.Add({"", "vmax/amax", "", "", "", "before", "after", "before", "after", "before", "after",
             "before", "after", "before", "after"});
  struct Case {
    const char* label;
    StoppingRun (*make)(const LimitSet&, double);
  };
  const Case cases[] = {{"square", SquareWave}, {"halt", RampThatHalts}};
  for (const Case& c : cases) {
    table.Rule();
    for (const LimitSet& set : kLimitSets) {
      std::vector<Figures> figures;
      for (double gain : kAllGains) figures.push_back(StoppingFigures(c.make, set, 1e-3, gain));
      AddGrouped(table, {c.label, LimitsLabel(set), CycleLabel(1e-3)}, kAllGains, 3, figures);
    }
  }
  table.Print();
}

}  // namespace

}  // namespace velmorant::bench

int main() {
  std::printf(
      "ShapeAxis over simulated time, from AxisMotion{0, 0, previous target}, position limits at\n"
      "+-1e9. before = ShapingRules::kVersion1_3, after = ShapingRules::kCurrent.\n"
      "k: correction gain [1/s]; gains whose figures are all the same share a row.\n\n");
  velmorant::bench::PrintSteps();
  velmorant::bench::PrintMovingTargets();
  velmorant::bench::PrintStoppingTargets();
  return 0;
}
