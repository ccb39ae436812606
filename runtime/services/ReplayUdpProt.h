#pragma once

#include <atomic>
#include <cstdint>
#include <string>
#include <vector>

#include "host/HostServices.h"
#include "host/ModuleInterfaces.h"
#include "runtime/services/UdpService.h"

namespace velmorant::runtime {

/// One UDP datagram of a capture, as it reached the port.
struct ReplayDatagram {
  /// Capture time [ns].
  int64_t timestampNs = 0;
  Ipv4Address sourceAddress = 0;
  uint16_t sourcePort = 0;
  std::vector<uint8_t> payload;
};

/// A UdpProt object that plays the datagrams of one port back on the virtual clock of a task in
/// simulated time instead of opening sockets. With t0 the first datagram's stamp, a datagram
/// stamped t is due in the first cycle whose start on the clock is at least t - t0 after the
/// clock's first cycle (kSimulatedStartNs). One stamped before its predecessor is due with it, so
/// that the capture's order holds. Owned by the runtime; references are counted but never
/// destroy it.
///
/// Threads: like CUdpProt; ReadStats, Delivered and AllDelivered from any thread.
class CReplayUdpProt final : public CUdpService {
 public:
  /// Plays `datagrams` (in capture order) to whatever registers `port`, timed by `task`'s clock.
  CReplayUdpProt(uint16_t port, std::vector<ReplayDatagram> datagrams, ICycleTask& task);
  /// Releases the receivers still registered.
  ~CReplayUdpProt();
  CReplayUdpProt(const CReplayUdpProt&) = delete;
  CReplayUdpProt& operator=(const CReplayUdpProt&) = delete;

  uint32_t AddRef() override;
  /// Answers kIidObjectBase and kIidUdpProt.
  HRESULT QueryInterface(const InterfaceId& iid, void** out) override;
  /// Never destroys the object.
  uint32_t Release() override;

  /// Takes `receiver` (with a reference) for `port`; any port may be registered, but only the
  /// replayed one receives anything. Fails like CUdpProt: null receiver E_POINTER, port 0
  /// kInvalidParameter, a port registered already kInvalidState.
  HRESULT RegisterReceiver(uint16_t port, IUdpReceiver* receiver) override;
  /// Releases the port's receiver; an unknown port fails with kInvalidState.
  HRESULT UnregisterReceiver(uint16_t port) override;
  /// Hands every datagram due by the task's current time and not handed yet to the replayed
  /// port's receiver, in capture order. While nothing is registered there, they wait. A receiver
  /// that answers S_FALSE stops the poll there: that datagram, counted as deferred, is handed
  /// first in the next poll; any other answer takes it. Real-time safe: no allocation, no lock.
  HRESULT PollReceived() override;
  /// Nothing leaves the process: counts as sent when `localPort` is registered, fails like
  /// CUdpProt otherwise (E_FAIL, or E_POINTER for null data of nonzero length).
  HRESULT SendDatagram(Ipv4Address remoteAddress, uint16_t remotePort, uint16_t localPort,
                       uint32_t length, const void* data, uint8_t flags,
                       uint32_t reserved) override;

  UdpStats ReadStats() const override;
  std::string LastError() const override;

  /// Datagrams the receiver took so far.
  uint64_t Delivered() const;
  /// True once the last datagram was handed over.
  bool AllDelivered() const;
  /// The cycle of a task with period `periodNs` in which the last datagram falls due; a
  /// datagram arrives then unless the receiver's cycle skips its poll or the receiver puts it off.
  uint64_t LastDueCycle(uint32_t periodNs) const;
  /// References held now; they only count.
  int64_t References() const;

 private:
  struct Registration {
    uint16_t port;
    IUdpReceiver* receiver;
  };

  const uint16_t port;
  std::vector<ReplayDatagram> datagrams;
  /// Due offset of each datagram from the first [ns], never decreasing; the first is due in the
  /// task's first cycle.
  std::vector<int64_t> dueNs;
  ICycleTask& task;
  std::vector<Registration> registrations;
  std::string lastError;
  std::atomic<int64_t> references{0};
  std::atomic<uint64_t> next{0};
  std::atomic<uint64_t> deferred{0};
  std::atomic<uint64_t> sent{0};
  std::atomic<uint64_t> sendFailures{0};
};

}  // namespace velmorant::runtime
