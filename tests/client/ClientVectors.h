#pragma once

// The vectors of tests/vectors/client-vectors.txt, which the C++ client's and the Python
// package's tests share: inputs and expected bytes as the file gives them.

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace velmorant::testing {

/// One vector: its "key: value" lines in file order.
struct ClientVector {
  std::string name;
  std::string kind;
  /// Where its block starts in the file, for failure messages.
  int line = 0;
  std::vector<std::pair<std::string, std::string>> entries;

  /// The value of the first line with `key`; null without one.
  const std::string* Find(const std::string& key) const;
  /// The values of every line with `key`, in order.
  std::vector<std::string> All(const std::string& key) const;
};

/// The vectors of the file at `path`; false with `error` for a file that cannot be read or a
/// line that is not "key: value".
bool LoadClientVectors(const std::string& path, std::vector<ClientVector>& vectors,
                       std::string* error);

/// A number of the file: decimal, nan, inf, -inf, or 0x and a double's 16 hex digits of bits.
double ParseVectorNumber(const std::string& text);

/// Hex digits, spaces between them allowed.
std::vector<uint8_t> ParseVectorHex(const std::string& text);

/// The space-separated words of `text`.
std::vector<std::string> SplitVectorWords(const std::string& text);

}  // namespace velmorant::testing
