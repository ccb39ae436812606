#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "host/HostServices.h"
#include "host/ModuleInterfaces.h"
#include "runtime/UdpService.h"

namespace velmorant::runtime {

/// The runtime's UDP protocol object, on POSIX sockets: one non-blocking socket per registered
/// port. Owned by the runtime; references are counted but never destroy it.
///
/// Threads: RegisterReceiver and UnregisterReceiver run on a configuration thread while no cycle
/// polls this object (the module registers before it attaches to its task and unregisters after
/// it detached); PollReceived and SendDatagram run on the task thread.
class CUdpProt final : public CUdpService {
 public:
  /// Datagrams PollReceived takes from one port per call at most; the rest wait for the next call.
  static constexpr uint32_t kMaxDatagramsPerPoll = 4096;
  /// Receive buffer of one datagram [bytes]; above every IPv4 UDP payload (65507).
  static constexpr uint32_t kMaxDatagramBytes = 65536;

  /// How the sockets are opened and whose datagrams are delivered.
  struct Options {
    /// Address the sockets bind to.
    Ipv4Address bindAddress = MakeIpv4Address(127, 0, 0, 1);
    /// Senders whose datagrams are delivered; empty = every sender.
    std::vector<Ipv4Address> allowFrom;
    /// SO_RCVBUF asked for each socket [bytes]: room for bursts of full 64 KiB datagrams.
    int receiveBufferBytes = 8 * 1024 * 1024;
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

  /// Opens and binds a socket on `port` for `receiver` (with a reference). A port already
  /// registered fails with kInvalidState, a null receiver with E_POINTER, port 0 (which would
  /// bind a port of the kernel's choice that no peer knows) with kInvalidParameter, a socket
  /// that cannot be opened or bound with E_FAIL. LastError tells why. Not real-time safe.
  HRESULT RegisterReceiver(uint16_t port, IUdpReceiver* receiver) override;
  /// Closes the port's socket and releases its receiver; an unknown port fails with
  /// kInvalidState. Not real-time safe.
  HRESULT UnregisterReceiver(uint16_t port) override;
  /// Drains the pending datagrams of every registered port (recvmmsg), at most
  /// kMaxDatagramsPerPoll per port, and hands each to its receiver on this thread, with the
  /// sender's address and port; what the receiver answers is its own business. A datagram the
  /// kernel cut to kMaxDatagramBytes is dropped and counted as rejected. E_FAIL when a socket
  /// reported an error (the other ports are still drained). Real-time safe: no allocation, no
  /// lock; only the socket calls.
  HRESULT PollReceived() override;
  /// Sends from the socket of `localPort`, so the source port is the module's; 0 when the socket
  /// took the whole datagram, E_FAIL when it refused or `localPort` is not registered, E_POINTER
  /// for null data of nonzero length. `flags` and `reserved` are ignored. Real-time safe.
  HRESULT SendDatagram(Ipv4Address remoteAddress, uint16_t remotePort, uint16_t localPort,
                       uint32_t length, const void* data, uint8_t flags,
                       uint32_t reserved) override;

  /// The counters now.
  Stats ReadStats() const override;
  /// Why the last RegisterReceiver failed, for people ("port 48898: Address already in use").
  std::string LastError() const override;
  /// References held now; they only count.
  int64_t References() const;

 private:
  struct Port;
  Options options;
  std::atomic<int64_t> references{0};
  std::vector<std::unique_ptr<Port>> ports;
  std::string lastError;
  std::atomic<uint64_t> received{0};
  std::atomic<uint64_t> rejected{0};
  std::atomic<uint64_t> sent{0};
  std::atomic<uint64_t> sendFailures{0};
};

/// The sockaddr form of an Ipv4Address (first octet in the lowest-addressed byte).
uint32_t ToNetworkOrder(Ipv4Address address);
/// The Ipv4Address of an s_addr value.
Ipv4Address FromNetworkOrder(uint32_t sAddr);

}  // namespace velmorant::runtime
