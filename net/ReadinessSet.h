#pragma once

#include <sys/epoll.h>

#include <cstdint>
#include <memory>

#include "net/UdpSocket.h"

namespace velmorant::net {

/// Which of many sockets have datagrams (or an error) waiting, asked with one system call
/// (epoll, level-triggered) instead of one receive per socket. Members may be added and removed
/// on one thread while another asks.
class CReadinessSet {
 public:
  /// Room for `capacity` members, each answered in one Ready call. Not real-time safe.
  explicit CReadinessSet(uint32_t capacity);
  /// Closes the set; the sockets stay open.
  ~CReadinessSet();
  CReadinessSet(const CReadinessSet&) = delete;
  CReadinessSet& operator=(const CReadinessSet&) = delete;

  /// Opens the set: 0 or errno. Not real-time safe.
  int Open();
  /// Makes `socket` a member; Ready answers `token` for it. 0 or errno. Not real-time safe.
  int Add(const CUdpSocket& socket, uint64_t token);
  /// Makes any readable descriptor (an eventfd) a member. 0 or errno. Not real-time safe.
  int AddDescriptor(int descriptor, uint64_t token);
  /// Whether the member `socket` (of `token`) counts as ready when it has something to read:
  /// false keeps only its errors. 0 or errno. Not real-time safe.
  int Watch(const CUdpSocket& socket, uint64_t token, bool reading);
  /// Takes `socket` out; call before it closes. 0 or errno. Not real-time safe.
  int Remove(const CUdpSocket& socket);

  /// The members with something to read now, without waiting: their count (at most the
  /// capacity), each Token(i), or -1 with errno. Real-time safe.
  int Ready();
  /// As Ready, but waits up to `timeoutMs` (-1 = without end) for a first member. Not real-time
  /// safe.
  int Wait(int timeoutMs);
  /// The token of the `i`th member Ready or Wait found. Real-time safe.
  uint64_t Token(int i) const { return events[i].data.u64; }

 private:
  const uint32_t capacity;
  std::unique_ptr<epoll_event[]> events;
  int fd = -1;
};

}  // namespace velmorant::net
