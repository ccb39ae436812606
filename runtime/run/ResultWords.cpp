#include "runtime/run/ResultWords.h"

#include <cstdio>
#include <cstring>

namespace velmorant::runtime {

std::string DescribeResult(HRESULT hr) {
  char code[16];
  std::snprintf(code, sizeof(code), "0x%08X", static_cast<unsigned>(hr));
  const char* text = ResultText(hr);
  return text != nullptr ? std::string(code) + " " + text : std::string(code);
}

std::string DescribeFailure(const std::string& words, HRESULT hr) {
  char code[16];
  std::snprintf(code, sizeof(code), "0x%08X", static_cast<unsigned>(hr));
  const char* name = ResultName(hr);
  return words + " (" + (name != nullptr ? std::string(name) + " " : std::string()) + code + ")";
}

std::string ResultReason(HRESULT hr) {
  const char* text = ResultText(hr);
  if (text == nullptr) return "failed";
  // The E_ codes' texts start with their name.
  const char* name = ResultName(hr);
  if (name == nullptr) return text;
  const size_t length = std::strlen(name);
  return std::strncmp(text, name, length) == 0 && std::strncmp(text + length, ": ", 2) == 0
             ? text + length + 2
             : text;
}

}  // namespace velmorant::runtime
