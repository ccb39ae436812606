#include "motion/AxisShaping.h"

#include <cmath>

namespace velmorant {

namespace {

// These three are written out because a NaN must make every comparison false, as the rules
// assume: max(x, y) is x only if x > y, min(x, y) is x only if x < y.
double Max(double x, double y) { return x > y ? x : y; }
double Min(double x, double y) { return x < y ? x : y; }
double Sign(double x) { return x > 0.0 ? 1.0 : (x < 0.0 ? -1.0 : 0.0); }

// `value` held inside the interval spanned by `a` and `b`, in whichever order they come; a NaN
// `value` stays NaN. Written with Max and Min, not branches, so that it compiles to maxsd and
// minsd: the comparisons are the same, so is the result, and no branch waits on a guess.
double ClampBetween(double value, double a, double b) {
  const double low = Min(a, b);
  const double high = Max(a, b);
  return Min(high, Max(low, value));
}

// Below this share of the acceleration window's width from either edge, an axis that could
// still stop in half the room it has is left alone.
constexpr double kWindowMargin = 0.1;
// The catch-up window applies while the lag exceeds this share of the distance that one cycle's
// velocity change covers in one cycle.
constexpr double kLagThreshold = 0.1;

// The braking rules slow an axis ahead of a limit, but the one-cycle shortcut can still step
// over it, and past a limit nothing brakes an axis that moves further out. So an axis with an
// acceleration limit never moves further past a position limit: from inside, its step ends on
// the limit; from outside, it stops. Without an acceleration limit there is no braking at all and
// the limits do not apply.
void KeepWithinPositionLimits(const AxisLimits& limits, double a, double P, double dt,
                              AxisMotion& motion) {
  if (a == 0.0 || a >= kBig) return;
  const double pmin = limits.minPosition;
  const double pmax = limits.maxPosition;
  if (motion.velocity > 0.0 && motion.position > pmax) {
    const double end = P < pmax ? pmax : P;
    motion.velocity = (end - P) / dt;
    motion.position = end;
  } else if (motion.velocity < 0.0 && motion.position < pmin) {
    const double end = P > pmin ? pmin : P;
    motion.velocity = (end - P) / dt;
    motion.position = end;
  }
}

}  // namespace

VelocityInterval VelocityWindow(double P, double u, double lo, double hi, double dv, double X,
                                bool stationary, double a, double pmin, double pmax,
                                ShapingRules rules) {
  // Intended: a zero candidate stops the axis, even where the acceleration window does not hold 0.
  if (u == 0.0) return {0.0, 0.0};
  if (dv >= std::fabs(u) && lo <= u && u <= hi) return {u, u};

  // A target that stands beyond a position limit is braked for at that limit: braking for the
  // target itself would carry the axis into the limit at speed, to be stopped there on the spot.
  const double goal = X > pmax ? pmax : (X < pmin ? pmin : X);

  // The signed distance: for a negative u above pmin it is negative, so this never passes. A
  // standing target nearer than the limit is what the axis must be able to stop for, or it lands
  // on the target too fast to stop there and passes it.
  double ahead = u < 0.0 ? pmin - P : pmax - P;
  if (stationary && u > 0.0 && rules == ShapingRules::kCurrent) ahead = Min(ahead, goal - P);
  const double stopping = u * u / (2.0 * a);
  const double margin = kWindowMargin * (hi - lo);
  if (0.5 * ahead >= stopping && u >= lo + margin && u <= hi - margin) return {u, u};

  const double room = stationary ? goal - P : (u > 0.0 ? pmax - P : pmin - P);
  const double twice = 2.0 * room * a;
  const double braking = Sign(twice) * std::sqrt(std::fabs(twice)) - Sign(room) * dv;
  if (room < 0.0) lo = Max(braking, lo);
  if (room > 0.0) hi = Min(braking, hi);
  return {Min(lo, hi), Max(lo, hi)};
}

namespace {

// Axes whose windows are opened together before they are shaped; divides kAxisCount.
constexpr int kShapingBlock = 25;
static_assert(kAxisCount % kShapingBlock == 0, "whole blocks");

// The windows of one block of axes, within one ShapeAxes call.
struct WindowBlock {
  alignas(16) double target[kShapingBlock];
  alignas(16) double a[kShapingBlock];
  alignas(16) double dv[kShapingBlock];
  alignas(16) double lo[kShapingBlock];
  alignas(16) double hi[kShapingBlock];
  alignas(16) double u[kShapingBlock];
};

// The first step of shaping an axis: the acceleration window of one cycle and the velocity that
// reaches the target in it, clamped into the window.
struct AxisWindow {
  double a;   // magnitude of the acceleration limit
  double dv;  // velocity change of one cycle; kBig without an acceleration limit
  double lo;
  double hi;
  double u;
};

// Both edges are formed whether or not an acceleration limit makes a window, and picked after:
// selects rather than branches, so that ShapeAxes can open the windows of all axes in one loop
// the compiler vectorises.
AxisWindow OpenWindow(const AxisLimits& limits, double dt, double X, double P, double v) {
  const double vmax = limits.maxVelocity == 0.0 ? kBig : std::fabs(limits.maxVelocity);
  // Limits by magnitude everywhere, the braking rules included: a negative stored limit brakes as
  // its positive twin does.
  const double a = std::fabs(limits.maxAcceleration);
  const double change = a * dt;
  const double dv = a == 0.0 ? kBig : change;
  // Intended: without an acceleration limit there is no window, so the velocity limit does not
  // apply either.
  const bool windowed = dv != kBig;
  const double lowEdge = Max(-vmax, v - dv);
  const double highEdge = Min(vmax, v + dv);
  const double lo = windowed ? lowEdge : -kBig;
  const double hi = windowed ? highEdge : kBig;
  return {a, dv, lo, hi, ClampBetween((X - P) / dt, lo, hi)};
}

// The rest: catch-up, braking and the position limits, from the window opened for `X`.
void ShapeInWindow(const AxisLimits& limits, double dt, double X, const AxisWindow& window,
                   AxisMotion& motion, ShapingRules rules) {
  const double P = motion.position;
  const double Xp = motion.previousTarget;
  const double a = window.a;
  const double dv = window.dv;
  double u = window.u;

  // Catch-up: while the set-point lags a moving target, hold it in a band around the target's
  // own velocity. This may leave the acceleration window; the braking window clamps again. The
  // band lets go once the lag is a position that one cycle can close within a tenth of its
  // velocity change, so the one-cycle step above lands on the target without saturating.
  const bool stationary = Xp == X;
  if (!stationary) {
    const double lag = Xp - P;
    const bool current = rules == ShapingRules::kCurrent;
    const double reach = current ? dv * dt : dv;
    if (std::fabs(lag) > kLagThreshold * reach) {
      const double targetVelocity = (X - Xp) / dt;
      const double k = limits.correctionGain;
      // The band closes the lag at the gain's rate, but never faster than the axis can brake
      // that closing speed to nothing over the lag left, with half the acceleration limit: the
      // other half is for the target's own acceleration. Wider, the axis passed the target at
      // speed and swung about it at full acceleration. While k² |lag| ≤ a the gain's width is
      // the smaller, and no square root is taken.
      double width = std::fabs(k * lag);
      if (current && std::fabs(k) * width > a) width = std::sqrt(a * std::fabs(lag));
      u = ClampBetween(u, targetVelocity - width, targetVelocity + width);
    }
  }

  const VelocityInterval braking = VelocityWindow(P, u, window.lo, window.hi, dv, X, stationary, a,
                                                  limits.minPosition, limits.maxPosition, rules);
  // The braking window comes ordered (low <= high, or both NaN), so one max and one min clamp it.
  u = Min(braking.high, Max(braking.low, u));

  motion.previousTarget = X;
  motion.velocity = u;
  motion.position = P + u * dt;
  KeepWithinPositionLimits(limits, a, P, dt, motion);
}

}  // namespace

void ShapeAxis(const AxisLimits& limits, double dt, double target, AxisMotion& motion,
               ShapingRules rules) {
  const AxisWindow window = OpenWindow(limits, dt, target, motion.position, motion.velocity);
  ShapeInWindow(limits, dt, target, window, motion, rules);
}

// Flattened: past a certain size the compiler stops inlining the per-axis shaping into the loop,
// and the calls cost the loop a tenth of its time.
__attribute__((flatten)) void ShapeAxes(const double (&targets)[kAxisCount],
                                        const AxisLimits (&limitSet1)[kAxisCount],
                                        const AxisLimits (&limitSet0)[kAxisCount],
                                        const ModuleInputs& inputs, double dt, bool& startSeeded,
                                        ShapingState& state) {
  // An actual position that is not a finite number, or lies beyond kPositionBound, is not used:
  // the axis starts from its own set-point.
  if (inputs.useActualPositions != 0) {
    for (int i = 0; i < kAxisCount; ++i) {
      const double actual = inputs.actualPositions[i];
      if (std::fabs(actual) <= kPositionBound) state.setpointPosition[i] = actual;
    }
  }

  // A pending request is granted once no moving axis has a higher acceleration limit, by
  // magnitude, in the set in force than in the other one.
  if (state.limitSetRequest != state.limitSetActive) {
    const AxisLimits* inForce = state.limitSetActive != 0 ? limitSet1 : limitSet0;
    const AxisLimits* other = state.limitSetActive != 0 ? limitSet0 : limitSet1;
    bool allowed = true;
    for (int i = 0; i < kAxisCount && allowed; ++i) {
      if (state.setpointVelocity[i] != 0.0 &&
          std::fabs(inForce[i].maxAcceleration) > std::fabs(other[i].maxAcceleration)) {
        allowed = false;
      }
    }
    if (allowed) state.limitSetActive = state.limitSetRequest;
  }
  const AxisLimits* inForce = state.limitSetActive != 0 ? limitSet1 : limitSet0;

  // Intended: the first shaping cycle since load that starts from the module's own set-points
  // seeds axis 0 only, once per driver load for all instances; startPosition has no other use.
  if (inputs.useActualPositions == 0 && !startSeeded) {
    state.previousTarget[0] = inForce[0].startPosition;
    startSeeded = true;
  }

  // The windows first, a block of axes at a time in one loop without branches, which the
  // compiler vectorises; then the rest axis by axis. Blocks keep the scratch small and on the
  // stack, so that many modules in one task do not each hold a copy of it in the cache.
  for (int first = 0; first < kAxisCount; first += kShapingBlock) {
    WindowBlock block;
    for (int j = 0; j < kShapingBlock; ++j) {
      const int i = first + j;
      // A target that is not a finite number, or lies beyond kPositionBound, is not applied: the
      // axis keeps the previous one, which also makes it stand still for the braking rules.
      const double given = targets[i];
      const double previous = state.previousTarget[i];
      const double target = std::fabs(given) <= kPositionBound ? given : previous;
      const AxisWindow window =
          OpenWindow(inForce[i], dt, target, state.setpointPosition[i], state.setpointVelocity[i]);
      block.target[j] = target;
      block.a[j] = window.a;
      block.dv[j] = window.dv;
      block.lo[j] = window.lo;
      block.hi[j] = window.hi;
      block.u[j] = window.u;
    }
    for (int j = 0; j < kShapingBlock; ++j) {
      const int i = first + j;
      AxisMotion motion = {state.setpointPosition[i], state.setpointVelocity[i],
                           state.previousTarget[i]};
      const AxisWindow window = {block.a[j], block.dv[j], block.lo[j], block.hi[j], block.u[j]};
      ShapeInWindow(inForce[i], dt, block.target[j], window, motion, ShapingRules::kCurrent);
      // Every velocity is a clamp of finite numbers, but with huge finite limits a step can carry
      // a position past the largest double; there it ends, or it would stay infinite for good.
      state.setpointPosition[i] = Min(kBig, Max(-kBig, motion.position));
      state.setpointVelocity[i] = motion.velocity;
      state.previousTarget[i] = motion.previousTarget;
    }
  }
}

}  // namespace velmorant
