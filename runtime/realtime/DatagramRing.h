#pragma once

#include <atomic>
#include <cstdint>
#include <memory>

#include "net/Endpoint.h"

namespace velmorant::runtime {

/// What a receive learnt of one datagram besides its bytes.
struct DatagramInfo {
  net::Endpoint sender;
  /// Its bytes received [bytes].
  uint32_t length = 0;
  /// The kernel cut it to the room it was received into.
  bool truncated = false;
  /// `dropCount` holds the kernel's running count of drops on the socket (SO_RXQ_OVFL).
  bool hasDropCount = false;
  uint32_t dropCount = 0;
};

/// Datagrams handed from one receiving thread to one consuming thread without a lock or a system
/// call: a byte ring of entries, each a header and the datagram's bytes, written in place by the
/// receive call. A datagram is received straight into the ring where `Reserve` found room for the
/// largest one; its entry then takes only the bytes it has.
///
/// Threads: Reserve and Commit on the producer's thread, Front and Pop on the consumer's; Reset
/// while neither uses the ring.
class CDatagramRing {
 public:
  /// Room for `capacityBytes` (rounded up to the entry alignment) of entries; a Reserve larger
  /// than about half of it may never find room. Not real-time safe.
  explicit CDatagramRing(uint32_t capacityBytes);
  CDatagramRing(const CDatagramRing&) = delete;
  CDatagramRing& operator=(const CDatagramRing&) = delete;

  /// Empties the ring. Not real-time safe.
  void Reset();

  /// Contiguous room for a datagram of up to `maxBytes`, or null while the ring has none; the
  /// room stays the producer's until Commit. Real-time safe.
  uint8_t* Reserve(uint32_t maxBytes);
  /// Publishes the datagram received into the latest Reserve's room; `info.length` is clipped to
  /// the room. Real-time safe.
  void Commit(const DatagramInfo& info);

  /// The oldest datagram not yet popped, or false when there is none. Real-time safe.
  bool Front(DatagramInfo& info, const uint8_t*& data);
  /// Drops the datagram Front answered. Real-time safe.
  void Pop();

  /// Bytes the entries take now, wrap padding included; any thread.
  uint32_t UsedBytes() const;

 private:
  struct Header;
  static uint32_t EntryBytes(uint32_t length);

  const uint32_t capacity;
  std::unique_ptr<uint8_t[]> allocation;
  // The entries, aligned within `allocation`.
  uint8_t* storage;
  // Bytes written and read since Reset; their difference is never above the capacity.
  alignas(64) std::atomic<uint64_t> written{0};
  alignas(64) std::atomic<uint64_t> read{0};
  // The producer's: where its reserved room starts and how many bytes it asked for.
  alignas(64) uint64_t reservedAt = 0;
  uint32_t reservedBytes = 0;
};

}  // namespace velmorant::runtime
