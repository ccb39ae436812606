#include "kernel/KernelUdpProt.h"

#include "kernel/KernelShim.h"

namespace velmorant::kernel {

uint32_t CKernelUdpProt::AddRef() { return static_cast<uint32_t>(++references); }

HRESULT CKernelUdpProt::QueryInterface(const InterfaceId& iid, void** out) {
  return QueryKeepingUdpProt(this, iid, out);
}

uint32_t CKernelUdpProt::Release() { return static_cast<uint32_t>(--references); }

CKernelUdpProt::Port* CKernelUdpProt::Find(uint16_t number) {
  for (Port& port : ports) {
    if (port.channel != nullptr && port.number == number) return &port;
  }
  return nullptr;
}

HRESULT CKernelUdpProt::RegisterReceiver(uint16_t port, IUdpReceiver* receiver) {
  if (receiver == nullptr) return E_POINTER;
  if (port == 0) return kInvalidParameter;
  if (Find(port) != nullptr) return kInvalidState;
  Port* slot = nullptr;
  for (Port& candidate : ports) {
    if (candidate.channel == nullptr) slot = &candidate;
  }
  if (slot == nullptr) return kOutOfMemory;
  int error = 0;
  void* channel = vk_udp_open(port, &error);
  if (channel == nullptr) return E_FAIL;
  receiver->AddRef();
  *slot = {port, channel, receiver};
  return S_OK;
}

HRESULT CKernelUdpProt::UnregisterReceiver(uint16_t port) {
  Port* entry = Find(port);
  if (entry == nullptr) return kInvalidState;
  const Port closing = *entry;
  *entry = {};
  vk_udp_close(closing.channel);
  // Last: it may be the receiver's final reference.
  closing.receiver->Release();
  return S_OK;
}

HRESULT CKernelUdpProt::HandOver(Port& port) {
  for (uint32_t taken = 0; taken < kMaxDatagramsPerPoll; ++taken) {
    vk_datagram datagram{};
    const int waiting = vk_udp_peek(port.channel, &datagram);
    if (waiting < 0) return E_FAIL;
    if (waiting == 0) break;
    if (datagram.truncated == 0 &&
        port.receiver->OnDatagram(datagram.sender_address, datagram.sender_port, port.number,
                                  datagram.length, datagram.data) == S_FALSE) {
      // Left first in the inbox: the next poll hands this one before any other.
      deferred.fetch_add(1, std::memory_order_relaxed);
      break;
    }
    vk_udp_drop(port.channel);
  }
  return S_OK;
}

HRESULT CKernelUdpProt::PollReceived() {
  HRESULT result = S_OK;
  for (Port& port : ports) {
    if (port.channel != nullptr && Failed(HandOver(port))) result = E_FAIL;
  }
  return result;
}

HRESULT CKernelUdpProt::SendDatagram(Ipv4Address remoteAddress, uint16_t remotePort,
                                     uint16_t localPort, uint32_t length, const void* data,
                                     uint8_t /*flags*/, uint32_t /*reserved*/) {
  if (data == nullptr && length != 0) return E_POINTER;
  Port* port = Find(localPort);
  if (port == nullptr) return E_FAIL;
  if (vk_udp_send(port->channel, remoteAddress, remotePort, data, length) != 0) return E_FAIL;
  return S_OK;
}

int64_t CKernelUdpProt::References() const { return references.load(); }

uint64_t CKernelUdpProt::Deferred() const { return deferred.load(std::memory_order_relaxed); }

}  // namespace velmorant::kernel
