#pragma once

#include <atomic>
#include <cstdint>

#include "host/HostServices.h"
#include "host/ModuleInterfaces.h"

namespace velmorant::kernel {

/// The kernel host's UDP protocol object: one non-blocking kernel socket on 127.0.0.1 per
/// registered port; the shim counts what is received and sent. Owned by the host; references are
/// counted but never destroy it. Constant-initialised.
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
  /// Receive buffer of one datagram [bytes]: every UDP payload fits.
  static constexpr uint32_t kMaxDatagramBytes = 65536;

  uint32_t AddRef() override;
  /// Answers kIidObjectBase and kIidUdpProt.
  HRESULT QueryInterface(const InterfaceId& iid, void** out) override;
  uint32_t Release() override;

  /// Opens and binds a socket on 127.0.0.1:`port` for `receiver` (with a reference): E_POINTER for
  /// a null receiver, kInvalidParameter for port 0, kInvalidState for a port registered already,
  /// E_OUTOFMEMORY, or E_FAIL when the socket cannot be opened or bound (logged with the errno).
  /// Not real-time safe.
  HRESULT RegisterReceiver(uint16_t port, IUdpReceiver* receiver) override;
  /// Closes the port's socket and releases its receiver; kInvalidState for an unknown port.
  /// Not real-time safe.
  HRESULT UnregisterReceiver(uint16_t port) override;
  /// Hands each pending datagram of every port to its receiver, at most kMaxDatagramsPerPoll per
  /// port; a truncated one is dropped. A receiver that answers S_FALSE gets no more of its port in
  /// this poll: that datagram stays in the port's buffer and is handed first at the next poll,
  /// before any receive; any other answer takes it. E_FAIL when a socket reported an error.
  /// Real-time safe: non-blocking receives only.
  HRESULT PollReceived() override;
  /// Sends from the socket of `localPort`: 0 when the whole datagram went out, E_FAIL when it was
  /// refused or the port is not registered, E_POINTER for null data of nonzero length.
  /// Real-time safe.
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
    void* socket;
    IUdpReceiver* receiver;
    uint8_t* buffer;
    // `buffer` holds a datagram its receiver put off, received from `senderAddress`:`senderPort`.
    bool kept;
    uint32_t length;
    uint32_t senderAddress;
    uint16_t senderPort;
  };
  Port* Find(uint16_t number);
  // Hands the datagram in the port's buffer over; false when the receiver put it off, which then
  // stays kept.
  bool HandOver(Port& port);

  std::atomic<int64_t> references{0};
  std::atomic<uint64_t> deferred{0};
  Port ports[kMaxPorts] = {};
};

}  // namespace velmorant::kernel
