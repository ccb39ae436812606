#pragma once

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <random>

namespace velmorant::testing {

/// A number from the environment, or `fallback` when it is not set.
inline uint64_t EnvironmentOr(const char* name, uint64_t fallback) {
  const char* text = std::getenv(name);
  if (text == nullptr || *text == '\0') return fallback;
  return std::strtoull(text, nullptr, 0);
}

/// A seeded property sweep: case i draws from seed `seed` + i. VELMORANT_PROPERTY_SEED and
/// VELMORANT_PROPERTY_CASES override the defaults, so a failing case's seed with 1 case runs it
/// alone.
struct PropertyRun {
  PropertyRun(uint64_t defaultSeed, uint64_t defaultCases)
      : seed(EnvironmentOr("VELMORANT_PROPERTY_SEED", defaultSeed)),
        cases(EnvironmentOr("VELMORANT_PROPERTY_CASES", defaultCases)) {}
  uint64_t seed;
  uint64_t cases;
};

/// Uses the engine's raw output, which the standard fixes, and not the standard distributions,
/// which it does not: a seed gives the same case with every standard library.
class Draw {
 public:
  explicit Draw(uint64_t seed) : engine(seed) {}
  double Uniform(double low, double high) { return low + (high - low) * Unit(); }
  double LogUniform(double low, double high) {
    return low * std::exp(std::log(high / low) * Unit());
  }
  bool Chance(double p) { return Unit() < p; }
  double Sign() { return Chance(0.5) ? 1.0 : -1.0; }
  int Between(int low, int high) {
    return low + static_cast<int>(Unit() * (high - low + 1) * (1 - 1e-12));
  }

 private:
  double Unit() { return static_cast<double>(engine() >> 11) * 0x1p-53; }
  std::mt19937_64 engine;
};

}  // namespace velmorant::testing
