#pragma once

#include <sys/socket.h>
#include <sys/uio.h>

#include <cstdint>
#include <memory>

#include "net/Endpoint.h"
#include "net/UdpSocket.h"

namespace velmorant::net {

/// The buffers of one batched receive (recvmmsg) of up to kSlots datagrams, set up once so that
/// a receive allocates nothing.
class CDatagramBatch {
 public:
  /// Datagrams one receive takes at most: enough that a burst costs one call per 16 datagrams.
  static constexpr uint32_t kSlots = 16;

  /// Room for kSlots datagrams of `slotBytes` each (0 for ReceiveInto alone). Not real-time safe.
  explicit CDatagramBatch(uint32_t slotBytes);
  CDatagramBatch(const CDatagramBatch&) = delete;
  CDatagramBatch& operator=(const CDatagramBatch&) = delete;

  /// Takes the datagrams waiting on `socket` into the first `most` slots (at most kSlots), without
  /// waiting: their count, or -1 with errno (EAGAIN when none is waiting). Real-time safe.
  int Receive(const CUdpSocket& socket, uint32_t most);

  /// Takes one datagram waiting on `socket` into `buffer` of `size` bytes, as slot 0 (Data(0) is
  /// `buffer`), without waiting: 1, or -1 with errno as Receive. Real-time safe.
  int ReceiveInto(const CUdpSocket& socket, void* buffer, uint32_t size);

  /// The bytes of slot `i`, valid until the next Receive. Real-time safe.
  const void* Data(uint32_t i) const { return vectors[i].iov_base; }
  /// Their length [bytes]. Real-time safe.
  uint32_t Length(uint32_t i) const { return messages[i].msg_len; }
  /// Whether the kernel cut the datagram to the slot's size. Real-time safe.
  bool Truncated(uint32_t i) const { return (messages[i].msg_hdr.msg_flags & MSG_TRUNC) != 0; }
  /// Who sent it. Real-time safe.
  Endpoint Sender(uint32_t i) const;
  /// The kernel's running count of datagrams it dropped on the socket (SO_RXQ_OVFL), as it stood
  /// when datagram `i` was queued; false when the datagram carried none (the socket does not ask
  /// for it, or nothing was dropped yet). Real-time safe.
  bool DropCount(uint32_t i, uint32_t& count) const;

 private:
  // Room for the one control message asked for, with space to spare for alignment.
  static constexpr size_t kControlBytes = 64;

  void PrepareSlots(uint32_t count);

  std::unique_ptr<uint8_t[]> storage;
  uint32_t slotBytes;
  mmsghdr messages[kSlots];
  iovec vectors[kSlots];
  sockaddr_storage senders[kSlots];
  alignas(cmsghdr) uint8_t controls[kSlots][kControlBytes];
};

}  // namespace velmorant::net
