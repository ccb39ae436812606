/*
 * Times work between ProfileNow and ProfileSince and copies the sums out in Read.
 */
#include "runtime/realtime/CycleProfile.h"

#include "net/Clock.h"

namespace velmorant::runtime {

CCycleProfile::Totals CCycleProfile::Read() const {
  Totals totals{};
  // Loaded one by one, so the totals are no snapshot of one instant.
  for (size_t i = 0; i < kSpans; ++i) totals.ns[i] = spans[i].load(std::memory_order_relaxed);
  for (size_t i = 0; i < kCalls; ++i) totals.calls[i] = calls[i].load(std::memory_order_relaxed);
  return totals;
}

int64_t ProfileNow(const CCycleProfile* profile) {
  return profile != nullptr ? net::MonotonicNs() : 0;
}

// A `startNs` of 0, taken while the profile was null, would add the clock's whole value.
void ProfileSince(CCycleProfile* profile, CCycleProfile::Span span, int64_t startNs) {
  if (profile != nullptr) profile->Add(span, net::MonotonicNs() - startNs);
}

}  // namespace velmorant::runtime
