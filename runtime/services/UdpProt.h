#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "host/HostServices.h"
#include "host/ModuleInterfaces.h"
#include "net/IpAddress.h"
#include "runtime/realtime/CycleProfile.h"
#include "runtime/realtime/DatagramRing.h"
#include "runtime/realtime/ReceiveReadiness.h"
#include "runtime/realtime/ReceiveThread.h"
#include "runtime/services/UdpService.h"

namespace velmorant::runtime {

/// The runtime's UDP protocol object, on POSIX sockets: one non-blocking socket per registered
/// port, IPv4 or IPv6 as the bind address is. The module's own addresses are IPv4: a socket bound
/// to :: sends to them v4-mapped, and a v4-mapped sender reaches the receiver as its IPv4
/// address; any other IPv6 sender reaches it as 0.0.0.0 (the module does not use the sender).
/// Owned by the runtime; references are counted but never destroy it.
///
/// Threads: RegisterReceiver and UnregisterReceiver run on a configuration thread while no cycle
/// polls this object (the module registers before it attaches to its task and unregisters after
/// it detached); PollReceived and SendDatagram run on the task thread. SendDatagram may also come
/// from another thread meanwhile (the run's telemetry): it only reads the list of ports.
class CUdpProt final : public CUdpService {
 public:
  /// Datagrams PollReceived takes from one port per call at most; the rest wait for the next call.
  static constexpr uint32_t kMaxDatagramsPerPoll = 4096;
  /// Receive buffer of one datagram [bytes]; above every UDP payload but IPv6 jumbograms.
  static constexpr uint32_t kMaxDatagramBytes = 65536;

  /// How the sockets are opened and whose datagrams are delivered.
  struct Options {
    /// Address the sockets bind to: IPv4, IPv6, or :: for both.
    net::CIpAddress bindAddress = net::CIpAddress::FromIpv4(MakeIpv4Address(127, 0, 0, 1));
    /// Senders whose datagrams are delivered, checked against the datagram's real sender (an
    /// entry without scope stands for every scope); empty = every sender.
    std::vector<net::CIpAddress> allowFrom;
    /// SO_RCVBUF asked for each socket [bytes]: room for bursts of full 64 KiB datagrams.
    int receiveBufferBytes = 8 * 1024 * 1024;
    /// Where the polls and sends add their time and system calls; null = not profiled. Not owned.
    CCycleProfile* profile = nullptr;
    /// The readiness check the task's UDP links share, so that a poll makes a receive call only
    /// on a port with something waiting; null = a receive call on every port each poll. Not
    /// owned; outlives the object.
    CReceiveReadiness* readiness = nullptr;
    /// The thread that receives for the task's UDP links, so that a poll only hands over what it
    /// took; null = the polls receive themselves. A port it cannot take receives itself. Not
    /// owned; outlives the object.
    CReceiveThread* receiveThread = nullptr;
  };

  using Stats = UdpStats;

  /// No port yet; each RegisterReceiver opens one.
  explicit CUdpProt(const Options& options);
  /// Closes every socket and releases the receivers still registered.
  ~CUdpProt();
  CUdpProt(const CUdpProt&) = delete;
  CUdpProt& operator=(const CUdpProt&) = delete;

  /// Adds a reference and returns the new count.
  uint32_t AddRef() override;
  /// Answers kIidObjectBase and kIidUdpProt.
  HRESULT QueryInterface(const InterfaceId& iid, void** out) override;
  /// Drops a reference and returns the new count; never destroys the object.
  uint32_t Release() override;

  /// Opens and binds a socket on `port` for `receiver` (with a reference), with SO_RXQ_OVFL on
  /// so that the kernel's drops are counted. A port already
  /// registered fails with kInvalidState, a null receiver with E_POINTER, port 0 (which would
  /// bind a port of the kernel's choice that no peer knows) with kInvalidParameter, a socket
  /// that cannot be opened or bound with E_FAIL. LastError tells why. Not real-time safe.
  HRESULT RegisterReceiver(uint16_t port, IUdpReceiver* receiver) override;
  /// Closes the port's socket and releases its receiver; an unknown port fails with
  /// kInvalidState. Not real-time safe.
  HRESULT UnregisterReceiver(uint16_t port) override;
  /// Drains the pending datagrams of every registered port (with a receive thread, what it took
  /// into the port's inbox; else recvmmsg, with a shared readiness check only of the ports it
  /// found something waiting on), at most kMaxDatagramsPerPoll per port,
  /// and hands each to its receiver on this thread, with the sender's address and port. A
  /// receiver that answers S_FALSE has done its poll's work: that datagram and the port's later
  /// ones stay with the port, counted as deferred, and the next poll hands that datagram first,
  /// before it receives anything new; any other answer takes the datagram. A sender not on the
  /// allow-list is counted as refused, a datagram the kernel cut to kMaxDatagramBytes as
  /// truncated; neither is handed over, so neither is ever deferred. The
  /// datagrams the kernel dropped for a full receive buffer are counted from the drop count each
  /// datagram carries (SO_RXQ_OVFL), so drops show with the next datagram that arrives after them.
  /// E_FAIL when a socket reported an error (the other ports are still drained). Real-time safe: no
  /// allocation, no lock; only the socket calls, none with a receive thread.
  HRESULT PollReceived() override;
  /// Sends from the socket of `localPort`, so the source port is the module's; 0 when the socket
  /// took the whole datagram, E_FAIL when it refused (a socket bound to an IPv6 address other
  /// than :: reaches no IPv4 address) or `localPort` is not registered, E_POINTER
  /// for null data of nonzero length. `flags` and `reserved` are ignored. Real-time safe.
  HRESULT SendDatagram(Ipv4Address remoteAddress, uint16_t remotePort, uint16_t localPort,
                       uint32_t length, const void* data, uint8_t flags,
                       uint32_t reserved) override;

  /// The counters now.
  Stats ReadStats() const override;
  /// Why the last RegisterReceiver failed, for people ("port 48898 is already in use").
  std::string LastError() const override;
  /// References held now; they only count.
  int64_t References() const;

 private:
  struct Port;
  // Counts the datagram and hands it to the port's receiver unless it is to be dropped; false
  // when the receiver put it off to the next poll, true when the port is done with it.
  bool Deliver(Port& port, const DatagramInfo& info, const void* data);
  // Hands over what the receive thread took for `port`; false when a receive failed meanwhile.
  bool DeliverInbox(Port& port);
  // Receives on `port` itself; false when a receive failed.
  bool ReceiveDirectly(Port& port);
  // Hands over the rest of the port's latest batch, taking each handed from `budget`; false when
  // the receiver put one off, which then stays next.
  bool DeliverBatch(Port& port, uint32_t& budget);

  Options options;
  std::atomic<int64_t> references{0};
  std::vector<std::unique_ptr<Port>> ports;
  std::string lastError;
  std::atomic<uint64_t> received{0};
  std::atomic<uint64_t> refused{0};
  std::atomic<uint64_t> truncated{0};
  std::atomic<uint64_t> receiveBufferDrops{0};
  std::atomic<uint64_t> deferred{0};
  std::atomic<uint64_t> sent{0};
  std::atomic<uint64_t> sendFailures{0};
};

}  // namespace velmorant::runtime
