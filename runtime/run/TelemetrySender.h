#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <thread>

#include "client/VelmorantClient.h"
#include "host/HostServices.h"

namespace velmorant::runtime {

/// Where a run's telemetry datagrams go and how often.
struct TelemetryOptions {
  /// IPv4 destination; port 0 = no telemetry.
  Ipv4Address address = 0;
  uint16_t port = 0;
  /// Wall-clock interval between two datagrams [ms].
  uint32_t intervalMs = 100;
};

/// Writes `fields` as a telemetry datagram of layout 2: the tag, layout version 2, length 136,
/// then the fields from `telemetrySequence` on (`fields.layoutVersion` and `fields.length` are not
/// read). Real-time safe.
void EncodeTelemetry(const client::Telemetry& fields,
                     uint8_t (&datagram)[client::kTelemetryLayout2Size]);

/// A thread of its own that sends a telemetry datagram every interval of wall-clock time, on
/// absolute deadlines (an interval it missed is skipped, not made up), and one more when it
/// stops, numbering them from 0. Never the task's thread: what it sends it reads from a snapshot
/// that the task publishes.
class CTelemetrySender {
 public:
  /// The figures now; the sender sets their telemetrySequence.
  using ReadFigures = std::function<client::Telemetry()>;
  /// Sends one datagram; false when the socket refused it.
  using SendDatagram = std::function<bool(const uint8_t* data, uint32_t length)>;

  CTelemetrySender(uint32_t intervalMs, ReadFigures read, SendDatagram send);
  /// Stops the thread if it runs.
  ~CTelemetrySender();
  CTelemetrySender(const CTelemetrySender&) = delete;
  CTelemetrySender& operator=(const CTelemetrySender&) = delete;

  /// Starts the thread; the first datagram goes out one interval later. False if no thread could
  /// be started. Not real-time safe.
  bool Start();
  /// Sends the last datagram and ends the thread; returns once both are done. Idempotent. Not
  /// real-time safe.
  void Stop();

  /// Datagrams the socket took.
  uint64_t Sent() const { return sent.load(std::memory_order_relaxed); }
  /// Datagrams it refused.
  uint64_t Refused() const { return refused.load(std::memory_order_relaxed); }

 private:
  void Run();
  void SendOne();

  const uint32_t intervalMs;
  const ReadFigures read;
  const SendDatagram send;
  std::mutex mutex;
  std::condition_variable wake;
  bool stopRequested = false;
  std::thread thread;
  uint32_t nextSequence = 0;
  std::atomic<uint64_t> sent{0};
  std::atomic<uint64_t> refused{0};
};

}  // namespace velmorant::runtime
