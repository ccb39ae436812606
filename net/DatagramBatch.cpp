#include "net/DatagramBatch.h"

#include <netinet/in.h>

#include <algorithm>
#include <cstring>

namespace velmorant::net {

CDatagramBatch::CDatagramBatch(uint32_t slotBytes)
    : storage(std::make_unique<uint8_t[]>(kSlots * slotBytes)), slotBytes(slotBytes) {
  std::memset(messages, 0, sizeof messages);
  std::memset(senders, 0, sizeof senders);
  for (uint32_t i = 0; i < kSlots; ++i) {
    vectors[i].iov_base = storage.get() + i * slotBytes;
    vectors[i].iov_len = slotBytes;
    messages[i].msg_hdr.msg_iov = &vectors[i];
    messages[i].msg_hdr.msg_iovlen = 1;
    messages[i].msg_hdr.msg_name = &senders[i];
    messages[i].msg_hdr.msg_control = controls[i];
  }
}

int CDatagramBatch::Receive(const CUdpSocket& socket, uint32_t most) {
  most = std::min(most, kSlots);
  PrepareSlots(most);
  return ::recvmmsg(socket.Descriptor(), messages, most, MSG_DONTWAIT, nullptr);
}

int CDatagramBatch::ReceiveInto(const CUdpSocket& socket, void* buffer, uint32_t size) {
  PrepareSlots(1);
  vectors[0].iov_base = buffer;
  vectors[0].iov_len = size;
  const ssize_t length = ::recvmsg(socket.Descriptor(), &messages[0].msg_hdr, MSG_DONTWAIT);
  if (length < 0) return -1;
  messages[0].msg_len = static_cast<unsigned>(length);
  return 1;
}

void CDatagramBatch::PrepareSlots(uint32_t count) {
  // The kernel overwrites the address and control lengths and the flags of every slot it fills;
  // a ReceiveInto's buffer is given back to the slot's own.
  for (uint32_t i = 0; i < count; ++i) {
    vectors[i].iov_base = storage.get() + i * slotBytes;
    vectors[i].iov_len = slotBytes;
    messages[i].msg_hdr.msg_namelen = sizeof(sockaddr_in6);
    messages[i].msg_hdr.msg_controllen = kControlBytes;
    messages[i].msg_hdr.msg_flags = 0;
  }
}

Endpoint CDatagramBatch::Sender(uint32_t i) const {
  Endpoint sender;
  FromSockaddr(senders[i], sender);
  return sender;
}

bool CDatagramBatch::DropCount(uint32_t i, uint32_t& count) const {
  // CMSG_NXTHDR takes a non-const header; it only reads it.
  auto& header = const_cast<msghdr&>(messages[i].msg_hdr);
  for (cmsghdr* c = CMSG_FIRSTHDR(&header); c != nullptr; c = CMSG_NXTHDR(&header, c)) {
    if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SO_RXQ_OVFL &&
        c->cmsg_len >= CMSG_LEN(sizeof count)) {
      std::memcpy(&count, CMSG_DATA(c), sizeof count);
      return true;
    }
  }
  return false;
}

}  // namespace velmorant::net
