/*
 * Builds Ethernet, IPv4 and UDP headers around a payload and hands the frames to libpcap's dumper.
 * Open must succeed before Write has any effect; until then, and after Close, Write returns
 * without doing anything. Write splits the UDP datagram into fragments, and WritePacket stamps
 * each of them with the same time.
 */
#include "tools/capture/CaptureWriter.h"

#include <pcap/pcap.h>

#include <algorithm>

namespace velmorant::tools {

namespace {

constexpr size_t kEthernetHeader = 14;
constexpr size_t kIpHeader = 20;
constexpr size_t kUdpHeader = 8;
// IPv4 payload per fragment on a 1500-byte link, a multiple of 8 as fragment offsets need.
constexpr size_t kFragmentPayload = 1480;

void Put16(std::vector<uint8_t>& out, size_t at, uint16_t value) {
  out[at] = static_cast<uint8_t>(value >> 8);
  out[at + 1] = static_cast<uint8_t>(value);
}

void PutAddress(std::vector<uint8_t>& out, size_t at, Ipv4Address address) {
  for (int i = 0; i < 4; ++i) out[at + i] = static_cast<uint8_t>(address >> (8 * i));
}

// Ones' complement sum of the header's 16-bit words, with carries folded back in: 0x2ABCD becomes
// 0xABCF, and its inverse 0x5430 is returned. The checksum field itself must still be zero when
// this runs.
uint16_t IpChecksum(const uint8_t* header) {
  uint32_t sum = 0;
  for (size_t i = 0; i < kIpHeader; i += 2) sum += (header[i] << 8) | header[i + 1];
  while (sum >> 16) sum = (sum & 0xFFFF) + (sum >> 16);
  return static_cast<uint16_t>(~sum);
}

}  // namespace

CCaptureWriter::~CCaptureWriter() { Close(); }

bool CCaptureWriter::Open(const std::string& path, std::string* error) {
  // The dead handle reads no packets; it only gives the dumper its link type and nanosecond
  // precision.
  pcap_t* handle =
      pcap_open_dead_with_tstamp_precision(DLT_EN10MB, 65535, PCAP_TSTAMP_PRECISION_NANO);
  pcap_dumper_t* file = handle != nullptr ? pcap_dump_open(handle, path.c_str()) : nullptr;
  if (file == nullptr) {
    if (error != nullptr) {
      *error = "cannot create " + path +
               (handle != nullptr ? ": " + std::string(pcap_geterr(handle)) : "");
    }
    // The handle owns the text from pcap_geterr, so it is closed only after the message has been
    // copied. The members are set on success alone.
    if (handle != nullptr) pcap_close(handle);
    return false;
  }
  dead = handle;
  dumper = file;
  return true;
}

void CCaptureWriter::Write(int64_t timeNs, Ipv4Address source, uint16_t sourcePort,
                           Ipv4Address destination, uint16_t destinationPort,
                           const std::vector<uint8_t>& payload) {
  if (dumper == nullptr) return;
  // The checksum bytes of the UDP header stay zero, which over IPv4 means that none was computed.
  std::vector<uint8_t> udp(kUdpHeader + payload.size());
  Put16(udp, 0, sourcePort);
  Put16(udp, 2, destinationPort);
  Put16(udp, 4, static_cast<uint16_t>(udp.size()));
  std::copy(payload.begin(), payload.end(), udp.begin() + kUdpHeader);

  const uint16_t id = identification++;
  // The UDP header counts towards the first fragment. A payload of 3000 bytes makes 3008, split
  // into 1480, 1480 and 48 with offset fields 0, 185 and 370; the first two carry the
  // more-fragments flag. All share one identification, by which a reader puts them together.
  for (size_t offset = 0; offset < udp.size(); offset += kFragmentPayload) {
    const size_t piece = std::min(kFragmentPayload, udp.size() - offset);
    const bool more = offset + piece < udp.size();
    std::vector<uint8_t> frame(kEthernetHeader + kIpHeader + piece, 0);
    // Locally administered MAC addresses; the type is IPv4.
    const uint8_t mac[6] = {0x02, 0x00, 0x00, 0x00, 0x00, 0x01};
    std::copy(mac, mac + 6, frame.begin());
    std::copy(mac, mac + 6, frame.begin() + 6);
    // Makes the source address differ from the destination, which ends in 01.
    frame[11] = 0x02;
    Put16(frame, 12, 0x0800);
    uint8_t* ip = frame.data() + kEthernetHeader;
    ip[0] = 0x45;
    Put16(frame, kEthernetHeader + 2, static_cast<uint16_t>(kIpHeader + piece));
    Put16(frame, kEthernetHeader + 4, id);
    Put16(frame, kEthernetHeader + 6, static_cast<uint16_t>((more ? 0x2000 : 0) | (offset / 8)));
    ip[8] = 64;
    ip[9] = 17;
    PutAddress(frame, kEthernetHeader + 12, source);
    PutAddress(frame, kEthernetHeader + 16, destination);
    // Comes after every other header field, since the sum covers them all.
    Put16(frame, kEthernetHeader + 10, IpChecksum(ip));
    std::copy(udp.begin() + offset, udp.begin() + offset + piece,
              frame.begin() + kEthernetHeader + kIpHeader);
    WritePacket(timeNs, frame);
  }
}

void CCaptureWriter::WritePacket(int64_t timeNs, const std::vector<uint8_t>& frame) {
  pcap_pkthdr header = {};
  header.ts.tv_sec = timeNs / 1000000000;
  // With nanosecond precision the microsecond field carries nanoseconds.
  header.ts.tv_usec = timeNs % 1000000000;
  header.caplen = static_cast<bpf_u_int32>(frame.size());
  header.len = header.caplen;
  pcap_dump(static_cast<u_char*>(dumper), &header, frame.data());
}

void CCaptureWriter::Close() {
  if (dumper != nullptr) pcap_dump_close(static_cast<pcap_dumper_t*>(dumper));
  if (dead != nullptr) pcap_close(static_cast<pcap_t*>(dead));
  // Cleared so that the destructor can call Close again after an explicit one without closing
  // anything twice.
  dumper = nullptr;
  dead = nullptr;
}

}  // namespace velmorant::tools
