#include "net/ReadinessSet.h"

#include <unistd.h>

#include <cerrno>

namespace velmorant::net {

CReadinessSet::CReadinessSet(uint32_t capacity)
    : capacity(capacity), events(std::make_unique<epoll_event[]>(capacity)) {}

CReadinessSet::~CReadinessSet() {
  if (fd >= 0) ::close(fd);
}

int CReadinessSet::Open() {
  if (fd >= 0) return 0;
  fd = ::epoll_create1(EPOLL_CLOEXEC);
  return fd < 0 ? errno : 0;
}

int CReadinessSet::Add(const CUdpSocket& socket, uint64_t token) {
  epoll_event event = {};
  // Errors and hang-ups are reported whatever is asked for.
  event.events = EPOLLIN;
  event.data.u64 = token;
  return ::epoll_ctl(fd, EPOLL_CTL_ADD, socket.Descriptor(), &event) == 0 ? 0 : errno;
}

int CReadinessSet::Remove(const CUdpSocket& socket) {
  return ::epoll_ctl(fd, EPOLL_CTL_DEL, socket.Descriptor(), nullptr) == 0 ? 0 : errno;
}

int CReadinessSet::Ready() { return ::epoll_wait(fd, events.get(), static_cast<int>(capacity), 0); }

}  // namespace velmorant::net
