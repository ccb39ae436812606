#include "runtime/services/ReplayUdpProt.h"

#include <algorithm>
#include <new>
#include <utility>

#include "runtime/realtime/PeriodicTask.h"

namespace velmorant::runtime {

CReplayUdpProt::CReplayUdpProt(uint16_t port, std::vector<ReplayDatagram> datagrams,
                               ICycleTask& task)
    : port(port), datagrams(std::move(datagrams)), task(task) {
  dueNs.reserve(this->datagrams.size());
  int64_t due = 0;
  for (const ReplayDatagram& datagram : this->datagrams) {
    due = std::max(due, datagram.timestampNs - this->datagrams.front().timestampNs);
    dueNs.push_back(due);
  }
}

CReplayUdpProt::~CReplayUdpProt() {
  // Out of the list first: a receiver's last release may come back into this object.
  std::vector<Registration> leaving;
  leaving.swap(registrations);
  for (const Registration& registration : leaving) registration.receiver->Release();
}

uint32_t CReplayUdpProt::AddRef() { return static_cast<uint32_t>(++references); }

HRESULT CReplayUdpProt::QueryInterface(const InterfaceId& iid, void** out) {
  return QueryKeepingUdpProt(this, iid, out);
}

uint32_t CReplayUdpProt::Release() { return static_cast<uint32_t>(--references); }

HRESULT CReplayUdpProt::RegisterReceiver(uint16_t localPort, IUdpReceiver* receiver) {
  const auto fail = [&](HRESULT hr, const char* why) {
    lastError = "port " + std::to_string(localPort) + ": " + why;
    return hr;
  };
  if (receiver == nullptr) return fail(E_POINTER, "no receiver");
  if (localPort == 0) return fail(kInvalidParameter, "not a port a peer could send to");
  const bool taken = std::any_of(registrations.begin(), registrations.end(),
                                 [&](const Registration& r) { return r.port == localPort; });
  if (taken) return fail(kInvalidState, "registered already");
  try {
    registrations.push_back({localPort, receiver});
  } catch (const std::bad_alloc&) {
    return E_OUTOFMEMORY;
  }
  receiver->AddRef();
  return S_OK;
}

HRESULT CReplayUdpProt::UnregisterReceiver(uint16_t localPort) {
  const auto entry = std::find_if(registrations.begin(), registrations.end(),
                                  [&](const Registration& r) { return r.port == localPort; });
  if (entry == registrations.end()) return kInvalidState;
  IUdpReceiver* receiver = entry->receiver;
  registrations.erase(entry);
  receiver->Release();
  return S_OK;
}

HRESULT CReplayUdpProt::PollReceived() {
  const auto entry = std::find_if(registrations.begin(), registrations.end(),
                                  [&](const Registration& r) { return r.port == port; });
  if (entry == registrations.end()) return S_OK;
  IUdpReceiver* receiver = entry->receiver;
  int64_t now100ns = 0;
  task.QueryCurrentTime(&now100ns);
  const int64_t sinceFirstCycleNs = now100ns * 100 - kSimulatedStartNs;
  uint64_t at = next.load(std::memory_order_relaxed);
  while (at < datagrams.size() && dueNs[at] <= sinceFirstCycleNs) {
    const ReplayDatagram& datagram = datagrams[at];
    const HRESULT answer = receiver->OnDatagram(datagram.sourceAddress, datagram.sourcePort, port,
                                                static_cast<uint32_t>(datagram.payload.size()),
                                                datagram.payload.data());
    if (answer == S_FALSE) {
      // Stays next: due already, it goes first in the next poll, before any that fall due by then.
      deferred.fetch_add(1, std::memory_order_relaxed);
      break;
    }
    next.store(++at, std::memory_order_release);
  }
  return S_OK;
}

HRESULT CReplayUdpProt::SendDatagram(Ipv4Address, uint16_t, uint16_t localPort, uint32_t length,
                                     const void* data, uint8_t, uint32_t) {
  HRESULT result = S_OK;
  if (data == nullptr && length != 0) {
    result = E_POINTER;
  } else if (std::none_of(registrations.begin(), registrations.end(),
                          [&](const Registration& r) { return r.port == localPort; })) {
    result = E_FAIL;
  }
  (Succeeded(result) ? sent : sendFailures).fetch_add(1, std::memory_order_relaxed);
  return result;
}

UdpStats CReplayUdpProt::ReadStats() const {
  UdpStats stats{};
  stats.received = next.load(std::memory_order_relaxed);
  stats.deferred = deferred.load(std::memory_order_relaxed);
  stats.sent = sent.load(std::memory_order_relaxed);
  stats.sendFailures = sendFailures.load(std::memory_order_relaxed);
  return stats;
}

std::string CReplayUdpProt::LastError() const { return lastError; }

uint64_t CReplayUdpProt::Delivered() const { return next.load(std::memory_order_acquire); }

bool CReplayUdpProt::AllDelivered() const { return Delivered() == datagrams.size(); }

uint64_t CReplayUdpProt::LastDueCycle(uint32_t periodNs) const {
  if (dueNs.empty() || periodNs == 0) return 0;
  const uint64_t due = static_cast<uint64_t>(dueNs.back());
  return (due + periodNs - 1) / periodNs;
}

int64_t CReplayUdpProt::References() const { return references.load(); }

}  // namespace velmorant::runtime
