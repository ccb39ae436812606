#include "runtime/UdpProt.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <new>
#include <utility>

#include "net/DatagramBatch.h"
#include "net/UdpSocket.h"

namespace velmorant::runtime {

namespace {

bool Allowed(const std::vector<net::CIpAddress>& allowFrom, const net::CIpAddress& sender) {
  return std::any_of(allowFrom.begin(), allowFrom.end(),
                     [&sender](const net::CIpAddress& entry) { return entry.Matches(sender); });
}

}  // namespace

// One registered port: its socket, its receiver and the buffers of one batched receive, set up
// once so that a poll allocates nothing.
struct CUdpProt::Port {
  Port(uint16_t number, CReceiveReadiness* readiness)
      : number(number), readiness(readiness), batch(kMaxDatagramBytes) {}

  ~Port() {
    if (readiness != nullptr) readiness->Leave(readinessSlot, socket);
    socket.Close();
    // Last: it may be the receiver's final reference.
    if (receiver != nullptr) receiver->Release();
  }

  Port(const Port&) = delete;
  Port& operator=(const Port&) = delete;

  const uint16_t number;
  CReceiveReadiness* const readiness;
  int32_t readinessSlot = CReceiveReadiness::kNoSlot;
  net::CUdpSocket socket;
  IUdpReceiver* receiver = nullptr;
  net::CDatagramBatch batch;
  // The kernel's drop count as the latest datagram carried it; the count wraps at 2^32.
  uint32_t dropCount = 0;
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
    auto entry = std::make_unique<Port>(port, options.readiness);
    net::CUdpSocket::Options socketOptions;
    socketOptions.nonBlocking = true;
    socketOptions.receiveBufferBytes = options.receiveBufferBytes;
    socketOptions.countDrops = true;
    const int failure = entry->socket.Bind({options.bindAddress, port}, socketOptions);
    if (failure == EADDRINUSE) {
      lastError = "port " + std::to_string(port) + " is already in use";
      return E_FAIL;
    }
    if (failure != 0) return fail(E_FAIL, std::strerror(failure));
    if (options.readiness != nullptr) entry->readinessSlot = options.readiness->Join(entry->socket);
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
  CCycleProfile* const profile = options.profile;
  const int64_t pollStart = ProfileNow(profile);
  HRESULT result = S_OK;
  const bool filtered = !options.allowFrom.empty();
  for (const std::unique_ptr<Port>& port : ports) {
    if (options.readiness != nullptr && !options.readiness->MayReceive(port->readinessSlot)) {
      continue;
    }
    net::CDatagramBatch& batch = port->batch;
    uint32_t budget = kMaxDatagramsPerPoll;
    while (budget > 0) {
      const uint32_t asked = std::min(budget, net::CDatagramBatch::kSlots);
      const int count = batch.Receive(port->socket, asked);
      if (profile != nullptr) profile->Count(CCycleProfile::kReceiveCall);
      if (count < 0) {
        // An interrupted call leaves the rest for the next poll, like an empty queue.
        if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) result = E_FAIL;
        break;
      }
      for (uint32_t i = 0; i < static_cast<uint32_t>(count); ++i) {
        uint32_t drops = 0;
        if (batch.DropCount(i, drops) && drops != port->dropCount) {
          receiveBufferDrops.fetch_add(drops - port->dropCount, std::memory_order_relaxed);
          port->dropCount = drops;
        }
        if (batch.Truncated(i)) {
          truncated.fetch_add(1, std::memory_order_relaxed);
          continue;
        }
        const net::Endpoint sender = batch.Sender(i);
        if (filtered && !Allowed(options.allowFrom, sender.address)) {
          refused.fetch_add(1, std::memory_order_relaxed);
          continue;
        }
        const int64_t deliveryStart = ProfileNow(profile);
        port->receiver->OnDatagram(sender.address.Ipv4(), sender.port, port->number,
                                   batch.Length(i), batch.Data(i));
        ProfileSince(profile, CCycleProfile::kDelivery, deliveryStart);
        received.fetch_add(1, std::memory_order_relaxed);
      }
      // A short batch means the queue was empty: no further call only to hear EAGAIN.
      if (static_cast<uint32_t>(count) < asked) break;
      budget -= asked;
    }
  }
  ProfileSince(profile, CCycleProfile::kPoll, pollStart);
  return result;
}

HRESULT CUdpProt::SendDatagram(Ipv4Address remoteAddress, uint16_t remotePort, uint16_t localPort,
                               uint32_t length, const void* data, uint8_t /*flags*/,
                               uint32_t /*reserved*/) {
  CCycleProfile* const profile = options.profile;
  const int64_t sendStart = ProfileNow(profile);
  const auto entry =
      std::find_if(ports.begin(), ports.end(),
                   [localPort](const std::unique_ptr<Port>& p) { return p->number == localPort; });
  HRESULT result = S_OK;
  if (data == nullptr && length != 0) {
    result = E_POINTER;
  } else if (entry == ports.end()) {
    result = E_FAIL;
  } else {
    const net::Endpoint remote = {net::CIpAddress::FromIpv4(remoteAddress), remotePort};
    if ((*entry)->socket.SendTo(remote, data, length) != 0) result = E_FAIL;
    if (profile != nullptr) profile->Count(CCycleProfile::kSendCall);
  }
  (Succeeded(result) ? sent : sendFailures).fetch_add(1, std::memory_order_relaxed);
  ProfileSince(profile, CCycleProfile::kSend, sendStart);
  return result;
}

CUdpProt::Stats CUdpProt::ReadStats() const {
  Stats stats;
  stats.received = received.load(std::memory_order_relaxed);
  stats.refused = refused.load(std::memory_order_relaxed);
  stats.truncated = truncated.load(std::memory_order_relaxed);
  stats.receiveBufferDrops = receiveBufferDrops.load(std::memory_order_relaxed);
  stats.sent = sent.load(std::memory_order_relaxed);
  stats.sendFailures = sendFailures.load(std::memory_order_relaxed);
  return stats;
}

std::string CUdpProt::LastError() const { return lastError; }

int64_t CUdpProt::References() const { return references.load(); }

}  // namespace velmorant::runtime
