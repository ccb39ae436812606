#include "tests/support/FakeUdpProt.h"

#include <cstring>
#include <iterator>
#include <set>
#include <utility>

namespace velmorant::testing {

HRESULT FakeUdpProt::QueryInterface(const InterfaceId& iid, void** out) {
  if (!keepsPutOff) return QueryOwnInterface<IUdpProt>(this, kIidUdpProt, iid, out);
  return QueryKeepingUdpProt(this, iid, out);
}

HRESULT FakeUdpProt::RegisterReceiver(uint16_t port, IUdpReceiver* receiver) {
  HRESULT result = S_OK;
  // Any programmed result, even S_OK, leaves the port free and takes no reference, so later
  // datagrams for it are dropped.
  if (const auto planned = registerReceiverPlan.Next()) {
    result = *planned;
  } else if (receiver == nullptr) {
    result = E_POINTER;
  } else if (receivers.count(port) != 0) {
    result = kInvalidState;
  } else {
    receiver->AddRef();
    receivers[port] = receiver;
  }
  receiverCalls.push_back({ReceiverOperation::kRegister, port, receiver, result});
  return result;
}

HRESULT FakeUdpProt::UnregisterReceiver(uint16_t port) {
  HRESULT result = S_OK;
  IUdpReceiver* released = nullptr;
  const auto entry = receivers.find(port);
  // With a programmed result the receiver stays registered and referenced, and goes on getting
  // datagrams.
  if (const auto planned = unregisterReceiverPlan.Next()) {
    result = *planned;
  } else if (entry == receivers.end()) {
    result = kInvalidState;
  } else {
    released = entry->second;
    receivers.erase(entry);
  }
  receiverCalls.push_back({ReceiverOperation::kUnregister, port, nullptr, result});
  // Last: the release may be the receiver's final one.
  if (released != nullptr) released->Release();
  return result;
}

HRESULT FakeUdpProt::PollReceived() {
  if (const auto planned = pollReceivedPlan.Next()) return *planned;
  // Taken out first: whatever a receiver queues, or sends to itself, waits for the next poll.
  std::deque<Incoming> batch;
  batch.swap(queue);
  // What the receivers put off, in order, and the ports whose handover stopped in this poll.
  std::deque<Incoming> kept;
  std::set<uint16_t> stopped;
  for (Incoming& datagram : batch) {
    if (stopped.count(datagram.localPort) != 0) {
      kept.push_back(std::move(datagram));
      continue;
    }
    // Looked up per datagram: a receiver may unregister a port in the middle of the batch.
    IUdpReceiver* receiver = Receiver(datagram.localPort);
    if (receiver == nullptr) {
      ++dropped;
      continue;
    }
    static const uint8_t kNoBytes = 0;
    const void* data = datagram.bytes.empty() ? &kNoBytes : datagram.bytes.data();
    const HRESULT answer =
        receiver->OnDatagram(datagram.senderAddress, datagram.senderPort, datagram.localPort,
                             static_cast<uint32_t>(datagram.bytes.size()), data);
    deliveryResults.push_back(answer);
    if (answer == S_FALSE) {
      // Not looked at: handed again as it is.
      ++deferred;
      stopped.insert(datagram.localPort);
      kept.push_back(std::move(datagram));
      continue;
    }
    // The bytes are valid for the call only; a receiver that keeps the pointer reads garbage.
    if (!datagram.bytes.empty()) std::memset(datagram.bytes.data(), 0xA5, datagram.bytes.size());
  }
  // Ahead of whatever a receiver queued meanwhile, which came later.
  queue.insert(queue.begin(), std::make_move_iterator(kept.begin()),
               std::make_move_iterator(kept.end()));
  return S_OK;
}

HRESULT FakeUdpProt::SendDatagram(Ipv4Address remoteAddress, uint16_t remotePort,
                                  uint16_t localPort, uint32_t length, const void* data,
                                  uint8_t flags, uint32_t reserved) {
  HRESULT result = S_OK;
  if (const auto planned = sendDatagramPlan.Next()) {
    // A programmed result replaces the argument check, but the payload is still copied and
    // recorded below.
    result = *planned;
  } else if (data == nullptr && length != 0) {
    result = E_POINTER;
  }
  std::vector<uint8_t> payload;
  // Copied because the caller may reuse its buffer after the call. Null data with length 8 is
  // recorded with an empty payload and E_POINTER; null data with length 0 succeeds.
  if (data != nullptr) {
    const auto* first = static_cast<const uint8_t*>(data);
    payload.assign(first, first + length);
  }
  sent.push_back(
      {remoteAddress, remotePort, localPort, std::move(payload), flags, reserved, result});
  return result;
}

void FakeUdpProt::QueueDatagram(uint16_t localPort, std::vector<uint8_t> bytes,
                                Ipv4Address senderAddress, uint16_t senderPort) {
  queue.push_back({localPort, std::move(bytes), senderAddress, senderPort});
}

// The pointer is lent without an added reference, so it is good only while the receiver is kept
// alive elsewhere, as by its registration.
IUdpReceiver* FakeUdpProt::Receiver(uint16_t port) const {
  const auto found = receivers.find(port);
  return found == receivers.end() ? nullptr : found->second;
}

}  // namespace velmorant::testing
