#include "runtime/UdpProt.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <new>
#include <utility>

namespace velmorant::runtime {

namespace {

// Datagrams per recvmmsg call: few enough that a port's buffers stay at 1 MiB, enough that a
// burst costs one call per 16 datagrams.
constexpr uint32_t kBatch = 16;

bool Allowed(const std::vector<Ipv4Address>& allowFrom, Ipv4Address sender) {
  return allowFrom.empty() ||
         std::find(allowFrom.begin(), allowFrom.end(), sender) != allowFrom.end();
}

}  // namespace

// One registered port: its socket, its receiver and the buffers of one recvmmsg batch, set up
// once so that a poll allocates nothing.
struct CUdpProt::Port {
  explicit Port(uint16_t number)
      : number(number), storage(std::make_unique<uint8_t[]>(kBatch * kMaxDatagramBytes)) {
    std::memset(messages, 0, sizeof messages);
    for (uint32_t i = 0; i < kBatch; ++i) {
      vectors[i].iov_base = storage.get() + i * kMaxDatagramBytes;
      vectors[i].iov_len = kMaxDatagramBytes;
      messages[i].msg_hdr.msg_iov = &vectors[i];
      messages[i].msg_hdr.msg_iovlen = 1;
      messages[i].msg_hdr.msg_name = &senders[i];
    }
  }

  ~Port() {
    if (socket >= 0) ::close(socket);
    // Last: it may be the receiver's final reference.
    if (receiver != nullptr) receiver->Release();
  }

  Port(const Port&) = delete;
  Port& operator=(const Port&) = delete;

  // The number of datagrams now in the first `most` slots, or -1 with errno.
  int Receive(uint32_t most) {
    // The kernel overwrites the address length and the flags of every slot it fills.
    for (uint32_t i = 0; i < most; ++i) {
      messages[i].msg_hdr.msg_namelen = sizeof(sockaddr_in);
      messages[i].msg_hdr.msg_flags = 0;
    }
    return ::recvmmsg(socket, messages, most, MSG_DONTWAIT, nullptr);
  }

  const uint16_t number;
  int socket = -1;
  IUdpReceiver* receiver = nullptr;
  std::unique_ptr<uint8_t[]> storage;
  mmsghdr messages[kBatch];
  iovec vectors[kBatch];
  sockaddr_in senders[kBatch];
};

CUdpProt::CUdpProt(const Options& options) : options(options) {}

CUdpProt::~CUdpProt() { ports.clear(); }

uint32_t CUdpProt::AddRef() { return static_cast<uint32_t>(++references); }

HRESULT CUdpProt::QueryInterface(const InterfaceId& iid, void** out) {
  return QueryOwnInterface<IUdpProt>(this, kIidUdpProt, iid, out);
}

uint32_t CUdpProt::Release() { return static_cast<uint32_t>(--references); }

HRESULT CUdpProt::RegisterReceiver(uint16_t port, IUdpReceiver* receiver) {
  try {
    const auto fail = [&](HRESULT hr, const char* why) {
      lastError = "port " + std::to_string(port) + ": " + why;
      return hr;
    };
    if (receiver == nullptr) return fail(E_POINTER, "no receiver");
    if (port == 0) return fail(kInvalidParameter, "not a port a peer could send to");
    const bool taken =
        std::any_of(ports.begin(), ports.end(),
                    [port](const std::unique_ptr<Port>& p) { return p->number == port; });
    if (taken) return fail(kInvalidState, "registered already");

    // Reserved first, so that nothing can throw once the socket is bound.
    ports.reserve(ports.size() + 1);
    auto entry = std::make_unique<Port>(port);
    entry->socket = ::socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (entry->socket < 0) return fail(E_FAIL, std::strerror(errno));
    if (options.receiveBufferBytes > 0) {
      // The kernel caps the size at net.core.rmem_max; a smaller buffer only loses bursts.
      ::setsockopt(entry->socket, SOL_SOCKET, SO_RCVBUF, &options.receiveBufferBytes,
                   sizeof options.receiveBufferBytes);
    }
    // No SO_REUSEADDR: a port that another socket holds must fail here, not be shared.
    sockaddr_in local{};
    local.sin_family = AF_INET;
    local.sin_port = htons(port);
    local.sin_addr.s_addr = ToNetworkOrder(options.bindAddress);
    if (::bind(entry->socket, reinterpret_cast<const sockaddr*>(&local), sizeof local) != 0) {
      return fail(E_FAIL, std::strerror(errno));
    }
    receiver->AddRef();
    entry->receiver = receiver;
    ports.push_back(std::move(entry));
    return S_OK;
  } catch (const std::bad_alloc&) {
    return E_OUTOFMEMORY;
  }
}

HRESULT CUdpProt::UnregisterReceiver(uint16_t port) {
  const auto entry =
      std::find_if(ports.begin(), ports.end(),
                   [port](const std::unique_ptr<Port>& p) { return p->number == port; });
  if (entry == ports.end()) return kInvalidState;
  // Out of the list before it closes: the receiver's release may come back into this object.
  std::unique_ptr<Port> closing = std::move(*entry);
  ports.erase(entry);
  closing.reset();
  return S_OK;
}

HRESULT CUdpProt::PollReceived() {
  HRESULT result = S_OK;
  for (const std::unique_ptr<Port>& port : ports) {
    uint32_t budget = kMaxDatagramsPerPoll;
    while (budget > 0) {
      const uint32_t asked = std::min(budget, kBatch);
      const int count = port->Receive(asked);
      if (count < 0) {
        // An interrupted call leaves the rest for the next poll, like an empty queue.
        if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) result = E_FAIL;
        break;
      }
      for (int i = 0; i < count; ++i) {
        const mmsghdr& message = port->messages[i];
        const Ipv4Address sender = FromNetworkOrder(port->senders[i].sin_addr.s_addr);
        if ((message.msg_hdr.msg_flags & MSG_TRUNC) != 0 || !Allowed(options.allowFrom, sender)) {
          rejected.fetch_add(1, std::memory_order_relaxed);
          continue;
        }
        port->receiver->OnDatagram(sender, ntohs(port->senders[i].sin_port), port->number,
                                   message.msg_len, port->vectors[i].iov_base);
        received.fetch_add(1, std::memory_order_relaxed);
      }
      // A short batch means the queue was empty: no further call only to hear EAGAIN.
      if (static_cast<uint32_t>(count) < asked) break;
      budget -= asked;
    }
  }
  return result;
}

HRESULT CUdpProt::SendDatagram(Ipv4Address remoteAddress, uint16_t remotePort, uint16_t localPort,
                               uint32_t length, const void* data, uint8_t /*flags*/,
                               uint32_t /*reserved*/) {
  const auto entry =
      std::find_if(ports.begin(), ports.end(),
                   [localPort](const std::unique_ptr<Port>& p) { return p->number == localPort; });
  HRESULT result = S_OK;
  if (data == nullptr && length != 0) {
    result = E_POINTER;
  } else if (entry == ports.end()) {
    result = E_FAIL;
  } else {
    sockaddr_in remote{};
    remote.sin_family = AF_INET;
    remote.sin_port = htons(remotePort);
    remote.sin_addr.s_addr = ToNetworkOrder(remoteAddress);
    const ssize_t taken = ::sendto((*entry)->socket, data, length, MSG_DONTWAIT,
                                   reinterpret_cast<const sockaddr*>(&remote), sizeof remote);
    if (taken < 0 || static_cast<size_t>(taken) != length) result = E_FAIL;
  }
  (Succeeded(result) ? sent : sendFailures).fetch_add(1, std::memory_order_relaxed);
  return result;
}

CUdpProt::Stats CUdpProt::ReadStats() const {
  return {received.load(std::memory_order_relaxed), rejected.load(std::memory_order_relaxed),
          sent.load(std::memory_order_relaxed), sendFailures.load(std::memory_order_relaxed)};
}

std::string CUdpProt::LastError() const { return lastError; }

int64_t CUdpProt::References() const { return references.load(); }

uint32_t ToNetworkOrder(Ipv4Address address) {
  const uint8_t octets[4] = {static_cast<uint8_t>(address), static_cast<uint8_t>(address >> 8),
                             static_cast<uint8_t>(address >> 16),
                             static_cast<uint8_t>(address >> 24)};
  uint32_t sAddr = 0;
  std::memcpy(&sAddr, octets, sizeof sAddr);
  return sAddr;
}

Ipv4Address FromNetworkOrder(uint32_t sAddr) {
  uint8_t octets[4];
  std::memcpy(octets, &sAddr, sizeof octets);
  return MakeIpv4Address(octets[0], octets[1], octets[2], octets[3]);
}

}  // namespace velmorant::runtime
