/*
 * Reads the shared vector file into ClientVector blocks and converts their text values to numbers,
 * bytes and words. LoadClientVectors keeps values as plain strings, so it accepts any key; the
 * tests look keys up with Find or All and pass the text to a parse function.
 */
#include "tests/client/ClientVectors.h"

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>

namespace velmorant::testing {

const std::string* ClientVector::Find(const std::string& key) const {
  for (const auto& entry : entries) {
    if (entry.first == key) return &entry.second;
  }
  return nullptr;
}

std::vector<std::string> ClientVector::All(const std::string& key) const {
  std::vector<std::string> values;
  for (const auto& entry : entries) {
    if (entry.first == key) values.push_back(entry.second);
  }
  return values;
}

bool LoadClientVectors(const std::string& path, std::vector<ClientVector>& vectors,
                       std::string* error) {
  std::ifstream file(path);
  if (!file) {
    *error = path + ": cannot be read";
    return false;
  }
  // Cleared once the file is open, so an unreadable path leaves the caller's vectors as they were.
  // A malformed line later keeps the blocks read so far.
  vectors.clear();
  bool open = false;
  std::string text;
  for (int line = 1; std::getline(file, text); ++line) {
    if (text.empty()) {
      open = false;
      continue;
    }
    // A comment line does not close a block, unlike an empty line.
    if (text[0] == '#') continue;
    // The first ": " separates, so a value may contain another one.
    const size_t colon = text.find(": ");
    if (colon == std::string::npos) {
      *error = path + ":" + std::to_string(line) + ": expected \"key: value\"";
      return false;
    }
    if (!open) {
      vectors.emplace_back();
      vectors.back().line = line;
      open = true;
    }
    ClientVector& vector = vectors.back();
    const std::string key = text.substr(0, colon);
    const std::string value = text.substr(colon + 2);
    if (key == "name") vector.name = value;
    if (key == "kind") vector.kind = value;
    // Name and kind are stored here too, so Find sees them like other keys.
    vector.entries.emplace_back(key, value);
  }
  return true;
}

double ParseVectorNumber(const std::string& text) {
  // Eighteen characters are "0x" and 16 digits. Copying the bits keeps a NaN's payload and the
  // sign of zero.
  if (text.size() == 18 && text.compare(0, 2, "0x") == 0) {
    const uint64_t bits = std::strtoull(text.c_str() + 2, nullptr, 16);
    double value;
    std::memcpy(&value, &bits, sizeof value);
    return value;
  }
  // strtod reads nan, inf and -inf as well, and rounds decimals correctly.
  return std::strtod(text.c_str(), nullptr);
}

std::vector<uint8_t> ParseVectorHex(const std::string& text) {
  // Spaces go before pairing, so their position does not matter.
  std::string digits;
  for (const char c : text) {
    if (c != ' ') digits.push_back(c);
  }
  std::vector<uint8_t> bytes;
  for (size_t i = 0; i + 1 < digits.size(); i += 2) {
    bytes.push_back(static_cast<uint8_t>(std::stoi(digits.substr(i, 2), nullptr, 16)));
  }
  return bytes;
}

std::vector<std::string> SplitVectorWords(const std::string& text) {
  std::istringstream stream(text);
  std::vector<std::string> words;
  for (std::string word; stream >> word;) words.push_back(word);
  return words;
}

}  // namespace velmorant::testing
