#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "runtime/services/ReplayUdpProt.h"

namespace velmorant::tools {

/// What a capture holds for one UDP port, and a count of everything else.
struct Capture {
  /// The link type of the file (a DLT_ value).
  int linkType = 0;
  /// Records read.
  uint64_t packets = 0;
  /// The port's IPv4 UDP datagrams, fragmented ones reassembled, in the order their last packet
  /// was captured and stamped with its time.
  std::vector<runtime::ReplayDatagram> datagrams;
  /// Packets cut short, or whose headers contradict each other or their fragments.
  uint64_t damaged = 0;
  /// Fragmented datagrams whose fragments did not all arrive.
  uint64_t incomplete = 0;
  /// Packets that are not IPv4 UDP, including every packet of a link type not decoded here.
  uint64_t otherKinds = 0;
  /// UDP datagrams for other ports.
  uint64_t otherPorts = 0;
  /// IPv4 UDP datagrams for each destination port, the port asked for among them.
  std::map<uint16_t, uint64_t> destinationPorts;
  /// libpcap's message when the file broke off in a record; what came before is kept.
  std::string readError;

  /// Packets or datagrams that were meant to be read and could not be.
  uint64_t Unusable() const { return damaged + incomplete; }
};

/// libpcap's name of a link type ("EN10MB"), or "DLT <n>".
std::string LinkTypeName(int linkType);

/// True for the link types whose frames are decoded: Ethernet (with up to two VLAN tags), Linux
/// cooked v1 and v2, BSD loopback in either byte order, and raw IPv4.
bool IsSupportedLinkType(int linkType);

/// Reads the pcap or pcapng file at `path` and keeps the UDP datagrams sent to `port`. False with
/// libpcap's message in `error` when the file cannot be opened.
bool ReadCapture(const std::string& path, uint16_t port, Capture& capture, std::string& error);

/// The one destination port of the IPv4 UDP datagrams in the capture at `path`. False with
/// `error` when the file cannot be read, holds no such datagram, or holds datagrams for several
/// ports, which it names with their counts: "... for ports 6002 (10 datagrams) and 48898 (1001
/// datagrams); give --port".
bool FindOnlyDestinationPort(const std::string& path, uint16_t& port, std::string& error);

}  // namespace velmorant::tools
