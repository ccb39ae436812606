#pragma once

#include <cstdint>
#include <string>

#include "host/HostServices.h"

namespace velmorant::runtime {

/// Counters of a UDP service, readable from any thread.
struct UdpStats {
  uint64_t received;            ///< datagrams delivered to a receiver
  uint64_t refused;             ///< datagrams dropped because their sender is not allowed
  uint64_t truncated;           ///< datagrams dropped because the kernel cut them to the buffer
  uint64_t receiveBufferDrops;  ///< datagrams the kernel dropped: the receive buffer was full
  uint64_t
      deferred;  ///< handovers a receiver put off to the next poll (its work for one poll was done)
  uint64_t sent;          ///< datagrams accepted by the socket
  uint64_t sendFailures;  ///< datagrams not sent: refused, bad arguments or no such local port
};

/// A UdpProt object the runtime owns and reads counters from: real sockets, or a capture played
/// back in simulated time.
class CUdpService : public IUdpProt {
 public:
  virtual ~CUdpService() = default;
  /// The counters now; any thread.
  virtual UdpStats ReadStats() const = 0;
  /// Why the last RegisterReceiver failed, for people; empty if none did.
  virtual std::string LastError() const = 0;
};

}  // namespace velmorant::runtime
