/*
 * Decodes a capture packet by packet into the datagrams for one port, with counters for what was
 * set aside. ReadCapture drives a Decoder, which fills the caller's Capture by reference and
 * passes each frame from the link layer to IPv4 and on to UDP. Fragments wait in a map until their
 * datagram is whole and then join the same UDP step. Finish has to follow the last packet, as it
 * turns what still waits into the incomplete count. FindOnlyDestinationPort runs the same full
 * read for its per-port counts.
 */
#include "tools/capture/CaptureReader.h"

#include <pcap/pcap.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <memory>
#include <tuple>

namespace velmorant::tools {

namespace {

constexpr uint16_t kEtherTypeIpv4 = 0x0800;
constexpr uint8_t kProtocolUdp = 17;
constexpr uint32_t kAfInet = 2;  // the same on every BSD and on Linux
// The total length field has 16 bits and covers a header of at least 20 bytes, which leaves 65515
// for the payload.
constexpr uint32_t kMaxIpv4Payload = 65535 - 20;
// Linux gives up on a datagram's fragments after ipfrag_time; so do we, by capture time, so that a
// reused identification cannot complete a stale datagram.
constexpr int64_t kReassemblyTimeoutNs = 30'000'000'000;

uint16_t Big16(const uint8_t* p) { return static_cast<uint16_t>(p[0] << 8 | p[1]); }

uint32_t Big32(const uint8_t* p) {
  return static_cast<uint32_t>(p[0]) << 24 | static_cast<uint32_t>(p[1]) << 16 |
         static_cast<uint32_t>(p[2]) << 8 | p[3];
}

bool IsVlanTag(uint16_t etherType) {
  return etherType == 0x8100 || etherType == 0x88A8 || etherType == 0x9100;
}

enum class Network { kIpv4, kOther, kCut };

// Where the IPv4 header of a frame starts, or why there is none.
Network LocateIpv4(int linkType, const uint8_t* frame, uint32_t length, uint32_t& offset) {
  switch (linkType) {
    case DLT_EN10MB: {
      if (length < 14) return Network::kCut;
      uint16_t type = Big16(frame + 12);
      offset = 14;
      // Each tag puts four bytes before the real type, so one tag moves the IPv4 header from
      // offset 14 to 18 and two move it to 22. A third tag is left as the type and ends as kOther.
      for (int tags = 0; tags < 2 && IsVlanTag(type); ++tags) {
        if (length < offset + 4) return Network::kCut;
        type = Big16(frame + offset + 2);
        offset += 4;
      }
      return type == kEtherTypeIpv4 ? Network::kIpv4 : Network::kOther;
    }
    case DLT_LINUX_SLL:
      if (length < 16) return Network::kCut;
      offset = 16;
      return Big16(frame + 14) == kEtherTypeIpv4 ? Network::kIpv4 : Network::kOther;
    case DLT_LINUX_SLL2:
      if (length < 20) return Network::kCut;
      offset = 20;
      return Big16(frame) == kEtherTypeIpv4 ? Network::kIpv4 : Network::kOther;
    case DLT_NULL: {
      // The writer's byte order, which the file does not tell; no family needs the upper half.
      if (length < 4) return Network::kCut;
      uint32_t family = Big32(frame);
      // A family of 2 written in little-endian order reads here as 0x02000000; its upper half is
      // not zero, so it is swapped back to 2.
      if ((family & 0xFFFF0000u) != 0) family = __builtin_bswap32(family);
      offset = 4;
      return family == kAfInet ? Network::kIpv4 : Network::kOther;
    }
    case DLT_LOOP:
      if (length < 4) return Network::kCut;
      offset = 4;
      return Big32(frame) == kAfInet ? Network::kIpv4 : Network::kOther;
    case DLT_RAW:
    case DLT_IPV4:
      if (length < 1) return Network::kCut;
      offset = 0;
      return frame[0] >> 4 == 4 ? Network::kIpv4 : Network::kOther;
    default:
      return Network::kOther;
  }
}

// The fragments of one datagram so far.
struct Reassembly {
  int64_t firstNs = 0;
  Ipv4Address source = 0;
  std::vector<uint8_t> payload;
  // Byte ranges held, sorted and merged.
  std::vector<std::pair<uint32_t, uint32_t>> held;
  // Known once the last fragment is in.
  uint32_t total = 0;
  bool lastSeen = false;

  // Copies one fragment into place and notes its range. Fragments may come in any order and more
  // than once; where they overlap, the bytes added last stay.
  void Add(uint32_t begin, const uint8_t* data, uint32_t size) {
    const uint32_t end = begin + size;
    if (payload.size() < end) payload.resize(end);
    std::memcpy(payload.data() + begin, data, size);
    held.emplace_back(begin, end);
    std::sort(held.begin(), held.end());
    std::vector<std::pair<uint32_t, uint32_t>> merged;
    for (const auto& range : held) {
      // Ranges that touch are joined as well as those that overlap: 0-1480 and 1480-2960 become
      // 0-2960. Without that, Complete could not recognise a whole datagram by its single range.
      if (!merged.empty() && range.first <= merged.back().second) {
        merged.back().second = std::max(merged.back().second, range.second);
      } else {
        merged.push_back(range);
      }
    }
    held.swap(merged);
  }

  bool Complete() const {
    // The total means nothing until the last fragment has been seen, hence the flag is tested
    // first. A gap shows up as a second range or as a first one that does not start at 0.
    return lastSeen && held.size() == 1 && held[0].first == 0 && held[0].second == total;
  }
};

// Source, destination, identification; the protocol is always UDP here.
using FragmentKey = std::tuple<uint32_t, uint32_t, uint16_t>;

// Serves one file, and the Capture given to it must outlive it. The counters mix units, so they
// need not add up to the packets: a datagram in three fragments adds three to `packets` but one to
// `datagrams`.
class Decoder {
 public:
  Decoder(int linkType, uint16_t port, Capture& capture)
      : linkType(linkType), port(port), capture(capture) {}

  void Packet(const pcap_pkthdr& header, const uint8_t* frame) {
    ++capture.packets;
    // With nanosecond precision asked for, libpcap puts nanoseconds into tv_usec.
    const int64_t timeNs =
        static_cast<int64_t>(header.ts.tv_sec) * 1'000'000'000 + header.ts.tv_usec;
    uint32_t offset = 0;
    switch (LocateIpv4(linkType, frame, header.caplen, offset)) {
      case Network::kCut:
        ++capture.damaged;
        return;
      case Network::kOther:
        ++capture.otherKinds;
        return;
      case Network::kIpv4:
        // LocateIpv4 reports kIpv4 only when the frame is at least `offset` bytes long, so this
        // subtraction cannot wrap.
        Ipv4(timeNs, frame + offset, header.caplen - offset);
        return;
    }
  }

  void Finish() {
    capture.incomplete += pending.size();
    pending.clear();
  }

 private:
  void Ipv4(int64_t timeNs, const uint8_t* ip, uint32_t captured) {
    if (captured < 20 || ip[0] >> 4 != 4) {
      ++capture.damaged;
      return;
    }
    // The low four bits count 32-bit words: 0x45 gives 5 * 4 = 20 bytes, the shortest valid
    // header.
    const uint32_t headerLength = (ip[0] & 0x0Fu) * 4;
    const uint32_t totalLength = Big16(ip + 2);
    // Lengths beyond the captured bytes are cut packets; Ethernet padding behind the total length
    // is not ours.
    if (headerLength < 20 || totalLength < headerLength || totalLength > captured) {
      ++capture.damaged;
      return;
    }
    if (ip[9] != kProtocolUdp) {
      ++capture.otherKinds;
      return;
    }
    const Ipv4Address source = MakeIpv4Address(ip[12], ip[13], ip[14], ip[15]);
    const uint16_t flags = Big16(ip + 6);
    const bool moreFragments = (flags & 0x2000) != 0;
    // The offset field counts units of 8 bytes, so 185 stands for byte 1480. Its largest value,
    // 8191, gives 65528, which Fragment refuses as beyond the largest payload.
    const uint32_t fragmentOffset = (flags & 0x1FFFu) * 8;
    const uint8_t* payload = ip + headerLength;
    const uint32_t payloadLength = totalLength - headerLength;
    if (!moreFragments && fragmentOffset == 0) {
      Udp(timeNs, source, payload, payloadLength);
      return;
    }
    Fragment(timeNs, FragmentKey{Big32(ip + 12), Big32(ip + 16), Big16(ip + 4)}, source,
             moreFragments, fragmentOffset, payload, payloadLength);
  }

  void Fragment(int64_t timeNs, const FragmentKey& key, Ipv4Address source, bool moreFragments,
                uint32_t begin, const uint8_t* data, uint32_t size) {
    const uint32_t end = begin + size;
    // Every fragment but the last carries a multiple of 8 bytes, or the next offset could not
    // follow it.
    if (end > kMaxIpv4Payload || (moreFragments && (size == 0 || size % 8 != 0))) {
      ++capture.damaged;
      return;
    }
    auto found = pending.find(key);
    // The age is measured from the first fragment captured, not the latest. The stale datagram is
    // counted once as incomplete, and the current fragment starts a new one under the same key.
    if (found != pending.end() && timeNs - found->second.firstNs > kReassemblyTimeoutNs) {
      ++capture.incomplete;
      pending.erase(found);
      found = pending.end();
    }
    if (found == pending.end()) {
      found = pending.emplace(key, Reassembly{}).first;
      found->second.firstNs = timeNs;
      found->second.source = source;
    }
    Reassembly& datagram = found->second;
    const uint32_t heldEnd = datagram.held.empty() ? 0 : datagram.held.back().second;
    // The last fragment fixes the total. With a total of 3000, a middle fragment ending at 4440 is
    // refused, and so is another last fragment ending anywhere but 3000. A last fragment that ends
    // before bytes already held is refused too.
    const bool contradicts = moreFragments
                                 ? datagram.lastSeen && end > datagram.total
                                 : (datagram.lastSeen && end != datagram.total) || heldEnd > end;
    // Only this fragment is dropped; those already held stay pending and can still complete the
    // datagram.
    if (contradicts) {
      ++capture.damaged;
      return;
    }
    if (!moreFragments) {
      datagram.lastSeen = true;
      datagram.total = end;
    }
    datagram.Add(begin, data, size);
    if (!datagram.Complete()) return;
    // `datagram` refers into the map, so its content is moved out before the entry is erased. The
    // datagram then gets the time of the packet that completed it.
    const Reassembly whole = std::move(datagram);
    pending.erase(found);
    Udp(timeNs, whole.source, whole.payload.data(), whole.total);
  }

  void Udp(int64_t timeNs, Ipv4Address source, const uint8_t* udp, uint32_t length) {
    if (length < 8) {
      ++capture.damaged;
      return;
    }
    const uint32_t udpLength = Big16(udp + 4);
    // The UDP length may be shorter than the IPv4 payload, in which case the bytes behind it are
    // left out. A length of exactly 8 is valid and gives an empty payload.
    if (udpLength < 8 || udpLength > length) {
      ++capture.damaged;
      return;
    }
    const uint16_t destination = Big16(udp + 2);
    // Counted before the port filter, because FindOnlyDestinationPort needs the ports that the
    // filter turns away.
    ++capture.destinationPorts[destination];
    if (destination != port) {
      ++capture.otherPorts;
      return;
    }
    runtime::ReplayDatagram datagram;
    datagram.timestampNs = timeNs;
    datagram.sourceAddress = source;
    datagram.sourcePort = Big16(udp);
    datagram.payload.assign(udp + 8, udp + udpLength);
    capture.datagrams.push_back(std::move(datagram));
  }

  const int linkType;
  const uint16_t port;
  Capture& capture;
  std::map<FragmentKey, Reassembly> pending;
};

}  // namespace

std::string LinkTypeName(int linkType) {
  const char* name = pcap_datalink_val_to_name(linkType);
  return name != nullptr ? name : "DLT " + std::to_string(linkType);
}

bool IsSupportedLinkType(int linkType) {
  switch (linkType) {
    case DLT_EN10MB:
    case DLT_LINUX_SLL:
    case DLT_LINUX_SLL2:
    case DLT_NULL:
    case DLT_LOOP:
    case DLT_RAW:
    case DLT_IPV4:
      return true;
    default:
      return false;
  }
}

bool ReadCapture(const std::string& path, uint16_t port, Capture& capture, std::string& error) {
  // Starts from zero, so a Capture that was used before does not carry old counts or datagrams
  // into this read.
  capture = Capture{};
  char message[PCAP_ERRBUF_SIZE] = {};
  const std::unique_ptr<pcap_t, void (*)(pcap_t*)> file(
      pcap_open_offline_with_tstamp_precision(path.c_str(), PCAP_TSTAMP_PRECISION_NANO, message),
      pcap_close);
  if (!file) {
    error = message;
    return false;
  }
  capture.linkType = pcap_datalink(file.get());
  Decoder decoder(capture.linkType, port, capture);
  for (;;) {
    pcap_pkthdr* header = nullptr;
    const u_char* frame = nullptr;
    const int result = pcap_next_ex(file.get(), &header, &frame);
    // libpcap returns this code at the regular end of a saved file. Any other result but 1 ends
    // the read as well, yet the function still returns true, so callers have to look at
    // `readError` to notice it.
    if (result == PCAP_ERROR_BREAK) break;
    if (result != 1) {
      // A capture that was cut off mid-record: the broken record is one more damaged packet.
      capture.readError = pcap_geterr(file.get());
      ++capture.damaged;
      break;
    }
    decoder.Packet(*header, frame);
  }
  decoder.Finish();
  return true;
}

bool FindOnlyDestinationPort(const std::string& path, uint16_t& port, std::string& error) {
  Capture capture;
  if (!ReadCapture(path, 0, capture, error)) {
    error = "cannot read " + path + ": " + error;
    return false;
  }
  const auto& ports = capture.destinationPorts;
  if (ports.size() == 1) {
    port = ports.begin()->first;
    return true;
  }
  if (ports.empty()) {
    error =
        "no IPv4 UDP datagram in " + path +
        (IsSupportedLinkType(capture.linkType)
             ? ""
             : std::string(": link type ") + LinkTypeName(capture.linkType) + " is not decoded");
    return false;
  }
  error = path + " holds UDP datagrams for ports ";
  size_t index = 0;
  for (const auto& [number, datagrams] : ports) {
    // Joins the ports in ascending order, as the map holds them: commas between them and "and"
    // before the last.
    if (index != 0) error += index + 1 == ports.size() ? " and " : ", ";
    error += std::to_string(number) + " (" + std::to_string(datagrams) +
             (datagrams == 1 ? " datagram)" : " datagrams)");
    ++index;
  }
  error += "; give --port";
  return false;
}

}  // namespace velmorant::tools
