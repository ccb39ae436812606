/*
 * Runs a CObjectServer through its public calls and checks its object registry, the references on
 * the server itself, and its log. The registry tests hand it stack objects that count references,
 * so a count shows which calls took one and which gave one back. The log tests give it a FILE as
 * sink and compare the text that arrives there with the lines they expect. That text is read only
 * after a Flush or after the server is destroyed, since queued lines may not be written before
 * then.
 */
#include "runtime/services/ObjectServer.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "host/HostServices.h"
#include "host/InterfaceId.h"
#include "host/Result.h"
#include "tests/support/FakeRefCount.h"

namespace velmorant::runtime {
namespace {

using testing::FakeRefCount;

// An object the test owns: answers kIidObjectBase and kIidUdpProt, counts references, and runs
// `onRelease` with the count left after each Release.
class TestObject final : public IObjectBase {
 public:
  uint32_t AddRef() override { return refs.AddRef(); }
  // The drop comes first, so the callback sees the count already lowered. Reaching 0 destroys
  // nothing here: the object belongs to the test, which can still read its count afterwards.
  uint32_t Release() override {
    const uint32_t left = refs.Release();
    if (onRelease) onRelease(left);
    return left;
  }
  HRESULT QueryInterface(const InterfaceId& iid, void** out) override {
    if (out == nullptr) return E_POINTER;
    // Runs after the null check but before the interface check, so a query that will be refused
    // triggers it too.
    if (onQuery) onQuery();
    if (iid != kIidObjectBase && iid != kIidUdpProt) {
      *out = nullptr;
      return kQueryInterfaceFailed;
    }
    *out = static_cast<IObjectBase*>(this);
    // This reference belongs to whoever asked; the tests release it through the pointer they were
    // given.
    AddRef();
    return S_OK;
  }
  int64_t References() const { return refs.References(); }

  std::function<void(uint32_t)> onRelease;
  std::function<void()> onQuery;

 private:
  FakeRefCount refs;
};

// A temporary file as the log's sink, read back through its descriptor so that the writer's
// stream is left alone.
class FileSink {
 public:
  FileSink() : file(std::tmpfile()) {}
  ~FileSink() {
    if (file != nullptr) std::fclose(file);
  }
  // A copy would close the same stream a second time.
  FileSink(const FileSink&) = delete;
  FileSink& operator=(const FileSink&) = delete;

  FILE* File() const { return file; }

  // Starts at offset 0 on each call, so it returns the whole file so far and not only what is new.
  // Text still in the stream's own buffer is not seen.
  std::vector<std::string> Lines() const {
    std::string text;
    char buffer[4096];
    off_t offset = 0;
    for (;;) {
      const ssize_t got = pread(fileno(file), buffer, sizeof buffer, offset);
      if (got <= 0) break;
      text.append(buffer, static_cast<size_t>(got));
      offset += got;
    }
    return SplitLines(text);
  }

  // Keeps empty lines and drops the newlines: "a\n\nb\n" gives "a", "" and "b", with `start`
  // ending at 5, the size. Empty text gives no lines.
  static std::vector<std::string> SplitLines(const std::string& text) {
    std::vector<std::string> lines;
    size_t start = 0;
    for (size_t end; (end = text.find('\n', start)) != std::string::npos; start = end + 1) {
      lines.push_back(text.substr(start, end - start));
    }
    // A tail without a newline is left out of the result, so it has to fail the test here or it
    // would go unnoticed.
    EXPECT_EQ(start, text.size()) << "the last line has no newline";
    return lines;
  }

 private:
  FILE* file;
};

// The capacity counts lines. The server does not get ownership of the sink, so the stream has to
// stay open until the server is gone.
CObjectServer::Options LogTo(FILE* sink, size_t capacity = 1024) {
  CObjectServer::Options options;
  options.sink = sink;
  options.logCapacity = capacity;
  return options;
}

HRESULT LogThroughList(CObjectServer& server, uint32_t flags, const char* format, ...)
    VELMORANT_PRINTF_FORMAT(3, 4);
HRESULT LogThroughList(CObjectServer& server, uint32_t flags, const char* format, ...) {
  va_list args;
  va_start(args, format);
  const HRESULT hr = server.LogFormattedList(flags, format, args);
  // The result is held in a variable because va_end must run before the function returns.
  va_end(args);
  return hr;
}

// The rows run in order on one server, so each expects the state left by those before it;
// inserting or moving a row changes the later counts. At "resolve", `a` stands at 3: one reference
// each for IDs 1 and 3, and one for the resolved pointer.
TEST(ObjectServerRegistryTest, RegisterUnregisterAndResolveKeepReferencesBalanced) {
  CObjectServer server(LogTo(nullptr));
  TestObject a;
  TestObject b;
  // Neither null nor one of the objects, so a failed resolve that leaves `out` alone is told apart
  // from one that clears it. Clearing is what the failing rows expect.
  void* const untouched = &server;  // what `out` holds before each resolve

  enum class Op { kRegister, kUnregister, kResolve };
  const struct {
    const char* name;
    Op op;
    uint32_t id;
    IObjectBase* object;  // to register; what a resolve must return
    InterfaceId iid;
    HRESULT result;
    int64_t refsA;
    int64_t refsB;
    size_t registered;
  } steps[] = {
      {"register", Op::kRegister, 1, &a, {}, S_OK, 1, 0, 1},
      {"duplicate ID", Op::kRegister, 1, &b, {}, kInvalidObjectId, 1, 0, 1},
      {"second object", Op::kRegister, 2, &b, {}, S_OK, 1, 1, 2},
      {"same object, second ID", Op::kRegister, 3, &a, {}, S_OK, 2, 1, 3},
      {"ID 0", Op::kRegister, 0, &b, {}, kInvalidObjectId, 2, 1, 3},
      {"null object", Op::kRegister, 4, nullptr, {}, E_POINTER, 2, 1, 3},
      {"resolve", Op::kResolve, 1, &a, kIidObjectBase, S_OK, 3, 1, 3},
      {"resolve another interface", Op::kResolve, 2, &b, kIidUdpProt, S_OK, 3, 2, 3},
      {"resolve wrong interface", Op::kResolve, 1, nullptr, kIidCyclicCaller, kQueryInterfaceFailed,
       3, 2, 3},
      {"resolve unknown ID", Op::kResolve, 9, nullptr, kIidObjectBase, kInvalidObjectId, 3, 2, 3},
      {"unregister unknown ID", Op::kUnregister, 9, nullptr, {}, kInvalidObjectId, 3, 2, 3},
      {"unregister", Op::kUnregister, 1, nullptr, {}, S_OK, 2, 2, 2},
      {"unregister again", Op::kUnregister, 1, nullptr, {}, kInvalidObjectId, 2, 2, 2},
      {"resolve unregistered ID", Op::kResolve, 1, nullptr, kIidObjectBase, kInvalidObjectId, 2, 2,
       2},
      {"register freed ID", Op::kRegister, 1, &b, {}, S_OK, 2, 3, 3},
      {"unregister all: 1", Op::kUnregister, 1, nullptr, {}, S_OK, 2, 2, 2},
      {"unregister all: 2", Op::kUnregister, 2, nullptr, {}, S_OK, 2, 1, 1},
      {"unregister all: 3", Op::kUnregister, 3, nullptr, {}, S_OK, 1, 1, 0},
  };
  // These references outlive the registrations: after the last row nothing is registered, yet `a`
  // and `b` still count 1 each.
  std::vector<IObjectBase*> resolved;
  for (const auto& step : steps) {
    SCOPED_TRACE(step.name);
    switch (step.op) {
      case Op::kRegister:
        EXPECT_EQ(server.RegisterObject(step.id, step.object), step.result);
        break;
      case Op::kUnregister:
        EXPECT_EQ(server.UnregisterObject(step.id), step.result);
        break;
      case Op::kResolve: {
        void* out = untouched;
        EXPECT_EQ(server.ResolveObjectInterface(step.id, step.iid, &out), step.result);
        EXPECT_EQ(out, static_cast<void*>(step.object));
        // The cast holds for both interface IDs, because TestObject answers either one with its
        // IObjectBase pointer.
        if (out != nullptr && out != untouched) resolved.push_back(static_cast<IObjectBase*>(out));
        break;
      }
    }
    EXPECT_EQ(a.References(), step.refsA);
    EXPECT_EQ(b.References(), step.refsB);
    EXPECT_EQ(server.RegisteredCount(), step.registered);
  }
  for (IObjectBase* object : resolved) object->Release();
  EXPECT_EQ(a.References(), 0);
  EXPECT_EQ(b.References(), 0);
}

TEST(ObjectServerRegistryTest, ResolveWithoutOutFailsAndTakesNothing) {
  CObjectServer server(LogTo(nullptr));
  TestObject a;
  ASSERT_EQ(server.RegisterObject(1, &a), S_OK);
  EXPECT_EQ(server.ResolveObjectInterface(1, kIidObjectBase, nullptr), E_POINTER);
  // ID 9 is unknown as well, but the null `out` decides the error.
  EXPECT_EQ(server.ResolveObjectInterface(9, kIidObjectBase, nullptr), E_POINTER);
  EXPECT_EQ(a.References(), 1);
  // `a` is declared after the server and so is destroyed before it; it has to be unregistered
  // while it still exists.
  ASSERT_EQ(server.UnregisterObject(1), S_OK);
}

// An object's last release destroys it, and its destructor may well call the server back; so may
// its QueryInterface. Neither must find the registry locked.
TEST(ObjectServerRegistryTest, ObjectsMayCallTheServerFromReleaseAndQueryInterface) {
  CObjectServer server(LogTo(nullptr));
  TestObject a;
  TestObject b;
  // Acts only on the last release. `a` goes to 1 when registered, 2 when resolved and back to 1
  // when the test releases it; unregistering ID 1 brings it to 0, and ID 2 is then unregistered
  // from inside that call.
  a.onRelease = [&](uint32_t left) {
    if (left == 0) {
      EXPECT_EQ(server.UnregisterObject(2), S_OK);
    }
  };
  size_t seenDuringQuery = 0;
  a.onQuery = [&] { seenDuringQuery = server.RegisteredCount(); };
  ASSERT_EQ(server.RegisterObject(1, &a), S_OK);
  ASSERT_EQ(server.RegisterObject(2, &b), S_OK);

  void* out = nullptr;
  ASSERT_EQ(server.ResolveObjectInterface(1, kIidObjectBase, &out), S_OK);
  EXPECT_EQ(seenDuringQuery, 2u);
  static_cast<IObjectBase*>(out)->Release();

  ASSERT_EQ(server.UnregisterObject(1), S_OK);
  EXPECT_EQ(server.RegisteredCount(), 0u);
  EXPECT_EQ(b.References(), 0);
}

TEST(ObjectServerTest, ReferencesOnTheServerOnlyCount) {
  CObjectServer server(LogTo(nullptr));
  void* out = nullptr;
  ASSERT_EQ(server.QueryInterface(kIidObjectBase, &out), S_OK);
  // Compared as the IObjectBase part of the server, since a base class may lie at another address
  // than the whole object.
  EXPECT_EQ(out, static_cast<void*>(static_cast<IObjectBase*>(&server)));
  EXPECT_EQ(server.References(), 1);
  EXPECT_EQ(server.AddRef(), 2u);

  // Preset to something other than null, so that the refused query is seen to clear it.
  out = &server;
  EXPECT_EQ(server.QueryInterface(kIidUdpProt, &out), kQueryInterfaceFailed);
  EXPECT_EQ(out, nullptr);
  EXPECT_EQ(server.QueryInterface(kIidObjectBase, nullptr), E_POINTER);
  EXPECT_EQ(server.References(), 2);

  EXPECT_EQ(server.Release(), 1u);
  // The server is a local variable, so a count of 0 must not destroy it.
  EXPECT_EQ(server.Release(), 0u);
  // Still alive and serving.
  TestObject a;
  EXPECT_EQ(server.RegisterObject(1, &a), S_OK);
  EXPECT_EQ(server.UnregisterObject(1), S_OK);
}

// The label comes from the whole flags value, not from single bits: the error class with 0x100
// added is labelled "log", not "error".
TEST(ObjectServerLogTest, LinesReachTheSinkInOrderWithTheirLevel) {
  const struct {
    uint32_t flags;
    const char* label;
  } levels[] = {
      {kLogClassError, "error"},
      {kLogClassParameterFailure, "error"},
      {kLogClassWarning, "warning"},
      {kLogClassInformation, "info"},
      {kLogClassDetail, "detail"},
      {0, "log"},
      {0x83, "log"},
      {kLogClassError | 0x100, "log"},
  };
  FileSink sink;
  std::vector<std::string> expected;
  {
    // No Flush here: leaving the block destroys the server, which must write what is still queued
    // before the file is read.
    CObjectServer server(LogTo(sink.File()));
    for (const auto& level : levels) {
      // Each level adds two expected lines, so `n` goes 0, 2, 4 and is also the line's index in
      // the file.
      const int n = static_cast<int>(expected.size());
      EXPECT_EQ(server.LogFormatted(level.flags, "line %d: %s=%u", n, "flags", level.flags), S_OK);
      expected.push_back("[" + std::string(level.label) + "] line " + std::to_string(n) +
                         ": flags=" + std::to_string(level.flags));
      EXPECT_EQ(LogThroughList(server, level.flags, "list %s", level.label), S_OK);
      expected.push_back("[" + std::string(level.label) + "] list " + level.label);
    }
    // Nothing is added to `expected`, so a line written for the null format would fail the
    // comparison.
    EXPECT_EQ(server.LogFormatted(kLogClassError, nullptr), E_POINTER);
  }
  EXPECT_EQ(sink.Lines(), expected);
}

TEST(ObjectServerLogTest, FlushReturnsOnceEverythingQueuedIsWritten) {
  FileSink sink;
  CObjectServer server(LogTo(sink.File()));
  server.Flush();  // nothing queued: returns at once
  EXPECT_TRUE(sink.Lines().empty());

  std::vector<std::string> expected;
  for (int round = 0; round < 3; ++round) {
    for (int i = 0; i < 100; ++i) {
      ASSERT_EQ(server.LogFormatted(kLogClassInformation, "round %d line %d", round, i), S_OK);
      expected.push_back("[info] round " + std::to_string(round) + " line " + std::to_string(i));
    }
    server.Flush();
    // The server is still running, so Flush must have brought the text as far as the descriptor.
    // `expected` keeps growing because the whole file is read again: 100 lines, then 200, then
    // 300.
    EXPECT_EQ(sink.Lines(), expected) << "round " << round;
  }
  server.Flush();
  EXPECT_EQ(sink.Lines(), expected);
}

TEST(ObjectServerLogTest, LongLinesAreCutAndMarked) {
  constexpr size_t kMax = CObjectServer::kMaxLogLineLength;
  // Lengths on both sides of the limit: kMax still passes whole, kMax + 1 is the first to be cut.
  const size_t lengths[] = {0, 1, kMax - 3, kMax - 1, kMax, kMax + 1, kMax + 2, 10 * kMax};
  FileSink sink;
  std::vector<std::string> expected;
  {
    CObjectServer server(LogTo(sink.File()));
    for (const size_t length : lengths) {
      std::string text;
      for (size_t i = 0; i < length; ++i) text.push_back(static_cast<char>('a' + i % 26));
      EXPECT_EQ(server.LogFormatted(kLogClassDetail, "%s", text.c_str()), S_OK);
      // The mark counts towards the limit, so a cut text is exactly kMax long; the level label
      // comes on top of that.
      if (length > kMax) text = text.substr(0, kMax - 3) + "...";
      expected.push_back("[detail] " + text);
    }
  }
  EXPECT_EQ(sink.Lines(), expected);
}

TEST(ObjectServerLogTest, ManyThreadsLoseNothingWhenTheQueueHoldsThem) {
  constexpr int kThreads = 8;
  constexpr int kLinesEach = 500;
  FileSink sink;
  uint64_t dropped = 0;
  {
    // Room for 8 * 500 = 4000 lines, so none may be refused even if the writer takes nothing until
    // the threads are done.
    CObjectServer server(LogTo(sink.File(), kThreads * kLinesEach));
    std::vector<std::thread> threads;
    // One slot per thread, so the threads share no counter; the slots are read only after the
    // joins.
    std::vector<int> refused(kThreads, 0);
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&server, &refused, t] {
        for (int i = 0; i < kLinesEach; ++i) {
          if (server.LogFormatted(kLogClassInformation, "thread %d line %d", t, i) != S_OK) {
            ++refused[t];
          }
        }
      });
    }
    for (std::thread& thread : threads) thread.join();
    for (int t = 0; t < kThreads; ++t) EXPECT_EQ(refused[t], 0) << "thread " << t;
    server.Flush();
    dropped = server.DroppedLogLines();
  }
  EXPECT_EQ(dropped, 0u);

  // Every line once, each thread's in the order it logged them.
  std::vector<int> nextOf(kThreads, 0);
  for (const std::string& line : sink.Lines()) {
    int t = -1;
    int i = -1;
    ASSERT_EQ(std::sscanf(line.c_str(), "[info] thread %d line %d", &t, &i), 2) << line;
    ASSERT_TRUE(t >= 0 && t < kThreads) << line;
    EXPECT_EQ(i, nextOf[t]) << line;
    // Continues from the line just seen, so one gap gives one failure: after 0, 1, 3 the next
    // expected is 4. A missing end shows in the final count.
    nextOf[t] = i + 1;
  }
  for (int t = 0; t < kThreads; ++t) EXPECT_EQ(nextOf[t], kLinesEach) << "thread " << t;
}

// The writer is stalled on a full pipe while one thread logs far more than the queue holds: the
// excess is dropped and counted, nothing is lost silently, and once the writer can write again
// the count reaches the sink and new lines get through.
TEST(ObjectServerLogTest, BurstBeyondCapacityDropsCountsAndReportsTheLoss) {
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  fcntl(fds[1], F_SETPIPE_SZ, 4096);  // the smallest pipe fills quickest; any size works
  // Fill the pipe with filler lines, so the writer's first write blocks until the test reads.
  ASSERT_EQ(fcntl(fds[1], F_SETFL, O_NONBLOCK), 0);
  // A two-byte write to a pipe goes in whole or not at all, so the filler consists of complete
  // lines that can be skipped later.
  while (write(fds[1], "#\n", 2) == 2) {
  }
  ASSERT_EQ(errno, EAGAIN);
  // Blocking again, so that the writer waits on the full pipe instead of getting EAGAIN.
  ASSERT_EQ(fcntl(fds[1], F_SETFL, 0), 0);
  FILE* const sink = fdopen(fds[1], "w");
  ASSERT_NE(sink, nullptr);

  constexpr int kSent = 5000;
  constexpr int kAfter = 5;
  auto server = std::make_unique<CObjectServer>(LogTo(sink, 8));
  int refused = 0;
  for (int i = 0; i < kSent; ++i) {
    const HRESULT hr = server->LogFormatted(kLogClassInformation, "burst %d", i);
    // Not ASSERT: returning now would leave the writer blocked on the pipe for good.
    EXPECT_TRUE(hr == S_OK || hr == S_FALSE) << hr;
    // S_FALSE means the line was dropped. With a capacity of 8 at most 16 lines get in, so at
    // least 4984 of the 5000 are refused.
    if (hr == S_FALSE) ++refused;
  }
  // The writer took at most one queue's worth before it blocked; the queue holds one more.
  EXPECT_GE(refused, kSent - 2 * 8);
  EXPECT_EQ(server->DroppedLogLines(), static_cast<uint64_t>(refused));

  std::string text;
  // Started only after the burst, which needs the pipe full, and before the Flush, which could not
  // finish without a reader.
  std::thread reader([&text, fd = fds[0]] {
    char buffer[4096];
    ssize_t got;
    while ((got = read(fd, buffer, sizeof buffer)) > 0)
      text.append(buffer, static_cast<size_t>(got));
  });
  server->Flush();
  for (int i = 0; i < kAfter; ++i) {
    // The Flush has emptied the queue, and five lines fit in its eight places even if the writer
    // takes none of them.
    EXPECT_EQ(server->LogFormatted(kLogClassInformation, "after %d", i), S_OK);
  }
  // The order matters: the server writes its last lines to the sink, closing the sink then ends
  // the reader's loop, and only after that can the join return.
  server.reset();
  std::fclose(sink);
  reader.join();
  close(fds[0]);

  std::vector<int> written;
  std::vector<int> after;
  uint64_t reported = 0;
  int reports = 0;
  for (const std::string& line : FileSink::SplitLines(text)) {
    int n = 0;
    unsigned long long count = 0;
    if (line == "#") continue;
    if (std::sscanf(line.c_str(), "[info] burst %d", &n) == 1) {
      EXPECT_EQ(after.size(), 0u) << "burst line after the later ones: " << line;
      written.push_back(n);
    } else if (std::sscanf(line.c_str(), "[info] after %d", &n) == 1) {
      after.push_back(n);
    } else if (std::sscanf(line.c_str(), "[warning] %llu log lines dropped", &count) == 1) {
      EXPECT_GT(count, 0u);
      // The loss may be reported in several parts, so the counts are added up and compared with
      // the refusals as a sum.
      reported += count;
      ++reports;
    } else {
      ADD_FAILURE() << "unexpected line: " << line;
    }
  }
  EXPECT_GE(reports, 1);
  EXPECT_EQ(reported, static_cast<uint64_t>(refused));
  EXPECT_EQ(written.size() + static_cast<size_t>(refused), static_cast<size_t>(kSent));
  // Dropped lines leave gaps in the numbers, so only their order can be checked; the sum above
  // accounts for the missing ones.
  EXPECT_TRUE(std::is_sorted(written.begin(), written.end()));
  EXPECT_EQ(after, (std::vector<int>{0, 1, 2, 3, 4}));
}

}  // namespace
}  // namespace velmorant::runtime
