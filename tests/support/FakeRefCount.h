#pragma once

#include <cstdint>
#include <map>
#include <optional>

#include "host/Result.h"

namespace velmorant::testing {

/// Reference count of a fake that the test owns: it never destroys anything, it only counts, so a
/// test can check that every reference taken was given back.
class FakeRefCount {
 public:
  /// Adds a reference and returns the new count.
  uint32_t AddRef() { return static_cast<uint32_t>(++count); }
  /// Drops a reference and returns the new count; below 0 it wraps, as a real count would.
  uint32_t Release() { return static_cast<uint32_t>(--count); }
  /// References held now; negative after more releases than references.
  int64_t References() const { return count; }

 private:
  // Signed, so that an extra Release reads as -1 in an assertion rather than a huge number.
  int64_t count = 0;
};

/// What one operation of a fake answers: counts its calls and holds the results programmed for
/// some of them. A call with a programmed result returns it and leaves the fake's state alone.
class CallPlan {
 public:
  /// Makes the n-th call from now (1 = the next) return `result`.
  void FailCall(uint64_t n, HRESULT result) { planned[calls + n] = result; }
  /// Makes every call from now on return `result`; a result for one call still takes precedence.
  void FailEveryCall(HRESULT result) { every = result; }
  /// Forgets every programmed result; the count stays.
  void Clear() {
    planned.clear();
    every.reset();
  }
  /// Counts one call and returns its programmed result, if it has one.
  std::optional<HRESULT> Next() {
    const auto found = planned.find(++calls);
    if (found == planned.end()) return every;
    const HRESULT result = found->second;
    planned.erase(found);
    return result;
  }
  /// Calls counted so far, answered by a programmed result or not.
  uint64_t Calls() const { return calls; }

 private:
  uint64_t calls = 0;
  std::map<uint64_t, HRESULT> planned;  // by call number, counted from 1
  std::optional<HRESULT> every;
};

}  // namespace velmorant::testing
