#include "net/DatagramBatch.h"

#include <netinet/in.h>

#include <algorithm>
#include <cstring>

namespace velmorant::net {

CDatagramBatch::CDatagramBatch(uint32_t slotBytes)
    : storage(std::make_unique<uint8_t[]>(kSlots * slotBytes)) {
  std::memset(messages, 0, sizeof messages);
  std::memset(senders, 0, sizeof senders);
  for (uint32_t i = 0; i < kSlots; ++i) {
    vectors[i].iov_base = storage.get() + i * slotBytes;
    vectors[i].iov_len = slotBytes;
    messages[i].msg_hdr.msg_iov = &vectors[i];
    messages[i].msg_hdr.msg_iovlen = 1;
    messages[i].msg_hdr.msg_name = &senders[i];
  }
}

int CDatagramBatch::Receive(const CUdpSocket& socket, uint32_t most) {
  most = std::min(most, kSlots);
  // The kernel overwrites the address length and the flags of every slot it fills.
  for (uint32_t i = 0; i < most; ++i) {
    messages[i].msg_hdr.msg_namelen = sizeof(sockaddr_in6);
    messages[i].msg_hdr.msg_flags = 0;
  }
  return ::recvmmsg(socket.Descriptor(), messages, most, MSG_DONTWAIT, nullptr);
}

Endpoint CDatagramBatch::Sender(uint32_t i) const {
  Endpoint sender;
  FromSockaddr(senders[i], sender);
  return sender;
}

}  // namespace velmorant::net
