#include "motion/StatusStep.h"

namespace velmorant {

namespace {

/// SendDatagram's flags argument for every datagram the module sends.
constexpr uint8_t kSendFlags = 1;
/// Clock ticks of QueryCurrentTime per millisecond of statusRepeatMs.
constexpr int64_t kTicksPerMillisecond = 10000;

/// now - then as a signed 64-bit difference that wraps instead of overflowing. Real-time safe.
int64_t ElapsedTicks(int64_t now, int64_t then) {
  return static_cast<int64_t>(static_cast<uint64_t>(now) - static_cast<uint64_t>(then));
}

/// Sends the one status byte. Real-time safe.
HRESULT SendStatus(IUdpProt& udp, const StatusLink& link, StatusState& state, int64_t now) {
  // Intended: the byte is sent from the copy lastStatusSent, not from statusValue in the inputs.
  const HRESULT result = udp.SendDatagram(link.status.address, link.status.port, link.localPort, 1,
                                          &state.lastStatusSent, kSendFlags, 0);
  // A failed send leaves the time alone, so the repeat keeps trying from the last success on.
  if (result == S_OK) {
    state.lastStatusTime = now;
  } else {
    // Intended: a refused send leaves the copy at 0, so an unchanged nonzero value counts as a
    // change next cycle unless caught up.
    state.lastStatusSent = 0;
  }
  return result;
}

}  // namespace

StatusLink MakeStatusLink(const LinkParameters& link, uint16_t localPort) {
  return {{link.messageAddress.Get(), link.messagePort.Get()},
          {link.statusAddress.Get(), link.statusPort.Get()},
          link.statusRepeatMs.Get(),
          localPort};
}

HRESULT RunSendStep(IUdpProt& udp, ICycleTask* task, const StatusLink& link, ModuleInputs& inputs,
                    StatusState& state, ModuleOutputs& outputs, HRESULT result) {
  // Intended: exactly 1; any other nonzero value sends nothing and is left as it is.
  if (inputs.messagePending == 1) {
    result = udp.SendDatagram(link.message.address, link.message.port, link.localPort,
                              MessageTextLength(inputs), inputs.messageText, kSendFlags, 0);
    // Cleared whatever the result: a refused text is counted, never retried.
    inputs.messagePending = 0;
    if (result == S_OK) {
      outputs.messagesSent += 1;
    } else {
      outputs.messageSendFailures += 1;
    }
  }

  const int64_t repeatMs = link.statusRepeatMs;
  if (repeatMs >= 0) {
    // Its result code is ignored; a query that writes nothing reads as time 0.
    int64_t now = 0;
    if (task != nullptr) task->QueryCurrentTime(&now);

    bool changeRefused = false;
    if (inputs.statusValue != state.lastStatusSent) {
      state.lastStatusSent = inputs.statusValue;
      result = SendStatus(udp, link, state, now);
      changeRefused = result != S_OK;
    }
    // After a successful change send the interval has just restarted, so this adds a second
    // datagram only when the first one failed. That retry carries the value that was refused,
    // not the 0 the failure left in the copy: the host never sees a status it was not given.
    // Intended: lastStatusTime starts at 0 in OP, so the first cycle sends at once, the value 0
    // included.
    if (repeatMs > 0 && ElapsedTicks(now, state.lastStatusTime) > repeatMs * kTicksPerMillisecond) {
      if (changeRefused) state.lastStatusSent = inputs.statusValue;
      result = SendStatus(udp, link, state, now);
    }
  }

  // Intended: keyed to the message address's first octet, not the status address, also with status
  // datagrams off; without that octet a failed change is sent again next cycle, not caught up.
  const uint8_t messageAddressFirstOctet = static_cast<uint8_t>(link.message.address & 0xFFu);
  if (inputs.statusValue != state.lastStatusSent && messageAddressFirstOctet != 0) {
    state.lastStatusSent = inputs.statusValue;
  }
  return result;
}

}  // namespace velmorant
