#include "kernel/KernelUdpProt.h"

#include "kernel/KernelShim.h"

namespace velmorant::kernel {

namespace {

constexpr int kAgain = -11;  // -EAGAIN: nothing waits

}  // namespace

uint32_t CKernelUdpProt::AddRef() { return static_cast<uint32_t>(++references); }

HRESULT CKernelUdpProt::QueryInterface(const InterfaceId& iid, void** out) {
  return QueryKeepingUdpProt(this, iid, out);
}

uint32_t CKernelUdpProt::Release() { return static_cast<uint32_t>(--references); }

CKernelUdpProt::Port* CKernelUdpProt::Find(uint16_t number) {
  for (Port& port : ports) {
    if (port.socket != nullptr && port.number == number) return &port;
  }
  return nullptr;
}

HRESULT CKernelUdpProt::RegisterReceiver(uint16_t port, IUdpReceiver* receiver) {
  if (receiver == nullptr) return E_POINTER;
  if (port == 0) return kInvalidParameter;
  if (Find(port) != nullptr) return kInvalidState;
  Port* slot = nullptr;
  for (Port& candidate : ports) {
    if (candidate.socket == nullptr) slot = &candidate;
  }
  if (slot == nullptr) return kOutOfMemory;
  auto* buffer = static_cast<uint8_t*>(vk_alloc(kMaxDatagramBytes));
  if (buffer == nullptr) return E_OUTOFMEMORY;
  int error = 0;
  void* socket = vk_udp_open(port, &error);
  if (socket == nullptr) {
    vk_free(buffer);
    return E_FAIL;
  }
  receiver->AddRef();
  *slot = {port, socket, receiver, buffer, false, 0, 0, 0};
  return S_OK;
}

HRESULT CKernelUdpProt::UnregisterReceiver(uint16_t port) {
  Port* entry = Find(port);
  if (entry == nullptr) return kInvalidState;
  const Port closing = *entry;
  *entry = {};
  vk_udp_close(closing.socket);
  vk_free(closing.buffer);
  // Last: it may be the receiver's final reference.
  closing.receiver->Release();
  return S_OK;
}

bool CKernelUdpProt::HandOver(Port& port) {
  port.kept = port.receiver->OnDatagram(port.senderAddress, port.senderPort, port.number,
                                        port.length, port.buffer) == S_FALSE;
  if (port.kept) deferred.fetch_add(1, std::memory_order_relaxed);
  return !port.kept;
}

HRESULT CKernelUdpProt::PollReceived() {
  HRESULT result = S_OK;
  for (Port& port : ports) {
    if (port.socket == nullptr) continue;
    uint32_t taken = 0;
    // The buffer is the only room a datagram has: a kept one must be taken before a receive.
    if (port.kept) {
      if (!HandOver(port)) continue;
      ++taken;
    }
    for (; taken < kMaxDatagramsPerPoll; ++taken) {
      int truncated = 0;
      const int length = vk_udp_receive(port.socket, port.buffer, kMaxDatagramBytes,
                                        &port.senderAddress, &port.senderPort, &truncated);
      if (length < 0) {
        if (length != kAgain) result = E_FAIL;
        break;
      }
      if (truncated != 0) continue;
      port.length = static_cast<uint32_t>(length);
      if (!HandOver(port)) break;
    }
  }
  return result;
}

HRESULT CKernelUdpProt::SendDatagram(Ipv4Address remoteAddress, uint16_t remotePort,
                                     uint16_t localPort, uint32_t length, const void* data,
                                     uint8_t /*flags*/, uint32_t /*reserved*/) {
  if (data == nullptr && length != 0) return E_POINTER;
  Port* port = Find(localPort);
  if (port == nullptr) return E_FAIL;
  if (vk_udp_send(port->socket, remoteAddress, remotePort, data, length) != 0) return E_FAIL;
  return S_OK;
}

int64_t CKernelUdpProt::References() const { return references.load(); }

uint64_t CKernelUdpProt::Deferred() const { return deferred.load(std::memory_order_relaxed); }

}  // namespace velmorant::kernel
