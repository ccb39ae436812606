#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "host/HostServices.h"

namespace velmorant::tools {

/// Writes UDP datagrams into a pcap file as Ethernet/IPv4/UDP frames, for Wireshark and for
/// `velmorant replay`. Datagrams too large for one IPv4 packet are written in fragments.
class CCaptureWriter {
 public:
  CCaptureWriter() = default;
  ~CCaptureWriter();
  CCaptureWriter(const CCaptureWriter&) = delete;
  CCaptureWriter& operator=(const CCaptureWriter&) = delete;

  /// Creates the file; false with `error` when it cannot be created.
  bool Open(const std::string& path, std::string* error);
  /// Writes one datagram stamped `timeNs` [ns since the epoch].
  void Write(int64_t timeNs, Ipv4Address source, uint16_t sourcePort, Ipv4Address destination,
             uint16_t destinationPort, const std::vector<uint8_t>& payload);
  /// Flushes and closes the file.
  void Close();

 private:
  void WritePacket(int64_t timeNs, const std::vector<uint8_t>& frame);

  void* dead = nullptr;    // pcap_t*
  void* dumper = nullptr;  // pcap_dumper_t*
  uint16_t identification = 1;
};

}  // namespace velmorant::tools
