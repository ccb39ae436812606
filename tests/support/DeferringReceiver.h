#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "host/HostServices.h"
#include "host/InterfaceId.h"
#include "host/ModuleInterfaces.h"
#include "host/Result.h"

namespace velmorant::testing {

/// A receiver whose work for one poll is done after `perPoll` datagrams, as a module's is once it
/// decoded its frames for the cycle: it takes that many in a poll and answers S_FALSE to the next
/// one (with `perPoll` 0, to the first). It notes every way a host can break its side of that
/// answer.
class DeferringReceiver final : public IUdpReceiver {
 public:
  /// One datagram taken.
  struct Datagram {
    Ipv4Address senderAddress;
    uint16_t senderPort;
    uint16_t localPort;
    std::vector<uint8_t> bytes;
  };

  /// Takes `perPoll` datagrams a poll.
  explicit DeferringReceiver(uint32_t perPoll) : perPoll(perPoll) {}

  /// Adds a reference and returns the new count.
  uint32_t AddRef() override { return static_cast<uint32_t>(++references); }
  /// Answers nothing: no host asks.
  HRESULT QueryInterface(const InterfaceId&, void** out) override {
    if (out != nullptr) *out = nullptr;
    return kQueryInterfaceFailed;
  }
  /// Drops a reference and returns the new count; never destroys the receiver.
  uint32_t Release() override { return static_cast<uint32_t>(--references); }

  /// A new poll begins: `perPoll` more may be taken. Call before each poll.
  void StartPoll() {
    handedThisPoll = 0;
    takenThisPoll = 0;
    stopped = false;
  }

  /// Takes the datagram, or answers S_FALSE once `perPoll` were taken in this poll.
  HRESULT OnDatagram(Ipv4Address senderAddress, uint16_t senderPort, uint16_t localPort,
                     uint32_t length, const void* data) override {
    const auto* first = static_cast<const uint8_t*>(data);
    std::vector<uint8_t> bytes(first, first + length);
    if (stopped) ++handedAfterPutOff;
    if (handedThisPoll++ == 0 && owed) {
      if (*owed != bytes) ++owedNotFirst;
      owed.reset();
    }
    if (takenThisPoll == perPoll) {
      stopped = true;
      owed = bytes;
      ++putOff;
      return S_FALSE;
    }
    ++takenThisPoll;
    taken.push_back({senderAddress, senderPort, localPort, std::move(bytes)});
    return S_OK;
  }

  /// What it took, in order.
  std::vector<Datagram> taken;
  /// Its S_FALSE answers.
  uint64_t putOff = 0;
  /// Handovers within a poll after it answered S_FALSE: the host did not stop.
  uint64_t handedAfterPutOff = 0;
  /// Polls whose first handover was not the datagram it put off last.
  uint64_t owedNotFirst = 0;
  /// The datagram put off and not yet handed again, if any.
  std::optional<std::vector<uint8_t>> owed;
  /// References held now.
  int64_t references = 0;
  /// Datagrams it takes in one poll; a test may change it between polls.
  uint32_t perPoll;

 private:
  uint32_t handedThisPoll = 0;
  uint32_t takenThisPoll = 0;
  bool stopped = false;
};

}  // namespace velmorant::testing
