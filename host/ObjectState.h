#pragma once

#include <cstdint>

namespace velmorant {

/// Object state of a runtime object; the states are ordered by value.
using ObjectState = int32_t;

constexpr ObjectState kStateInit = 1;
constexpr ObjectState kStatePreop = 2;
constexpr ObjectState kStateSafeop = 4;
constexpr ObjectState kStateOp = 8;

}  // namespace velmorant
