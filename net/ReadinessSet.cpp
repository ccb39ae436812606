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

namespace {

int Control(int set, int operation, int descriptor, uint64_t token, bool reading) {
  epoll_event event = {};
  // Errors and hang-ups are reported whatever is asked for.
  event.events = reading ? static_cast<uint32_t>(EPOLLIN) : 0u;
  event.data.u64 = token;
  return ::epoll_ctl(set, operation, descriptor, &event) == 0 ? 0 : errno;
}

}  // namespace

int CReadinessSet::Add(const CUdpSocket& socket, uint64_t token) {
  return AddDescriptor(socket.Descriptor(), token);
}

int CReadinessSet::AddDescriptor(int descriptor, uint64_t token) {
  return Control(fd, EPOLL_CTL_ADD, descriptor, token, true);
}

int CReadinessSet::Watch(const CUdpSocket& socket, uint64_t token, bool reading) {
  return Control(fd, EPOLL_CTL_MOD, socket.Descriptor(), token, reading);
}

int CReadinessSet::Remove(const CUdpSocket& socket) {
  return ::epoll_ctl(fd, EPOLL_CTL_DEL, socket.Descriptor(), nullptr) == 0 ? 0 : errno;
}

int CReadinessSet::Ready() { return Wait(0); }

int CReadinessSet::Wait(int timeoutMs) {
  return ::epoll_wait(fd, events.get(), static_cast<int>(capacity), timeoutMs);
}

}  // namespace velmorant::net
