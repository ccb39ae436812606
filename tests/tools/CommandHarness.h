#pragma once

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <thread>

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

/// The bytes of the file at `path`; empty if there is none.
inline std::string FileContents(const std::string& path) {
  std::ifstream file(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()};
}

/// A CommandTest with a folder of its own, removed with all it holds after the test.
class CommandFolderTest : public CommandTest {
 protected:
  void SetUp() override {
    CommandTest::SetUp();
    if (IsSkipped()) return;
    char name[] = "/tmp/velmorant-command-XXXXXX";
    folder = mkdtemp(name);
  }
  void TearDown() override {
    if (!folder.empty()) std::filesystem::remove_all(folder);
  }

  std::string folder;
};

/// A command line started in the background, its stdout and stderr in a file of the test's.
class BackgroundCommand {
 public:
  explicit BackgroundCommand(const std::string& line) {
    char path[] = "/tmp/velmorant-background-XXXXXX";
    close(mkstemp(path));
    log = path;
    child = fork();
    if (child == 0) {
      execl("/bin/sh", "sh", "-c", ("exec " + line + " >" + log + " 2>&1").c_str(),
            static_cast<char*>(nullptr));
      _exit(127);
    }
  }
  /// Ends the command if it still runs.
  ~BackgroundCommand() {
    if (child > 0) {
      kill(child, SIGKILL);
      waitpid(child, nullptr, 0);
    }
    std::remove(log.c_str());
  }
  BackgroundCommand(const BackgroundCommand&) = delete;
  BackgroundCommand& operator=(const BackgroundCommand&) = delete;

  /// Whether the output holds `text` within `timeoutMs`.
  bool Await(const std::string& text, int timeoutMs = 5000) {
    for (int waited = 0; waited < timeoutMs; waited += 10) {
      if (Output().find(text) != std::string::npos) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return Output().find(text) != std::string::npos;
  }
  /// Sends `signal` to the command.
  void Signal(int signal) { kill(child, signal); }
  /// Waits for the command to end: its exit code, -1 if a signal ended it.
  int Finish() {
    int status = 0;
    waitpid(child, &status, 0);
    child = -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }
  /// What it wrote so far.
  std::string Output() const {
    std::ifstream file(log);
    std::stringstream text;
    text << file.rdbuf();
    return text.str();
  }

 private:
  std::string log;
  pid_t child = -1;
};

}  // namespace velmorant::testing
