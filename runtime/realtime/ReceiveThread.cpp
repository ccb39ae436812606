/*
 * Moves datagrams from many UDP sockets into one ring per port, on a single thread that waits on a
 * level-triggered readiness set. A socket's slot number is its token in that set, so a wake-up
 * leads straight to the slot whose ring Drain fills. A port whose ring has no room is taken out of
 * the watching and retried after a short timeout. Stop writes to an eventfd in the same set, which
 * ends even a wait without a timeout. The mutex is held while a wake-up is handled but not during
 * the wait, so Join and Leave get their turn.
 */
#include "runtime/realtime/ReceiveThread.h"

#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <future>

#include "runtime/realtime/ThreadPlacement.h"

namespace velmorant::runtime {

namespace {

// The token of the descriptor that wakes the thread to stop; above every slot.
constexpr uint64_t kWakeToken = CReceiveThread::kCapacity;
// Datagrams one port gives at a time before the others get their turn.
constexpr uint32_t kDatagramsPerTurn = 64;
// How soon a port whose inbox was full is looked at again [ms].
constexpr int kStalledRetryMs = 1;

}  // namespace

// The set has one entry more than there are slots: ports use tokens 0 to 1023 and the stop
// descriptor uses 1024.
CReceiveThread::CReceiveThread(const Options& options)
    : options(options), set(kCapacity + 1), batch(0) {}

CReceiveThread::~CReceiveThread() {
  // The thread must be joined before the descriptor closes, because Run waits on it and reads it.
  Stop();
  if (wakeDescriptor >= 0) ::close(wakeDescriptor);
}

int CReceiveThread::Start(std::vector<std::string>* warnings) {
  if (thread.joinable()) return 0;
  if (const int error = set.Open(); error != 0) return error;
  if (wakeDescriptor < 0) {
    wakeDescriptor = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (wakeDescriptor < 0) return errno;
    if (const int error = set.AddDescriptor(wakeDescriptor, kWakeToken); error != 0) return error;
  }
  // An earlier Stop leaves the flag true, and a new Run would return at once.
  stopping.store(false);
  std::promise<PlacementRefusals> placed;
  std::future<PlacementRefusals> refusals = placed.get_future();
  thread = std::thread([this, &placed] {
    // CPU -1 skips the pinning, which leaves affinityError free for the result of
    // AvoidCpuForCallingThread.
    PlacementRefusals result = PlaceCallingThread({options.rtPriority, -1});
    if (options.avoidCpu >= 0) result.affinityError = AvoidCpuForCallingThread(options.avoidCpu);
    placed.set_value(result);
    Run();
  });
  // The thread refers to `placed` in this call's frame, so Start has to wait here before it
  // returns.
  const PlacementRefusals result = refusals.get();
  if (warnings != nullptr) {
    std::vector<std::string> lines;
    if (result.affinityError != 0) {
      lines.push_back(DescribeRefusal("keeping it off CPU " + std::to_string(options.avoidCpu),
                                      result.affinityError, "it may share the task's CPU"));
    }
    DescribeRefusals({options.rtPriority, -1}, {0, result.priorityError}, lines);
    for (const std::string& line : lines) warnings->push_back("receive thread: " + line);
  }
  return 0;
}

void CReceiveThread::Stop() {
  if (!thread.joinable()) return;
  stopping.store(true);
  Wake();
  thread.join();
}

void CReceiveThread::Wake() {
  const uint64_t one = 1;
  // A full counter wakes the thread as well as a write would.
  [[maybe_unused]] const ssize_t written = ::write(wakeDescriptor, &one, sizeof one);
}

PortInbox* CReceiveThread::Join(const net::CUdpSocket& socket) {
  if (set.Open() != 0) return nullptr;
  std::lock_guard<std::mutex> lock(mutex);
  uint32_t slot = 0;
  while (slot < kCapacity && slots[slot].socket != nullptr) ++slot;
  if (slot == kCapacity) return nullptr;
  Slot& s = slots[slot];
  if (!s.inbox) s.inbox = std::make_unique<PortInbox>(options.inboxBytes);
  s.inbox->ring.Reset();
  s.inbox->receiveFailed.store(false);
  s.stalled = false;
  // The socket is recorded after the set accepts it; on a refusal the slot stays free and keeps
  // its inbox for a later Join.
  if (set.Add(socket, slot) != 0) return nullptr;
  s.socket = &socket;
  return s.inbox.get();
}

void CReceiveThread::Leave(PortInbox* inbox, const net::CUdpSocket& socket) {
  if (inbox == nullptr) return;
  std::lock_guard<std::mutex> lock(mutex);
  for (Slot& s : slots) {
    if (s.inbox.get() != inbox || s.socket == nullptr) continue;
    set.Remove(socket);
    // A wake-up the thread is about to handle finds the slot empty; the inbox stays for the
    // slot's next port.
    s.socket = nullptr;
    s.stalled = false;
    return;
  }
}

void CReceiveThread::Run() {
  while (!stopping.load(std::memory_order_relaxed)) {
    const int count = set.Wait(anyStalled ? kStalledRetryMs : -1);
    if (stopping.load(std::memory_order_relaxed)) break;
    std::lock_guard<std::mutex> lock(mutex);
    for (int i = 0; i < count; ++i) {
      const uint64_t token = set.Token(i);
      if (token == kWakeToken) {
        uint64_t value = 0;
        [[maybe_unused]] const ssize_t read = ::read(wakeDescriptor, &value, sizeof value);
      } else if (token < kCapacity) {
        Drain(static_cast<uint32_t>(token));
      }
    }
    if (!anyStalled) continue;
    // Cleared before the pass because Drain sets it again for a port that still has no room. The
    // slot's own flag is cleared first too, or Drain would return without receiving.
    anyStalled = false;
    for (uint32_t slot = 0; slot < kCapacity; ++slot) {
      Slot& s = slots[slot];
      if (!s.stalled || s.socket == nullptr) continue;
      s.stalled = false;
      set.Watch(*s.socket, slot, true);
      Drain(slot);
    }
  }
}

void CReceiveThread::Drain(uint32_t slot) {
  Slot& s = slots[slot];
  if (s.socket == nullptr || s.stalled) return;
  CDatagramRing& ring = s.inbox->ring;
  // With 100 datagrams waiting, 64 are taken now; the other 36 keep the socket readable, so the
  // next wait reports it again.
  for (uint32_t taken = 0; taken < kDatagramsPerTurn;) {
    uint8_t* room = ring.Reserve(options.maxDatagramBytes);
    if (room == nullptr) {
      // Level-triggered: a readable socket would wake the thread at once, over and over.
      set.Watch(*s.socket, slot, false);
      s.stalled = true;
      anyStalled = true;
      return;
    }
    if (batch.ReceiveInto(*s.socket, room, options.maxDatagramBytes) < 0) {
      if (errno == EINTR) continue;
      // An empty socket is the normal end of a turn. Other errors are flagged for the port's poll,
      // and the reserved room stays uncommitted.
      if (errno != EAGAIN && errno != EWOULDBLOCK) {
        s.inbox->receiveFailed.store(true, std::memory_order_relaxed);
      }
      return;
    }
    DatagramInfo info;
    info.sender = batch.Sender(0);
    info.length = batch.Length(0);
    info.truncated = batch.Truncated(0);
    info.hasDropCount = batch.DropCount(0, info.dropCount);
    ring.Commit(info);
    ++taken;
  }
}

}  // namespace velmorant::runtime
