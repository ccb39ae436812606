#pragma once

#include <atomic>
#include <cstdint>

#include "host/HostServices.h"
#include "host/ModuleInterfaces.h"

namespace velmorant::kernel {

/// The kernel host's UDP protocol object: one shim channel on 127.0.0.1 per registered port. The
/// shim's receive thread fills each channel's inbox and sends what the outbox holds, so a poll and
/// a send touch memory only. Owned by the host; references are counted but never destroy it.
/// Constant-initialised.
///
/// Threads: RegisterReceiver and UnregisterReceiver on the loader while no cycle polls (the module
/// registers before it attaches to its task and unregisters after it detached); PollReceived and
/// SendDatagram on the task thread.
class CKernelUdpProt final : public IUdpProt {
 public:
  /// Ports registered at once at most.
  static constexpr int kMaxPorts = 4;
  /// Datagrams PollReceived takes from one port per call at most; the rest wait for the next.
  static constexpr uint32_t kMaxDatagramsPerPoll = 4096;

  uint32_t AddRef() override;
  /// Answers kIidObjectBase and kIidUdpProt.
  HRESULT QueryInterface(const InterfaceId& iid, void** out) override;
  uint32_t Release() override;

  /// Opens a channel on 127.0.0.1:`port` for `receiver` (with a reference): E_POINTER for a null
  /// receiver, kInvalidParameter for port 0, kInvalidState for a port registered already,
  /// kOutOfMemory when all ports are taken, or E_FAIL when the channel cannot be opened (logged
  /// with the errno). Not real-time safe.
  HRESULT RegisterReceiver(uint16_t port, IUdpReceiver* receiver) override;
  /// Closes the port's channel and releases its receiver; kInvalidState for an unknown port.
  /// Not real-time safe.
  HRESULT UnregisterReceiver(uint16_t port) override;
  /// Hands the datagrams waiting in every port's inbox to its receiver, oldest first, at most
  /// kMaxDatagramsPerPoll per port; a truncated one is dropped. A receiver that answers S_FALSE
  /// gets no more of its port in this poll: that datagram stays first in the inbox and is handed
  /// first at the next poll; any other answer takes it. E_FAIL when a channel reported a socket
  /// error. Real-time safe: no socket call.
  HRESULT PollReceived() override;
  /// Queues a datagram to be sent from the channel of `localPort` once the cycle's bracket ended:
  /// 0 when queued, E_FAIL when the outbox refused it or the port is not registered, E_POINTER for
  /// null data of nonzero length. Real-time safe: a copy into the outbox.
  HRESULT SendDatagram(Ipv4Address remoteAddress, uint16_t remotePort, uint16_t localPort,
                       uint32_t length, const void* data, uint8_t flags,
                       uint32_t reserved) override;

  /// References held now.
  int64_t References() const;
  /// Handovers the receivers put off to the next poll (answered S_FALSE). Any thread.
  uint64_t Deferred() const;

 private:
  struct Port {
    uint16_t number;
    void* channel;
    IUdpReceiver* receiver;
  };
  Port* Find(uint16_t number);
  // Hands the port's waiting datagrams over; S_OK or E_FAIL for a channel error.
  HRESULT HandOver(Port& port);

  std::atomic<int64_t> references{0};
  std::atomic<uint64_t> deferred{0};
  Port ports[kMaxPorts] = {};
};

}  // namespace velmorant::kernel
