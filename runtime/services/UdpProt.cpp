#include "runtime/services/UdpProt.h"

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
  Port(uint16_t number, CReceiveReadiness* readiness, CReceiveThread* receiveThread)
      : number(number), readiness(readiness), receiveThread(receiveThread) {}

  ~Port() {
    if (readiness != nullptr) readiness->Leave(readinessSlot, socket);
    if (receiveThread != nullptr) receiveThread->Leave(inbox, socket);
    socket.Close();
    // Last: it may be the receiver's final reference.
    if (receiver != nullptr) receiver->Release();
  }

  Port(const Port&) = delete;
  Port& operator=(const Port&) = delete;

  const uint16_t number;
  CReceiveReadiness* const readiness;
  int32_t readinessSlot = CReceiveReadiness::kNoSlot;
  CReceiveThread* const receiveThread;
  PortInbox* inbox = nullptr;
  net::CUdpSocket socket;
  IUdpReceiver* receiver = nullptr;
  // The buffers of its own receive calls; none when the thread receives for it.
  std::unique_ptr<net::CDatagramBatch> batch;
  // Slots of the latest batch received, and the next of them to hand over: those from `batchNext`
  // on are out of the kernel but not yet taken, and go before any new receive.
  uint32_t batchCount = 0;
  uint32_t batchNext = 0;
  // The kernel's drop count as the latest datagram carried it; the count wraps at 2^32.
  uint32_t dropCount = 0;
};

CUdpProt::CUdpProt(const Options& options) : options(options) {}

CUdpProt::~CUdpProt() { ports.clear(); }

uint32_t CUdpProt::AddRef() { return static_cast<uint32_t>(++references); }

HRESULT CUdpProt::QueryInterface(const InterfaceId& iid, void** out) {
  return QueryKeepingUdpProt(this, iid, out);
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

    // Reserved first, so that the list cannot throw once the socket is bound; an allocation that
    // fails after it closes the socket with the entry.
    ports.reserve(ports.size() + 1);
    auto entry = std::make_unique<Port>(port, options.readiness, options.receiveThread);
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
    if (options.receiveThread != nullptr) entry->inbox = options.receiveThread->Join(entry->socket);
    if (entry->inbox == nullptr && options.readiness != nullptr) {
      entry->readinessSlot = options.readiness->Join(entry->socket);
    }
    if (entry->inbox == nullptr) {
      entry->batch = std::make_unique<net::CDatagramBatch>(kMaxDatagramBytes);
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
  CCycleProfile* const profile = options.profile;
  const int64_t pollStart = ProfileNow(profile);
  HRESULT result = S_OK;
  for (const std::unique_ptr<Port>& port : ports) {
    const bool ok = port->inbox != nullptr ? DeliverInbox(*port) : ReceiveDirectly(*port);
    if (!ok) result = E_FAIL;
  }
  ProfileSince(profile, CCycleProfile::kPoll, pollStart);
  return result;
}

bool CUdpProt::DeliverInbox(Port& port) {
  CDatagramRing& ring = port.inbox->ring;
  DatagramInfo info;
  const uint8_t* data = nullptr;
  for (uint32_t budget = kMaxDatagramsPerPoll; budget > 0 && ring.Front(info, data); --budget) {
    // Put off: it stays at the ring's front for the next poll.
    if (!Deliver(port, info, data)) break;
    ring.Pop();
  }
  // Reported once, as a receive call of the poll's own would be; read first, so that a poll
  // without news writes nothing the thread shares.
  std::atomic<bool>& failed = port.inbox->receiveFailed;
  return !(failed.load(std::memory_order_relaxed) &&
           failed.exchange(false, std::memory_order_relaxed));
}

bool CUdpProt::ReceiveDirectly(Port& port) {
  uint32_t budget = kMaxDatagramsPerPoll;
  // Before the readiness check: what an earlier poll took out of the kernel is no longer in the
  // socket for the check to see.
  if (!DeliverBatch(port, budget)) return true;
  if (options.readiness != nullptr && !options.readiness->MayReceive(port.readinessSlot)) {
    return true;
  }
  net::CDatagramBatch& batch = *port.batch;
  while (budget > 0) {
    const uint32_t asked = std::min(budget, net::CDatagramBatch::kSlots);
    const int count = batch.Receive(port.socket, asked);
    if (options.profile != nullptr) options.profile->Count(CCycleProfile::kReceiveCall);
    if (count < 0) {
      // An interrupted call leaves the rest for the next poll, like an empty queue.
      return errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR;
    }
    port.batchCount = static_cast<uint32_t>(count);
    port.batchNext = 0;
    if (!DeliverBatch(port, budget)) return true;
    // A short batch means the queue was empty: no further call only to hear EAGAIN.
    if (static_cast<uint32_t>(count) < asked) break;
  }
  return true;
}

bool CUdpProt::DeliverBatch(Port& port, uint32_t& budget) {
  const net::CDatagramBatch& batch = *port.batch;
  for (; port.batchNext < port.batchCount; ++port.batchNext) {
    const uint32_t i = port.batchNext;
    DatagramInfo info;
    info.sender = batch.Sender(i);
    info.length = batch.Length(i);
    info.truncated = batch.Truncated(i);
    info.hasDropCount = batch.DropCount(i, info.dropCount);
    if (!Deliver(port, info, batch.Data(i))) return false;
    // Never below 0: a receive asks for at most what is left, and a kept rest is one batch at most.
    --budget;
  }
  return true;
}

bool CUdpProt::Deliver(Port& port, const DatagramInfo& info, const void* data) {
  // A datagram handed again carries the count already taken, so its drops are not counted twice.
  if (info.hasDropCount && info.dropCount != port.dropCount) {
    receiveBufferDrops.fetch_add(info.dropCount - port.dropCount, std::memory_order_relaxed);
    port.dropCount = info.dropCount;
  }
  if (info.truncated) {
    truncated.fetch_add(1, std::memory_order_relaxed);
    return true;
  }
  if (!options.allowFrom.empty() && !Allowed(options.allowFrom, info.sender.address)) {
    refused.fetch_add(1, std::memory_order_relaxed);
    return true;
  }
  CCycleProfile* const profile = options.profile;
  const int64_t deliveryStart = ProfileNow(profile);
  const HRESULT answer = port.receiver->OnDatagram(info.sender.address.Ipv4(), info.sender.port,
                                                   port.number, info.length, data);
  ProfileSince(profile, CCycleProfile::kDelivery, deliveryStart);
  if (answer == S_FALSE) {
    deferred.fetch_add(1, std::memory_order_relaxed);
    return false;
  }
  received.fetch_add(1, std::memory_order_relaxed);
  return true;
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
  stats.deferred = deferred.load(std::memory_order_relaxed);
  stats.sent = sent.load(std::memory_order_relaxed);
  stats.sendFailures = sendFailures.load(std::memory_order_relaxed);
  return stats;
}

std::string CUdpProt::LastError() const { return lastError; }

int64_t CUdpProt::References() const { return references.load(); }

}  // namespace velmorant::runtime
