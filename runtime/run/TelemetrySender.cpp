#include "runtime/run/TelemetrySender.h"

#include <chrono>
#include <cstring>
#include <system_error>
#include <type_traits>
#include <utility>

#include "client/TelemetryLayout.h"
#include "host/LittleEndian.h"

namespace velmorant::runtime {

void EncodeTelemetry(const client::Telemetry& fields,
                     uint8_t (&datagram)[client::kTelemetryLayout2Size]) {
  std::memcpy(datagram, client::kTelemetryTag, client::kTelemetryTagSize);
  StoreLittleEndian<uint16_t>(datagram + client::kTelemetryLayoutVersionOffset,
                              client::kTelemetryLayoutVersion);
  StoreLittleEndian<uint16_t>(datagram + client::kTelemetryLengthOffset,
                              static_cast<uint16_t>(client::kTelemetryLayout2Size));
  client::VisitTelemetryFields(fields, [&datagram](size_t offset, const auto& field) {
    StoreLittleEndian<std::decay_t<decltype(field)>>(datagram + offset, field);
  });
}

CTelemetrySender::CTelemetrySender(uint32_t intervalMs, ReadFigures read, SendDatagram send)
    : intervalMs(intervalMs), read(std::move(read)), send(std::move(send)) {}

CTelemetrySender::~CTelemetrySender() { Stop(); }

bool CTelemetrySender::Start() {
  if (thread.joinable()) return true;
  stopRequested = false;
  try {
    thread = std::thread(&CTelemetrySender::Run, this);
  } catch (const std::system_error&) {
    return false;
  }
  return true;
}

void CTelemetrySender::Stop() {
  if (!thread.joinable()) return;
  {
    std::lock_guard<std::mutex> lock(mutex);
    stopRequested = true;
  }
  wake.notify_one();
  thread.join();
}

void CTelemetrySender::Run() {
  // steady_clock is CLOCK_MONOTONIC here, the task's clock.
  using Clock = std::chrono::steady_clock;
  const Clock::duration interval = std::chrono::milliseconds(intervalMs);
  Clock::time_point deadline = Clock::now() + interval;
  std::unique_lock<std::mutex> lock(mutex);
  for (;;) {
    const bool stopping = wake.wait_until(lock, deadline, [this] { return stopRequested; });
    lock.unlock();
    SendOne();
    if (stopping) return;
    deadline += interval;
    const Clock::time_point now = Clock::now();
    // Late by whole intervals (a suspended machine, a starved thread): the next deadline ahead.
    if (deadline <= now) deadline += ((now - deadline) / interval + 1) * interval;
    lock.lock();
  }
}

void CTelemetrySender::SendOne() {
  client::Telemetry figures = read();
  figures.telemetrySequence = nextSequence++;
  uint8_t datagram[client::kTelemetryLayout2Size];
  EncodeTelemetry(figures, datagram);
  (send(datagram, sizeof(datagram)) ? sent : refused).fetch_add(1, std::memory_order_relaxed);
}

}  // namespace velmorant::runtime
