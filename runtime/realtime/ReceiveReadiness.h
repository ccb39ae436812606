#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>

#include "net/ReadinessSet.h"
#include "net/UdpSocket.h"
#include "runtime/realtime/CycleProfile.h"

namespace velmorant::runtime {

/// The readiness of the UDP ports of one task, taken once per round of polls. The first port to
/// poll again after the latest check asks the kernel once which ports have something waiting;
/// the other ports' polls of that round answer from that check, so a task of many modules makes
/// one readiness call a cycle and receive calls only on the ports with data. Each port's
/// datagrams are still taken by its own poll; a datagram that arrives after the round's check
/// waits for its port's next poll, never longer.
///
/// Threads: MayReceive on one thread (the task's); Join and Leave on others meanwhile.
class CReceiveReadiness {
 public:
  /// Ports the check covers; a port beyond them is asked every time.
  static constexpr uint32_t kCapacity = 1024;
  /// The slot of a port the check does not cover: it may always receive.
  static constexpr int32_t kNoSlot = -1;

  /// Counts its checks in `profile` when set (not owned). Not real-time safe.
  explicit CReceiveReadiness(CCycleProfile* profile = nullptr);
  CReceiveReadiness(const CReceiveReadiness&) = delete;
  CReceiveReadiness& operator=(const CReceiveReadiness&) = delete;

  /// Opens the kernel's set: 0 or errno. Not real-time safe.
  int Open();
  /// Covers `socket` from now on: its slot, or kNoSlot when the set is full, not open or refused
  /// it. Not real-time safe.
  int32_t Join(const net::CUdpSocket& socket);
  /// Stops covering the socket of `slot`; call before it closes. kNoSlot does nothing. Not
  /// real-time safe.
  void Leave(int32_t slot, const net::CUdpSocket& socket);

  /// Whether the port of `slot` may have something to receive: false only when this round's
  /// check found nothing on it. Real-time safe: at most one epoll_wait, without waiting.
  bool MayReceive(int32_t slot);

 private:
  void Check();

  net::CReadinessSet set;
  CCycleProfile* const profile;
  // Guards `used` and the set's membership, against other joins and leaves only.
  std::mutex membershipMutex;
  bool used[kCapacity] = {};
  std::atomic<uint32_t> members{0};
  // Rounds count up from 1; a slot's figures name the round of its latest poll and of the latest
  // check that found it ready.
  std::atomic<uint64_t> round{1};
  std::atomic<uint64_t> polledIn[kCapacity];
  std::atomic<uint64_t> readyIn[kCapacity];
  // A check that failed: every port is taken as ready in its round.
  std::atomic<uint64_t> everyPortReadyIn{0};
};

}  // namespace velmorant::runtime
