#pragma once

#include <cstdint>

namespace velmorant {

/// Axes served by one module, addressed by index 0 to kAxisCount - 1.
constexpr int kAxisCount = 50;

/// The largest finite double; stands for the absence of a limit wherever a limit is stored.
constexpr double kBig = 1.7976931348623157e308;

/// Largest magnitude of a target or actual position that the module applies; a larger one is
/// treated as one that is not a finite number. Far beyond any machine, and small enough that
/// every velocity and acceleration derived from such positions is finite at any cycle time of
/// 1 ns or more: 2 * 1e289 * 1e9 per second, twice more over another nanosecond, stays below kBig.
constexpr double kPositionBound = 1e289;

/// The smallest positive normal double.
constexpr double kSmallestNormal = 2.2250738585072014e-308;

/// 32 bytes from a parameter-message header, carried to the outputs without interpretation.
struct HostDataBlock {
  uint8_t bytes[32];
};
static_assert(sizeof(HostDataBlock) == 32, "a host data block is 32 bytes");

}  // namespace velmorant
