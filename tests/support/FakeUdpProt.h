#pragma once

#include <cstdint>
#include <deque>
#include <map>
#include <vector>

#include "host/HostServices.h"
#include "host/InterfaceId.h"
#include "host/ModuleInterfaces.h"
#include "host/ObjectBase.h"
#include "host/Result.h"
#include "tests/support/FakeRefCount.h"

namespace velmorant::testing {

/// The UDP protocol object: the test queues incoming datagrams, PollReceived hands them to the
/// receivers, and every sent datagram is kept. Owned by the test; Release only counts.
class FakeUdpProt final : public IUdpProt {
 public:
  /// Sender of a datagram queued without one.
  static constexpr Ipv4Address kDefaultSenderAddress = MakeIpv4Address(127, 0, 0, 1);
  /// Sender port of a datagram queued without one.
  static constexpr uint16_t kDefaultSenderPort = 49152;

  /// Which of the two receiver calls a ReceiverCall records.
  enum class ReceiverOperation { kRegister, kUnregister };

  /// One RegisterReceiver or UnregisterReceiver call, failed ones included.
  struct ReceiverCall {
    ReceiverOperation operation;
    uint16_t port;
    /// The receiver passed to RegisterReceiver; null for UnregisterReceiver.
    IUdpReceiver* receiver;
    HRESULT result;
  };

  /// One SendDatagram call, failed ones included.
  struct SentDatagram {
    Ipv4Address remoteAddress;
    uint16_t remotePort;
    uint16_t localPort;
    /// A copy of the bytes passed; empty for null data.
    std::vector<uint8_t> payload;
    uint8_t flags;
    uint32_t reserved;
    HRESULT result;
  };

  /// No receivers, nothing queued.
  FakeUdpProt() = default;
  FakeUdpProt(const FakeUdpProt&) = delete;
  FakeUdpProt& operator=(const FakeUdpProt&) = delete;

  /// Adds a reference and returns the new count.
  uint32_t AddRef() override { return refs.AddRef(); }
  /// Answers kIidObjectBase and kIidUdpProt.
  HRESULT QueryInterface(const InterfaceId& iid, void** out) override;
  /// Drops a reference and returns the new count; never destroys the fake.
  uint32_t Release() override { return refs.Release(); }

  /// Adds a reference to `receiver`, which UnregisterReceiver gives back, so that a receiver left
  /// registered shows up as a leak. A port already taken fails with kInvalidState, a null
  /// receiver with E_POINTER.
  HRESULT RegisterReceiver(uint16_t port, IUdpReceiver* receiver) override;
  /// Removes the port's receiver and releases it; a port without one fails with kInvalidState.
  HRESULT UnregisterReceiver(uint16_t port) override;
  /// Delivers, in order, every datagram queued before the call; datagrams for a port without a
  /// receiver are dropped. A receiver that answers S_FALSE gets nothing more of its port in this
  /// poll: that datagram and the port's later ones stay queued, ahead of any queued meanwhile,
  /// and the next poll hands that one first. A programmed result delivers nothing and keeps the
  /// queue.
  HRESULT PollReceived() override;
  /// Records the datagram; answers S_OK, or E_POINTER for null data of nonzero length.
  HRESULT SendDatagram(Ipv4Address remoteAddress, uint16_t remotePort, uint16_t localPort,
                       uint32_t length, const void* data, uint8_t flags,
                       uint32_t reserved) override;

  /// Queues one incoming datagram for local port `localPort`, delivered by the next poll.
  void QueueDatagram(uint16_t localPort, std::vector<uint8_t> bytes,
                     Ipv4Address senderAddress = kDefaultSenderAddress,
                     uint16_t senderPort = kDefaultSenderPort);

  /// What RegisterReceiver answers.
  CallPlan& RegisterReceiverPlan() { return registerReceiverPlan; }
  /// What UnregisterReceiver answers.
  CallPlan& UnregisterReceiverPlan() { return unregisterReceiverPlan; }
  /// What PollReceived answers; its call count is the number of polls.
  CallPlan& PollReceivedPlan() { return pollReceivedPlan; }
  /// What SendDatagram answers; a programmed call is still recorded.
  CallPlan& SendDatagramPlan() { return sendDatagramPlan; }

  /// Every RegisterReceiver and UnregisterReceiver call, in order.
  const std::vector<ReceiverCall>& ReceiverCalls() const { return receiverCalls; }
  /// The receiver registered for `port` now, or null.
  IUdpReceiver* Receiver(uint16_t port) const;
  /// Every SendDatagram call, in order.
  const std::vector<SentDatagram>& Sent() const { return sent; }
  /// Datagrams queued and not yet taken or dropped, those put off included.
  size_t Queued() const { return queue.size(); }
  /// What OnDatagram answered for each handover, in order; a datagram put off and handed again
  /// shows once per handover.
  const std::vector<HRESULT>& DeliveryResults() const { return deliveryResults; }
  /// Datagrams dropped because their port had no receiver.
  uint64_t Dropped() const { return dropped; }
  /// Handovers the receiver put off to the next poll (answered S_FALSE).
  uint64_t Deferred() const { return deferred; }
  /// Whether it answers kIidUdpProtKeepsPutOff, as every host of ours does; false plays a
  /// runtime that does not know it (it still keeps what is put off).
  bool keepsPutOff = true;
  /// Calls of PollReceived.
  uint64_t Polls() const { return pollReceivedPlan.Calls(); }

  /// References held on the fake itself now.
  int64_t References() const { return refs.References(); }

 private:
  struct Incoming {
    uint16_t localPort;
    std::vector<uint8_t> bytes;
    Ipv4Address senderAddress;
    uint16_t senderPort;
  };

  FakeRefCount refs;
  CallPlan registerReceiverPlan;
  CallPlan unregisterReceiverPlan;
  CallPlan pollReceivedPlan;
  CallPlan sendDatagramPlan;
  std::map<uint16_t, IUdpReceiver*> receivers;
  std::vector<ReceiverCall> receiverCalls;
  std::deque<Incoming> queue;
  std::vector<SentDatagram> sent;
  std::vector<HRESULT> deliveryResults;
  uint64_t dropped = 0;
  uint64_t deferred = 0;
};

}  // namespace velmorant::testing
