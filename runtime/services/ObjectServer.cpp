#include "runtime/services/ObjectServer.h"

#include <pthread.h>

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstring>
#include <thread>

namespace velmorant::runtime {

namespace {

constexpr size_t kLineBytes = CObjectServer::kMaxLogLineLength + 1;
constexpr char kTruncationMark[] = "...";
// A ring of one slot cannot tell a full slot from a free one: both read "position + 1".
constexpr size_t kMinLogCapacity = 2;
// Far beyond any burst worth keeping; keeps the rounding from overflowing.
constexpr size_t kMaxLogCapacity = size_t{1} << 20;
// How long the writer sleeps when the queue is empty: the producers never wake it, so a line
// waits at most this long to be written.
constexpr auto kIdlePoll = std::chrono::milliseconds(1);

size_t LogSlots(size_t requested) {
  if (requested > kMaxLogCapacity) requested = kMaxLogCapacity;
  size_t slots = kMinLogCapacity;
  while (slots < requested) slots <<= 1;
  return slots;
}

}  // namespace

// A bounded multi-producer queue of formatted lines (each slot's sequence number tells whose turn
// it is: the producer of lap n, or the writer after it) and the thread that writes them.
struct CObjectServer::LogQueue {
  struct Slot {
    std::atomic<size_t> sequence;
    uint32_t flags;
    char text[kLineBytes];
  };

  explicit LogQueue(const Options& options)
      : sink(options.sink),
        mask(LogSlots(options.logCapacity) - 1),
        slots(std::make_unique<Slot[]>(mask + 1)) {
    // Writing every slot now maps every page, so a producer on the task thread takes no fault.
    for (size_t i = 0; i <= mask; ++i) slots[i].sequence.store(i, std::memory_order_relaxed);
    writer = std::thread([this] { Run(); });
    pthread_setname_np(writer.native_handle(), "velmorant-log");
  }

  ~LogQueue() {
    stopping.store(true, std::memory_order_release);
    writer.join();
  }

  // Copies a line of `length` characters into the next free slot; false when none is free.
  bool Push(uint32_t flags, const char* text, size_t length) {
    size_t position = enqueuePosition.load(std::memory_order_relaxed);
    for (;;) {
      Slot& slot = slots[position & mask];
      // Acquire: the writer has finished reading the slot's previous line.
      const size_t sequence = slot.sequence.load(std::memory_order_acquire);
      const auto lead = static_cast<std::ptrdiff_t>(sequence - position);
      if (lead == 0) {
        if (enqueuePosition.compare_exchange_weak(position, position + 1,
                                                  std::memory_order_relaxed)) {
          slot.flags = flags;
          std::memcpy(slot.text, text, length);
          slot.text[length] = '\0';
          slot.sequence.store(position + 1, std::memory_order_release);
          return true;
        }
      } else if (lead < 0) {
        // The slot still holds the line of the previous lap: the queue is full.
        dropped.fetch_add(1, std::memory_order_relaxed);
        return false;
      } else {
        // Another producer took this position; try the next one.
        position = enqueuePosition.load(std::memory_order_relaxed);
      }
    }
  }

  // Waits until the writer has written every line queued, and reported every drop counted, before
  // the call.
  void Flush() {
    const size_t queued = enqueuePosition.load(std::memory_order_acquire);
    const uint64_t drops = dropped.load(std::memory_order_relaxed);
    std::unique_lock<std::mutex> lock(progressMutex);
    progress.wait(lock, [&] { return writtenPosition >= queued && reportedDrops >= drops; });
  }

  // The writer thread.
  void Run() {
    for (;;) {
      // Read before draining: lines queued before the stop are all written by this pass or the
      // following ones.
      const bool stop = stopping.load(std::memory_order_acquire);
      const size_t taken = Drain();
      const bool reported = ReportDrops();
      if (taken != 0 || reported) {
        if (sink != nullptr) std::fflush(sink);
        {
          std::lock_guard<std::mutex> lock(progressMutex);
          writtenPosition = dequeuePosition;
          reportedDrops = writerReportedDrops;
        }
        progress.notify_all();
      }
      if (taken == 0) {
        if (stop) return;
        std::this_thread::sleep_for(kIdlePoll);
      }
    }
  }

  // Writes at most one lap of lines; returns how many it took.
  size_t Drain() {
    size_t taken = 0;
    char text[kLineBytes];
    while (taken <= mask) {
      Slot& slot = slots[dequeuePosition & mask];
      if (slot.sequence.load(std::memory_order_acquire) != dequeuePosition + 1) break;
      const uint32_t flags = slot.flags;
      std::memcpy(text, slot.text, sizeof text);
      // The slot is free before the write, which may block on a slow sink.
      slot.sequence.store(dequeuePosition + mask + 1, std::memory_order_release);
      ++dequeuePosition;
      ++taken;
      if (sink != nullptr) std::fprintf(sink, "[%s] %s\n", LevelLabel(flags), text);
    }
    return taken;
  }

  // Writes the count of lines dropped since the last report, if any; true if it wrote.
  bool ReportDrops() {
    const uint64_t drops = dropped.load(std::memory_order_relaxed);
    if (drops == writerReportedDrops) return false;
    if (sink != nullptr) {
      std::fprintf(sink, "[%s] %llu log lines dropped\n", LevelLabel(kLogClassWarning),
                   static_cast<unsigned long long>(drops - writerReportedDrops));
    }
    writerReportedDrops = drops;
    return true;
  }

  FILE* const sink;  // null: lines are taken and discarded
  const size_t mask;
  const std::unique_ptr<Slot[]> slots;

  // Producers' side.
  alignas(64) std::atomic<size_t> enqueuePosition{0};
  alignas(64) std::atomic<uint64_t> dropped{0};

  // The writer thread's own.
  alignas(64) size_t dequeuePosition = 0;
  uint64_t writerReportedDrops = 0;

  std::atomic<bool> stopping{false};
  // What the writer has written, for Flush.
  std::mutex progressMutex;
  std::condition_variable progress;
  size_t writtenPosition = 0;
  uint64_t reportedDrops = 0;

  std::thread writer;
};

CObjectServer::CObjectServer(const Options& options) : log(std::make_unique<LogQueue>(options)) {}

// Entries still registered are left alone: their objects may already be gone with the runtime.
CObjectServer::~CObjectServer() = default;

uint32_t CObjectServer::AddRef() {
  return static_cast<uint32_t>(references.fetch_add(1, std::memory_order_relaxed) + 1);
}

uint32_t CObjectServer::Release() {
  return static_cast<uint32_t>(references.fetch_sub(1, std::memory_order_relaxed) - 1);
}

HRESULT CObjectServer::QueryInterface(const InterfaceId& iid, void** out) {
  return QueryOwnInterface<IObjectServer>(this, kIidObjectBase, iid, out);
}

HRESULT CObjectServer::RegisterObject(uint32_t objectId, IObjectBase* object) {
  if (objectId == 0) return kInvalidObjectId;
  if (object == nullptr) return E_POINTER;
  std::lock_guard<std::mutex> lock(registryMutex);
  if (!registry.emplace(objectId, object).second) return kInvalidObjectId;
  object->AddRef();
  return S_OK;
}

HRESULT CObjectServer::UnregisterObject(uint32_t objectId) {
  IObjectBase* object = nullptr;
  {
    std::lock_guard<std::mutex> lock(registryMutex);
    const auto entry = registry.find(objectId);
    if (entry == registry.end()) return kInvalidObjectId;
    object = entry->second;
    registry.erase(entry);
  }
  // Outside the lock: the last release destroys the object, which may call the server.
  object->Release();
  return S_OK;
}

HRESULT CObjectServer::ResolveObjectInterface(uint32_t objectId, const InterfaceId& iid,
                                              void** out) {
  if (out == nullptr) return E_POINTER;
  IObjectBase* object = nullptr;
  {
    std::lock_guard<std::mutex> lock(registryMutex);
    const auto entry = registry.find(objectId);
    if (entry == registry.end()) {
      *out = nullptr;
      return kInvalidObjectId;
    }
    // Held across the query, so a concurrent UnregisterObject cannot destroy it meanwhile.
    object = entry->second;
    object->AddRef();
  }
  const HRESULT hr = object->QueryInterface(iid, out);
  object->Release();
  return hr;
}

HRESULT CObjectServer::LogFormatted(uint32_t flags, const char* format, ...) {
  va_list args;
  va_start(args, format);
  const HRESULT hr = LogFormattedList(flags, format, args);
  va_end(args);
  return hr;
}

HRESULT CObjectServer::LogFormattedList(uint32_t flags, const char* format, va_list args) {
  if (format == nullptr) return E_POINTER;
  char line[kLineBytes];
  const int written = std::vsnprintf(line, sizeof line, format, args);
  size_t length = 0;
  if (written > 0) {
    length = static_cast<size_t>(written);
    if (length > kMaxLogLineLength) {
      length = kMaxLogLineLength;
      std::memcpy(line + length - (sizeof kTruncationMark - 1), kTruncationMark,
                  sizeof kTruncationMark);
    }
  }
  return log->Push(flags, line, length) ? S_OK : S_FALSE;
}

void CObjectServer::Flush() { log->Flush(); }

uint64_t CObjectServer::DroppedLogLines() const {
  return log->dropped.load(std::memory_order_relaxed);
}

int64_t CObjectServer::References() const { return references.load(std::memory_order_relaxed); }

size_t CObjectServer::RegisteredCount() const {
  std::lock_guard<std::mutex> lock(registryMutex);
  return registry.size();
}

const char* CObjectServer::LevelLabel(uint32_t flags) {
  switch (flags) {
    case kLogClassError:
    case kLogClassParameterFailure:
      return "error";
    case kLogClassWarning:
      return "warning";
    case kLogClassInformation:
      return "info";
    case kLogClassDetail:
      return "detail";
    default:
      return "log";
  }
}

}  // namespace velmorant::runtime
