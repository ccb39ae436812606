#include "runtime/realtime/ReceiveReadiness.h"

namespace velmorant::runtime {

CReceiveReadiness::CReceiveReadiness(CCycleProfile* profile) : set(kCapacity), profile(profile) {
  for (uint32_t i = 0; i < kCapacity; ++i) {
    polledIn[i].store(0, std::memory_order_relaxed);
    readyIn[i].store(0, std::memory_order_relaxed);
  }
}

int CReceiveReadiness::Open() { return set.Open(); }

int32_t CReceiveReadiness::Join(const net::CUdpSocket& socket) {
  std::lock_guard<std::mutex> lock(membershipMutex);
  uint32_t slot = 0;
  while (slot < kCapacity && used[slot]) ++slot;
  if (slot == kCapacity) return kNoSlot;
  if (set.Add(socket, slot) != 0) return kNoSlot;
  // As if polled in the current round, read after the socket joined the set: its first poll
  // checks afresh unless a check since then covers it already.
  polledIn[slot].store(round.load(std::memory_order_relaxed), std::memory_order_relaxed);
  used[slot] = true;
  members.fetch_add(1, std::memory_order_relaxed);
  return static_cast<int32_t>(slot);
}

void CReceiveReadiness::Leave(int32_t slot, const net::CUdpSocket& socket) {
  if (slot == kNoSlot) return;
  std::lock_guard<std::mutex> lock(membershipMutex);
  set.Remove(socket);
  used[slot] = false;
  members.fetch_sub(1, std::memory_order_relaxed);
  // A check running meanwhile may still mark the slot ready: its next owner then makes one
  // receive call that finds nothing.
}

bool CReceiveReadiness::MayReceive(int32_t slot) {
  if (slot == kNoSlot) return true;
  uint64_t now = round.load(std::memory_order_relaxed);
  // This port polled in the current round already: a new round begins with a fresh check.
  const uint64_t last = polledIn[slot].load(std::memory_order_relaxed);
  const bool alone = members.load(std::memory_order_relaxed) <= 1;
  if (last >= now && !alone) {
    Check();
    now = round.load(std::memory_order_relaxed);
  }
  polledIn[slot].store(now, std::memory_order_relaxed);
  // A lone port's receive answers as much as a check would.
  return alone || readyIn[slot].load(std::memory_order_relaxed) == now ||
         everyPortReadyIn.load(std::memory_order_relaxed) == now;
}

void CReceiveReadiness::Check() {
  const uint64_t next = round.load(std::memory_order_relaxed) + 1;
  const int count = set.Ready();
  if (profile != nullptr) profile->Count(CCycleProfile::kReadinessCall);
  if (count < 0) {
    // Interrupted or refused: every port asks for itself this round, as without a check.
    everyPortReadyIn.store(next, std::memory_order_relaxed);
  }
  for (int i = 0; i < count; ++i) {
    const uint64_t slot = set.Token(i);
    if (slot < kCapacity) readyIn[slot].store(next, std::memory_order_relaxed);
  }
  round.store(next, std::memory_order_relaxed);
}

}  // namespace velmorant::runtime
