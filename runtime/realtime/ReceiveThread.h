#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "net/DatagramBatch.h"
#include "net/ReadinessSet.h"
#include "net/UdpSocket.h"
#include "runtime/realtime/DatagramRing.h"

namespace velmorant::runtime {

/// What the receive thread left for one port: its datagrams in arrival order, and whether a
/// receive call failed since the port's poll last asked.
struct PortInbox {
  explicit PortInbox(uint32_t ringBytes) : ring(ringBytes) {}

  CDatagramRing ring;
  // On a line of its own: the poll reads it every cycle, the thread writes the ring's indices
  // with every datagram.
  alignas(64) std::atomic<bool> receiveFailed{false};
};

/// The receiving of a task's UDP ports, off the task's thread: one thread waits on every port at
/// once and takes each datagram, as it arrives, into its port's inbox, from which the port's own
/// poll hands it over on the task's thread. The cycle then makes no receive call; what it costs
/// per datagram is the module's own decoding. A full inbox leaves the datagrams in the socket's
/// receive buffer (nothing is dropped for it) and its port is looked at again a millisecond on.
///
/// Threads: Join and Leave on configuration threads, before or while the thread runs; each inbox
/// read on one consumer thread.
class CReceiveThread {
 public:
  /// Ports one thread takes.
  static constexpr uint32_t kCapacity = 1024;

  /// How it runs.
  struct Options {
    /// Each port's inbox [bytes]; it must hold several of the largest datagram.
    uint32_t inboxBytes = 256 * 1024;
    /// The largest datagram taken whole [bytes]; a longer one arrives truncated.
    uint32_t maxDatagramBytes = 65536;
    /// SCHED_FIFO priority; 0 = the normal scheduler.
    int rtPriority = 0;
    /// A CPU it keeps off (the task's); -1 = none.
    int avoidCpu = -1;
  };

  explicit CReceiveThread(const Options& options);
  /// Stops the thread.
  ~CReceiveThread();
  CReceiveThread(const CReceiveThread&) = delete;
  CReceiveThread& operator=(const CReceiveThread&) = delete;

  /// Starts the thread: 0 or errno. Refused placements add a line each to `warnings`. Not
  /// real-time safe.
  int Start(std::vector<std::string>* warnings);
  /// Stops the thread; the ports stay joined. Idempotent. Not real-time safe.
  void Stop();

  /// Receives `socket`'s datagrams into an emptied inbox from now on; null when the thread is
  /// full or the kernel refused the socket. Not real-time safe.
  PortInbox* Join(const net::CUdpSocket& socket);
  /// Stops receiving for `inbox`; call before the socket closes. Not real-time safe.
  void Leave(PortInbox* inbox, const net::CUdpSocket& socket);

 private:
  struct Slot {
    const net::CUdpSocket* socket = nullptr;
    std::unique_ptr<PortInbox> inbox;
    // Its socket is out of the readiness set's reading until its inbox has room.
    bool stalled = false;
  };

  void Run();
  // Takes what `slot`'s socket has, up to a bound, into its inbox; on the thread, locked.
  void Drain(uint32_t slot);
  void Wake();

  const Options options;
  net::CReadinessSet set;
  net::CDatagramBatch batch;
  int wakeDescriptor = -1;
  std::thread thread;
  std::atomic<bool> stopping{false};
  // Guards the slots and the set's membership between the thread and Join and Leave.
  std::mutex mutex;
  Slot slots[kCapacity];
  bool anyStalled = false;
};

}  // namespace velmorant::runtime
