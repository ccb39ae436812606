#pragma once

#include <sys/wait.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <string>

namespace velmorant::testing {

/// Runs the velmorant command as a user would; CTest names the binary in VELMORANT_TOOL.
class CommandTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* tool = std::getenv("VELMORANT_TOOL");
    if (tool == nullptr) GTEST_SKIP() << "VELMORANT_TOOL names the velmorant binary";
    command = tool;
  }

  /// Runs `arguments`; the exit code, with stdout and stderr in `output`.
  int Execute(const std::string& arguments, std::string* output = nullptr) {
    FILE* pipe = popen((command + " " + arguments + " 2>&1").c_str(), "r");
    std::string text;
    char buffer[4096];
    while (size_t n = fread(buffer, 1, sizeof(buffer), pipe)) text.append(buffer, n);
    const int status = pclose(pipe);
    if (output != nullptr) *output = text;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }

  std::string command;
};

}  // namespace velmorant::testing
