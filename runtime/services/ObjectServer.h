#pragma once

#include <atomic>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <map>
#include <memory>
#include <mutex>

#include "host/HostServices.h"

namespace velmorant::runtime {

/// The runtime's object server: a registry of objects by ID and the log. Owned by the runtime;
/// references are counted but never destroy it.
///
/// The log formats on the calling thread into a bounded lock-free queue of fixed-size lines; a
/// writer thread of its own writes them to the sink with their level. A full queue drops the line
/// and counts it; the count is written to the sink as soon as there is room again.
class CObjectServer final : public IObjectServer {
 public:
  /// Characters of a line kept; a longer line keeps its first kMaxLogLineLength - 3 and ends
  /// in "...".
  static constexpr size_t kMaxLogLineLength = 255;

  /// How the log is set up.
  struct Options {
    /// Lines the queue holds (rounded up to a power of two).
    size_t logCapacity = 1024;
    /// Where the writer thread writes; not owned.
    FILE* sink = stderr;
  };

  explicit CObjectServer(const Options& options);
  /// Writes what is queued and stops the writer thread.
  ~CObjectServer();
  CObjectServer(const CObjectServer&) = delete;
  CObjectServer& operator=(const CObjectServer&) = delete;

  uint32_t AddRef() override;
  /// Answers kIidObjectBase.
  HRESULT QueryInterface(const InterfaceId& iid, void** out) override;
  uint32_t Release() override;

  /// Enters `object` under a nonzero `objectId`, with a reference; an ID in use fails with
  /// kInvalidObjectId. Not real-time safe.
  HRESULT RegisterObject(uint32_t objectId, IObjectBase* object) override;
  /// Removes the entry and releases its reference; an unknown ID fails with kInvalidObjectId.
  /// Not real-time safe.
  HRESULT UnregisterObject(uint32_t objectId) override;
  /// QueryInterface on the object registered under `objectId`; kInvalidObjectId and null for
  /// an unknown ID. Not real-time safe.
  HRESULT ResolveObjectInterface(uint32_t objectId, const InterfaceId& iid, void** out) override;
  /// Queues one line of message class `flags`; S_FALSE when the queue is full and the line is
  /// dropped, E_POINTER for a null format. Real-time safe: never blocks, never allocates.
  HRESULT LogFormatted(uint32_t flags, const char* format, ...) override
      VELMORANT_PRINTF_FORMAT(3, 4);
  /// LogFormatted with the arguments as a list. Real-time safe.
  HRESULT LogFormattedList(uint32_t flags, const char* format, va_list args) override
      VELMORANT_PRINTF_FORMAT(3, 0);

  /// Returns once every line queued before the call has been written. Not real-time safe.
  void Flush();
  /// Lines dropped because the queue was full.
  uint64_t DroppedLogLines() const;
  /// References held on the server now.
  int64_t References() const;
  /// Objects registered now.
  size_t RegisteredCount() const;

  /// The label a line of message class `flags` is written with: "error", "warning", "info",
  /// "detail", or "log" for any other class.
  static const char* LevelLabel(uint32_t flags);

 private:
  struct LogQueue;
  std::atomic<int64_t> references{0};
  mutable std::mutex registryMutex;
  std::map<uint32_t, IObjectBase*> registry;
  std::unique_ptr<LogQueue> log;
};

}  // namespace velmorant::runtime
