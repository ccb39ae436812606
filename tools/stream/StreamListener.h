#pragma once

#include <atomic>
#include <cstdio>
#include <string>
#include <thread>

#include "net/UdpSocket.h"

namespace velmorant::tools {

/// Prints every datagram that reaches one UDP port, on a thread of its own so that the sender's
/// pacing never waits for the terminal: the local time it arrived and its sender, then a 1-byte
/// datagram as "status <n>", any other as "message <text>", control bytes written as \xNN.
class CStreamListener {
 public:
  explicit CStreamListener(FILE* out) : out(out) {}
  /// Stops the thread and closes the socket.
  ~CStreamListener();
  CStreamListener(const CStreamListener&) = delete;
  CStreamListener& operator=(const CStreamListener&) = delete;

  /// Binds `at` and starts printing. False with `error` when the port cannot be bound.
  bool Start(const net::Endpoint& at, std::string& error);
  /// Returns once the thread has ended. Idempotent.
  void Stop();

  /// Datagrams printed so far.
  uint64_t Printed() const { return printed.load(); }

  /// What a datagram says: "status 7", "message OP reached".
  static std::string Describe(const uint8_t* data, size_t length);
  /// The line a datagram from `from` at `realtimeNs` [ns since the epoch] prints as, without its
  /// newline: "14:03:27.018250 127.0.0.1:48898 status 7", the time of day local, to 1 µs.
  static std::string FormatLine(int64_t realtimeNs, const net::Endpoint& from, const uint8_t* data,
                                size_t length);

 private:
  void Run();

  FILE* out;
  net::CUdpSocket socket;
  std::thread thread;
  std::atomic<bool> stopping{false};
  std::atomic<uint64_t> printed{0};
};

}  // namespace velmorant::tools
