/*
 * Builds UDP, IPv4 and IPv6 packets byte by byte, wraps them in link-layer frames and writes them
 * to temporary capture files with stamps near kStartNs. The first group of tests reads those files
 * back through the capture reader and compares datagrams and counters. The second group hands
 * datagrams to the replay UDP object, which a periodic task in simulated time drives through
 * PollingModule, so the cycle of each arrival is exact. The last group runs the velmorant binary
 * as a child process and checks its exit code, its text and its recordings. Packet builders nest
 * inside out: payload, UDP, IP, frame, record, file.
 */
#include <pcap/pcap.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "host/SharedTypes.h"
#include "runtime/realtime/PeriodicTask.h"
#include "runtime/services/ReplayUdpProt.h"
#include "tests/runtime/LoopbackHarness.h"
#include "tests/support/ByteWriter.h"
#include "tools/capture/CaptureReader.h"

namespace velmorant {
namespace {

using Bytes = std::vector<uint8_t>;
using Octets = std::array<uint8_t, 4>;

// In bytes this is 0xBF, 0x02, which the cut UDP header case spells out by hand, and the two-port
// message of the command test quotes it in decimal. A change of port has to reach both places.
constexpr uint16_t kPort = 48898;
constexpr Octets kHost = {10, 0, 0, 1};
constexpr Octets kModule = {10, 0, 0, 2};
// An epoch-sized start: its nanoseconds do not survive a trip through a double.
constexpr int64_t kStartNs = 1'700'000'000'123'456'789;

// Network byte order, high byte first: 0x1234 is appended as 0x12, 0x34.
void Big16(Bytes& b, uint16_t v) {
  b.push_back(static_cast<uint8_t>(v >> 8));
  b.push_back(static_cast<uint8_t>(v));
}

void Big32(Bytes& b, uint32_t v) {
  Big16(b, static_cast<uint16_t>(v >> 16));
  Big16(b, static_cast<uint16_t>(v));
}

// Low byte first, for pcapng blocks and the little-endian loopback family: 0x1A2B3C4D is appended
// as 4D 3C 2B 1A.
void Little32(Bytes& b, uint32_t v) {
  for (int i = 0; i < 4; ++i) b.push_back(static_cast<uint8_t>(v >> (8 * i)));
}

// `more` must be another vector than `b`, since insert does not accept a range taken from the
// vector it grows.
void Append(Bytes& b, const Bytes& more) { b.insert(b.end(), more.begin(), more.end()); }

// Bytes that differ by position, so a piece put at the wrong offset shows. The step of 7 alone
// would repeat after 256 bytes; the i / 251 term shifts the later ones. With seed 5, byte 0 is 5,
// byte 1 is 12 and byte 256 is 6, not 5 again.
Bytes Pattern(size_t size, uint8_t seed) {
  Bytes b(size);
  for (size_t i = 0; i < size; ++i) b[i] = static_cast<uint8_t>(seed + i * 7 + i / 251);
  return b;
}

Bytes Udp(uint16_t sourcePort, uint16_t destinationPort, const Bytes& payload) {
  Bytes b;
  Big16(b, sourcePort);
  Big16(b, destinationPort);
  // The length field counts the 8 header bytes too, so a 3-byte payload gives 11. It lands in
  // bytes 4 and 5 of the result, where the damaged-packet test overwrites the low byte.
  Big16(b, static_cast<uint16_t>(8 + payload.size()));
  // Over IPv4 a zero checksum means that the sender computed none, so there is nothing for a
  // reader to verify.
  Big16(b, 0);
  Append(b, payload);
  return b;
}

// The header values a test may want to bend. The defaults describe an unfragmented UDP packet
// (protocol 17) from kHost to kModule with a plain 20-byte header.
struct IpFields {
  Octets source = kHost;
  Octets destination = kModule;
  uint8_t protocol = 17;
  // Fragments belong together by this number and the source, so two fragmented datagrams from one
  // source need different values if they are to stay apart.
  uint16_t identification = 1;
  uint16_t flagsAndOffset = 0;  // MF is 0x2000, the offset counts 8-byte units
  // Written into the header as given, even when it is too small to be legal, so that a test can
  // claim a wrong header length.
  uint8_t headerWords = 5;
};

// An IPv4 packet with a zero checksum, which the reader does not look at.
Bytes Ipv4(const Bytes& payload, const IpFields& f = {}) {
  // At least the 20 fixed bytes are written whatever headerWords claims: with 4 the header says 16
  // bytes but still occupies 20.
  const size_t headerBytes = std::max<size_t>(f.headerWords, 5) * 4;
  Bytes b;
  // Version 4 sits in the high half of the byte and the header length in the low half, so
  // headerWords has to stay below 16.
  b.push_back(static_cast<uint8_t>(0x40 | f.headerWords));
  b.push_back(0);
  // The total length covers header and payload. It is what lets a reader drop the padding that
  // Frame adds to short Ethernet frames.
  Big16(b, static_cast<uint16_t>(headerBytes + payload.size()));
  Big16(b, f.identification);
  Big16(b, f.flagsAndOffset);
  b.push_back(64);
  b.push_back(f.protocol);
  Big16(b, 0);
  b.insert(b.end(), f.source.begin(), f.source.end());
  b.insert(b.end(), f.destination.begin(), f.destination.end());
  // Adds zeroed option bytes when headerWords is above 5; for 5 or less the vector already has
  // this size and nothing changes.
  b.resize(headerBytes, 0);
  Append(b, payload);
  return b;
}

// The flags and offset in `f` touch only the IP header, so a packet marked as a first fragment
// still carries a complete UDP header and payload.
Bytes UdpPacket(uint16_t sourcePort, uint16_t destinationPort, const Bytes& payload,
                const IpFields& f = {}) {
  return Ipv4(Udp(sourcePort, destinationPort, payload), f);
}

// The same kind of datagram over IPv6, used to show that the reader counts it as another kind and
// does not deliver it, though its port matches.
Bytes Ipv6UdpPacket(uint16_t destinationPort, const Bytes& payload) {
  const Bytes udp = Udp(5000, destinationPort, payload);
  Bytes b = {0x60, 0, 0, 0};
  // Unlike the IPv4 total length, this field leaves out the 40-byte IPv6 header.
  Big16(b, static_cast<uint16_t>(udp.size()));
  b.push_back(17);
  b.push_back(64);
  // Source and destination address, 16 bytes each, with filler content; they complete the 40-byte
  // header.
  b.resize(b.size() + 32, 1);
  Append(b, udp);
  return b;
}

// The IPv4 fragments of `udp`, `piece` bytes of it each (a multiple of 8), first to last.
std::vector<Bytes> Fragments(const Bytes& udp, size_t piece, IpFields f) {
  std::vector<Bytes> fragments;
  // `piece` must not be zero, or the loop would never advance. An empty `udp` yields no fragments.
  for (size_t at = 0; at < udp.size(); at += piece) {
    const size_t end = std::min(udp.size(), at + piece);
    // The last piece has no more-fragments flag. For 3008 bytes in pieces of 1480 the fields are
    // 0x2000, 0x2000 | 185 and 370, and the last piece holds 48 bytes. The identification in `f`
    // is left alone, so it is the same in each piece.
    f.flagsAndOffset = static_cast<uint16_t>((end < udp.size() ? 0x2000 : 0) | at / 8);
    fragments.push_back(Ipv4(Bytes(udp.begin() + at, udp.begin() + end), f));
  }
  return fragments;
}

// The framings the tests can write. They outnumber the link types of a capture file, because a
// VLAN tag and the byte order of the loopback family show only in the frame itself.
enum class Link { kEthernet, kEthernetVlan, kCooked, kCooked2, kNullLittle, kNullBig, kLoop, kRaw };

// Gives the libpcap link type to put in the file header. It has to match the Link passed to Frame,
// or the reader would look for the wrong header.
int LinkType(Link link) {
  switch (link) {
    case Link::kEthernet:
    case Link::kEthernetVlan:
      return DLT_EN10MB;
    case Link::kCooked:
      return DLT_LINUX_SLL;
    case Link::kCooked2:
      return DLT_LINUX_SLL2;
    case Link::kNullLittle:
    case Link::kNullBig:
      return DLT_NULL;
    case Link::kLoop:
      return DLT_LOOP;
    case Link::kRaw:
      return DLT_RAW;
  }
  return -1;
}

// `packet` (IPv4, or IPv6 with `ipv6`) in the frame of `link`.
Bytes Frame(Link link, const Bytes& packet, bool ipv6 = false) {
  const uint16_t etherType = ipv6 ? 0x86DD : 0x0800;
  // The BSD loopback framings announce the network protocol by an address family number, where the
  // other headers use an EtherType.
  const uint32_t family = ipv6 ? 30 : 2;
  Bytes b;
  switch (link) {
    case Link::kEthernet:
    case Link::kEthernetVlan:
      // Destination and source hardware address, 6 filler bytes each.
      b.assign(12, 0xAA);
      if (link == Link::kEthernetVlan) {
        // The tag stands between the addresses and the real EtherType, which moves back 4 bytes; a
        // reader has to step over it to find the IP packet.
        Big16(b, 0x8100);
        Big16(b, 0x0064);
      }
      Big16(b, etherType);
      Append(b, packet);
      // The shortest frame the wire carries: padding the IP header does not count.
      if (b.size() < 60) b.resize(60, 0);
      // The packet is already in, so this case returns instead of breaking; the Append after the
      // switch would add it a second time.
      return b;
    case Link::kCooked:
      Big16(b, 0);
      Big16(b, 1);
      Big16(b, 6);
      // Fills the 8-byte address field, of which the length just written claims 6. The EtherType
      // then ends the 16-byte header.
      b.resize(14, 0xBB);
      Big16(b, etherType);
      break;
    case Link::kCooked2:
      // Version 2 puts the EtherType first instead of last. Twelve bytes of fields and an 8-byte
      // address make up its 20-byte header.
      Big16(b, etherType);
      Big16(b, 0);
      Big32(b, 3);
      Big16(b, 1);
      b.push_back(0);
      b.push_back(6);
      b.resize(20, 0xBB);
      break;
    case Link::kNullLittle:
      // DLT_NULL keeps the family in the byte order of the capturing machine, so a reader must
      // recognise both orders.
      Little32(b, family);
      break;
    case Link::kNullBig:
    case Link::kLoop:
      // DLT_LOOP fixes the family in network order. For kNullBig the bytes are the same, and only
      // the link type of the file tells the two apart.
      Big32(b, family);
      break;
    case Link::kRaw:
      break;
  }
  Append(b, packet);
  return b;
}

// One record of a capture; `captured` below the frame's size cuts it as a short snap length
// would.
struct Record {
  // Nanoseconds since the epoch.
  int64_t timeNs;
  Bytes frame;
  // The default means the whole frame, because both writers take the smaller of this and the
  // frame's size.
  uint32_t captured = UINT32_MAX;
};

// A file that is gone when the test ends.
class TempFile {
 public:
  // mkstemp creates the file and writes the chosen name back over the X characters, which is why
  // `name` is a local array and not a pointer to a literal. The descriptor is closed at once;
  // users reopen the file by `path`.
  TempFile() {
    char name[] = "/tmp/velmorant-replay-XXXXXX";
    close(mkstemp(name));
    path = name;
  }
  ~TempFile() { std::remove(path.c_str()); }
  // A copy would remove the same file in its own destructor, while the first object still uses it.
  TempFile(const TempFile&) = delete;
  TempFile& operator=(const TempFile&) = delete;

  std::string path;
};

// Writes a classic pcap file through libpcap. ASSERT_ macros need a function that returns void,
// and a failed one leaves only this helper, not the calling test.
void WritePcap(const std::string& path, int linkType, const std::vector<Record>& records,
               bool nanoseconds = true) {
  // A dead handle has no live capture behind it; it only carries link type, snapshot length and
  // stamp precision into the file header.
  pcap_t* dead = pcap_open_dead_with_tstamp_precision(
      linkType, 65535, nanoseconds ? PCAP_TSTAMP_PRECISION_NANO : PCAP_TSTAMP_PRECISION_MICRO);
  pcap_dumper_t* dumper = pcap_dump_open(dead, path.c_str());
  ASSERT_NE(dumper, nullptr) << pcap_geterr(dead);
  for (const Record& r : records) {
    pcap_pkthdr header = {};
    const int64_t unit = nanoseconds ? 1 : 1000;
    // Without this check the division below would silently drop the last three digits and the test
    // would compare against a stamp the file never held.
    ASSERT_EQ(r.timeNs % unit, 0) << "a microsecond file cannot hold " << r.timeNs;
    header.ts.tv_sec = r.timeNs / 1'000'000'000;
    // In a nanosecond file this field carries nanoseconds despite its name: kStartNs splits into
    // 1'700'000'000 seconds and 123'456'789. In a microsecond file the same fraction would be
    // 123'456.
    header.ts.tv_usec = (r.timeNs % 1'000'000'000) / unit;
    header.len = static_cast<uint32_t>(r.frame.size());
    // A captured length below the original one is how the format records a cut frame; pcap_dump
    // then writes just that many bytes.
    header.caplen = std::min(header.len, r.captured);
    pcap_dump(reinterpret_cast<u_char*>(dumper), &header, r.frame.data());
  }
  // Closing flushes the buffered records, so it has to happen before anyone reads the file. The
  // dead handle goes after the dumper that was opened from it.
  pcap_dump_close(dumper);
  pcap_close(dead);
}

// A pcapng section of one interface with nanosecond stamps, block by block.
void WritePcapng(const std::string& path, int linkType, const std::vector<Record>& records) {
  Bytes file;
  // Appends one block: type, total length, body, total length again. The length is repeated so
  // that a file can also be walked backwards.
  const auto block = [&](uint32_t type, const Bytes& body) {
    Bytes padded = body;
    // Blocks end on a 4-byte boundary: a body of 61 bytes grows to 64, one of 64 stays as it is.
    padded.resize((padded.size() + 3) & ~size_t{3}, 0);
    // The 12 bytes are the type and the two copies of the length. For a 64-byte body the total is
    // 76.
    const auto total = static_cast<uint32_t>(12 + padded.size());
    Little32(file, type);
    Little32(file, total);
    Append(file, padded);
    Little32(file, total);
  };
  Bytes section;
  // The byte-order magic: read as 4D 3C 2B 1A it tells the reader that the section is
  // little-endian, so the other numbers have to go through Little32 too.
  Little32(section, 0x1A2B3C4D);
  Little32(section, 1);  // major 1, minor 0
  Little32(section, 0xFFFFFFFF);
  Little32(section, 0xFFFFFFFF);  // section length unknown
  block(0x0A0D0D0A, section);
  Bytes interface;
  Little32(interface, static_cast<uint32_t>(linkType));
  Little32(interface, 65535);
  // Option code and option length are 16 bits each, packed here into one word. The next word holds
  // the single value byte and three bytes of padding. Without this option a reader would take the
  // stamps as microseconds.
  Little32(interface, 9 | 1 << 16);  // if_tsresol, one byte: 10^-9
  Little32(interface, 9);
  Little32(interface, 0);  // end of options
  // The interface block must come before the packets, which refer to it by its index, 0.
  block(1, interface);
  for (const Record& r : records) {
    Bytes packet;
    Little32(packet, 0);
    // The stamp is one 64-bit count split into two words, high half first, although each word is
    // itself little-endian.
    Little32(packet, static_cast<uint32_t>(static_cast<uint64_t>(r.timeNs) >> 32));
    Little32(packet, static_cast<uint32_t>(r.timeNs));
    const auto length = static_cast<uint32_t>(r.frame.size());
    const uint32_t captured = std::min(length, r.captured);
    // Captured length first, then the original length. Only the captured bytes follow, and `block`
    // pads them.
    Little32(packet, captured);
    Little32(packet, length);
    packet.insert(packet.end(), r.frame.begin(), r.frame.begin() + captured);
    block(6, packet);
  }
  // The stream is a temporary that ends with the statement, so the file is flushed and closed when
  // the function returns.
  std::ofstream(path, std::ios::binary)
      .write(reinterpret_cast<const char*>(file.data()), static_cast<std::streamsize>(file.size()));
}

// Reports a failed read but still returns what was filled in, since a function with a return value
// cannot use ASSERT_. Tests for files that must not open call ReadCapture directly.
tools::Capture Read(const std::string& path, uint16_t port = kPort) {
  tools::Capture capture;
  std::string error;
  EXPECT_TRUE(tools::ReadCapture(path, port, capture, error)) << error;
  return capture;
}

// One datagram as a test wants it. Tests fill it by position, so the order of the fields matters.
struct Expected {
  int64_t timeNs;
  Octets source;
  uint16_t sourcePort;
  Bytes payload;
};

void ExpectDatagrams(const std::vector<runtime::ReplayDatagram>& got,
                     const std::vector<Expected>& want) {
  // Has to stop here on a mismatch, because the loop indexes `got` by the size of `want`.
  ASSERT_EQ(got.size(), want.size());
  for (size_t i = 0; i < want.size(); ++i) {
    SCOPED_TRACE("datagram " + std::to_string(i));
    const Octets& s = want[i].source;
    EXPECT_EQ(got[i].timestampNs, want[i].timeNs);
    EXPECT_EQ(got[i].sourceAddress, MakeIpv4Address(s[0], s[1], s[2], s[3]));
    EXPECT_EQ(got[i].sourcePort, want[i].sourcePort);
    EXPECT_EQ(got[i].payload, want[i].payload);
  }
}

// Turns the datagrams of `b` into expectations for `a`. The address is split lowest byte first and
// ExpectDatagrams joins it again with MakeIpv4Address, so this relies on the first octet being the
// lowest byte. Link type and read error are not compared.
void ExpectSameContents(const tools::Capture& a, const tools::Capture& b) {
  std::vector<Expected> want;
  for (const runtime::ReplayDatagram& d : b.datagrams) {
    want.push_back(
        {d.timestampNs,
         {static_cast<uint8_t>(d.sourceAddress), static_cast<uint8_t>(d.sourceAddress >> 8),
          static_cast<uint8_t>(d.sourceAddress >> 16), static_cast<uint8_t>(d.sourceAddress >> 24)},
         d.sourcePort,
         d.payload});
  }
  ExpectDatagrams(a.datagrams, want);
  EXPECT_EQ(a.packets, b.packets);
  EXPECT_EQ(a.damaged, b.damaged);
  EXPECT_EQ(a.incomplete, b.incomplete);
  EXPECT_EQ(a.otherKinds, b.otherKinds);
  EXPECT_EQ(a.otherPorts, b.otherPorts);
}

// The same five packets go through each framing: two IPv4 datagrams for kPort, one IPv6, one TCP
// and one for the next port. The counters have to account for the three that are not delivered.
// The 3-byte payload makes a padded Ethernet frame, so it also shows that padding is not taken for
// payload.
TEST(ReplayCaptureTest, EveryLinkTypeYieldsTheSameDatagramsForThePort) {
  const Bytes small = {'o', 'n', 'e'};
  const Bytes large = Pattern(300, 5);
  IpFields other;
  other.source = {192, 168, 7, 9};
  IpFields tcp;
  tcp.protocol = 6;
  const std::pair<const char*, Link> links[] = {
      {"Ethernet", Link::kEthernet},
      {"Ethernet with a VLAN tag", Link::kEthernetVlan},
      {"Linux cooked", Link::kCooked},
      {"Linux cooked v2", Link::kCooked2},
      {"BSD loopback, little-endian family", Link::kNullLittle},
      {"BSD loopback, big-endian family", Link::kNullBig},
      {"OpenBSD loopback", Link::kLoop},
      {"raw IP", Link::kRaw},
  };
  for (const auto& [name, link] : links) {
    SCOPED_TRACE(name);
    TempFile file;
    WritePcap(file.path, LinkType(link),
              {{kStartNs, Frame(link, UdpPacket(5000, kPort, small))},
               {kStartNs + 1000, Frame(link, Ipv6UdpPacket(kPort, small), true)},
               {kStartNs + 2000, Frame(link, Ipv4(Pattern(40, 1), tcp))},
               {kStartNs + 3000, Frame(link, UdpPacket(5000, kPort + 1, small))},
               {kStartNs + 2'500'001, Frame(link, UdpPacket(40000, kPort, large, other))}});
    const tools::Capture capture = Read(file.path);
    EXPECT_EQ(capture.linkType, LinkType(link));
    EXPECT_TRUE(tools::IsSupportedLinkType(capture.linkType));
    ExpectDatagrams(capture.datagrams, {{kStartNs, kHost, 5000, small},
                                        {kStartNs + 2'500'001, other.source, 40000, large}});
    EXPECT_EQ(capture.packets, 5u);
    EXPECT_EQ(capture.otherKinds, 2u) << "IPv6 and TCP";
    EXPECT_EQ(capture.otherPorts, 1u);
    EXPECT_EQ(capture.Unusable(), 0u);
    EXPECT_TRUE(capture.readError.empty());
  }
}

TEST(ReplayCaptureTest, MicrosecondFilesGiveNanosecondStamps) {
  TempFile file;
  // Taking off 789 makes the stamp a whole number of microseconds, as WritePcap demands. The
  // reader gets 123'456 as the fraction and has to scale it back to 123'456'000 ns.
  WritePcap(file.path, DLT_EN10MB,
            {{kStartNs - 789, Frame(Link::kEthernet, UdpPacket(1, kPort, {1}))}}, false);
  ExpectDatagrams(Read(file.path).datagrams, {{kStartNs - 789, kHost, 1, {1}}});
}

TEST(ReplayCaptureTest, FragmentsInAnyOrderAreReassembledPerSourceAndIdentification) {
  // Two datagrams whose fragments share an identification and interleave; only the source
  // tells them apart. A copy of one fragment comes twice.
  const Bytes first = Pattern(3000, 1);
  const Bytes second = Pattern(2000, 2);
  IpFields a;
  a.identification = 0x1234;
  IpFields b = a;
  b.source = {10, 0, 0, 9};
  const std::vector<Bytes> fa = Fragments(Udp(7001, kPort, first), 1480, a);
  const std::vector<Bytes> fb = Fragments(Udp(7002, kPort, second), 1480, b);
  // With its 8-byte header the first datagram is 3008 bytes, hence 3 pieces of at most 1480; the
  // second is 2008 bytes, hence 2.
  ASSERT_EQ(fa.size(), 3u);
  ASSERT_EQ(fb.size(), 2u);
  const Bytes single = {9, 9};
  TempFile file;
  // The tail of each datagram comes before its head. The repeated fa[0] must not pass for the
  // missing middle piece: the first datagram is complete only with fa[1] at +50, the second with
  // fb[0] at +60. The unfragmented one in between is delivered at once.
  WritePcap(file.path, DLT_EN10MB,
            {{kStartNs, Frame(Link::kEthernet, fa[2])},
             {kStartNs + 10, Frame(Link::kEthernet, fb[1])},
             {kStartNs + 20, Frame(Link::kEthernet, fa[0])},
             {kStartNs + 30, Frame(Link::kEthernet, UdpPacket(7003, kPort, single))},
             {kStartNs + 40, Frame(Link::kEthernet, fa[0])},
             {kStartNs + 50, Frame(Link::kEthernet, fa[1])},
             {kStartNs + 60, Frame(Link::kEthernet, fb[0])}});
  const tools::Capture capture = Read(file.path);
  // Each datagram is as old as the packet that completed it.
  ExpectDatagrams(capture.datagrams, {{kStartNs + 30, kHost, 7003, single},
                                      {kStartNs + 50, kHost, 7001, first},
                                      {kStartNs + 60, b.source, 7002, second}});
  EXPECT_EQ(capture.Unusable(), 0u);
}

// Puts one bad packet between two good ones for each case. The good ones have to come out
// unharmed, and the bad one has to raise exactly the counter named in the case.
TEST(ReplayCaptureTest, UnusablePacketsAreCountedAndTheRestIsRead) {
  IpFields badHeader;
  // Claims a 16-byte header, less than the 20 bytes an IPv4 header needs.
  badHeader.headerWords = 4;
  IpFields lonelyFirst;
  // More fragments announced at offset 0, but none follows.
  lonelyFirst.flagsAndOffset = 0x2000;
  IpFields lonelyLast;
  // Offset 100 counts 8-byte units, so this piece claims to start at byte 800; with no
  // more-fragments flag it is a last one.
  lonelyLast.flagsAndOffset = 100;
  IpFields oddPiece;
  oddPiece.identification = 7;
  // A piece that is not the last must be a multiple of 8 bytes long, since the next offset could
  // not be expressed otherwise. The case gives it 61.
  oddPiece.flagsAndOffset = 0x2000;
  Bytes udpTooLong = Udp(1, kPort, {1, 2, 3});
  // Byte 5 is the low byte of the UDP length, which is really 11 here. 40 reaches past the packet,
  // and the 4 set below is less than the UDP header itself.
  udpTooLong[5] = 40;
  Bytes udpTooShort = Udp(1, kPort, {1, 2, 3});
  udpTooShort[5] = 4;
  Bytes totalBelowHeader = UdpPacket(1, kPort, {1});
  // Byte 3 is the low byte of the IP total length, really 29; 12 is less than the 20-byte header.
  totalBelowHeader[3] = 12;
  struct Case {
    const char* name;
    Record bad;
    uint64_t damaged;
    uint64_t incomplete;
  };
  // The numbers after a frame are captured lengths: 10 ends inside the 14-byte Ethernet header, 14
  // + 12 inside the IP header, and 100 inside a frame of 242 bytes. The cut UDP header is 4 of 8
  // bytes in an otherwise valid IP packet, so only the total length reveals it, not the padded
  // frame.
  const Case cases[] = {
      {"frame shorter than its link header", {0, Frame(Link::kEthernet, {}), 10}, 1, 0},
      {"IP header cut", {0, Frame(Link::kEthernet, UdpPacket(1, kPort, {})), 14 + 12}, 1, 0},
      {"payload cut by the snap length",
       {0, Frame(Link::kEthernet, UdpPacket(1, kPort, Pattern(200, 0))), 100},
       1,
       0},
      {"header length below 20",
       {0, Frame(Link::kEthernet, UdpPacket(1, kPort, {1}, badHeader))},
       1,
       0},
      {"total length below the header", {0, Frame(Link::kEthernet, totalBelowHeader)}, 1, 0},
      {"UDP length beyond the packet", {0, Frame(Link::kEthernet, Ipv4(udpTooLong))}, 1, 0},
      {"UDP length below its header", {0, Frame(Link::kEthernet, Ipv4(udpTooShort))}, 1, 0},
      {"UDP header cut", {0, Frame(Link::kEthernet, Ipv4({0, 1, 0xBF, 0x02}))}, 1, 0},
      {"first fragment alone",
       {0, Frame(Link::kEthernet, UdpPacket(1, kPort, Pattern(64, 0), lonelyFirst))},
       0,
       1},
      {"last fragment alone", {0, Frame(Link::kEthernet, Ipv4(Pattern(64, 0), lonelyLast))}, 0, 1},
      {"fragment not a multiple of 8 bytes",
       {0, Frame(Link::kEthernet, Ipv4(Pattern(61, 0), oddPiece))},
       1,
       0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Record bad = c.bad;
    // The table leaves the time at 0; the real stamp puts the bad packet between its neighbours.
    bad.timeNs = kStartNs + 1000;
    TempFile file;
    WritePcap(file.path, DLT_EN10MB,
              {{kStartNs, Frame(Link::kEthernet, UdpPacket(1, kPort, {1}))},
               bad,
               {kStartNs + 2000, Frame(Link::kEthernet, UdpPacket(2, kPort, {2}))}});
    const tools::Capture capture = Read(file.path);
    ExpectDatagrams(capture.datagrams,
                    {{kStartNs, kHost, 1, {1}}, {kStartNs + 2000, kHost, 2, {2}}});
    EXPECT_EQ(capture.damaged, c.damaged);
    EXPECT_EQ(capture.incomplete, c.incomplete);
    EXPECT_EQ(capture.otherKinds + capture.otherPorts, 0u);
    // What cannot be read names no port.
    EXPECT_EQ(capture.destinationPorts, (std::map<uint16_t, uint64_t>{{kPort, 2}}));
  }
}

TEST(ReplayCaptureTest, StaleFragmentsDoNotCompleteALaterDatagram) {
  // The identification comes round again a minute later: the old first half is given up, and
  // the new datagram is whole only once its own halves are in.
  const Bytes old = Pattern(1600, 3);
  const Bytes fresh = Pattern(1600, 4);
  IpFields f;
  f.identification = 42;
  const std::vector<Bytes> oldPieces = Fragments(Udp(1, kPort, old), 1480, f);
  const std::vector<Bytes> freshPieces = Fragments(Udp(1, kPort, fresh), 1480, f);
  TempFile file;
  // If the old first half were kept, it would join the new second half a minute later and yield a
  // datagram mixed from both. Instead the old half counts as incomplete, and the new datagram gets
  // the stamp of its own first half, 100 ns after the second. These are bare IP packets, as
  // DLT_RAW needs no frame.
  WritePcap(file.path, DLT_RAW,
            {{kStartNs, oldPieces[0]},
             {kStartNs + 60'000'000'000, freshPieces[1]},
             {kStartNs + 60'000'000'100, freshPieces[0]}});
  const tools::Capture capture = Read(file.path);
  ExpectDatagrams(capture.datagrams, {{kStartNs + 60'000'000'100, kHost, 1, fresh}});
  EXPECT_EQ(capture.incomplete, 1u);
}

// Cuts 30 bytes off the file, which leaves 112 of the 142 frame bytes of the last record.
// ReadCapture still succeeds, as Read expects; the break shows in `damaged` and in readError.
TEST(ReplayCaptureTest, ACaptureThatBreaksOffKeepsWhatCameBefore) {
  TempFile file;
  WritePcap(file.path, DLT_EN10MB,
            {{kStartNs, Frame(Link::kEthernet, UdpPacket(1, kPort, {1}))},
             {kStartNs + 1000, Frame(Link::kEthernet, UdpPacket(2, kPort, Pattern(100, 0)))}});
  std::ifstream in(file.path, std::ios::binary);
  std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  in.close();
  // The whole file is in memory and `in` is closed before this opens it again with trunc, which
  // empties it.
  std::ofstream(file.path, std::ios::binary | std::ios::trunc)
      .write(bytes.data(), bytes.size() - 30);
  const tools::Capture capture = Read(file.path);
  ExpectDatagrams(capture.datagrams, {{kStartNs, kHost, 1, {1}}});
  EXPECT_EQ(capture.damaged, 1u);
  EXPECT_FALSE(capture.readError.empty());
}

TEST(ReplayCaptureTest, FilesLibpcapCannotOpenFailWithItsMessage) {
  TempFile text;
  std::ofstream(text.path) << "not a capture at all, only some text\n";
  const std::string paths[] = {"/nonexistent/capture.pcap", text.path};
  for (const std::string& path : paths) {
    SCOPED_TRACE(path);
    char expected[PCAP_ERRBUF_SIZE] = {};
    // The expected text is taken from libpcap itself, so the test does not depend on the wording
    // or the system's language.
    ASSERT_EQ(pcap_open_offline(path.c_str(), expected), nullptr);
    tools::Capture capture;
    std::string error;
    EXPECT_FALSE(tools::ReadCapture(path, kPort, capture, error));
    EXPECT_EQ(error, expected);
    EXPECT_FALSE(error.empty());
  }
}

// Writes the same records in both formats and compares what comes out. They cover a VLAN tag,
// fragments in reverse order, another port and a frame cut at 90 bytes.
TEST(ReplayCaptureTest, PcapngReadsTheSameAsPcap) {
  const std::vector<Bytes> pieces = Fragments(Udp(7001, kPort, Pattern(2000, 1)), 1480, {});
  const std::vector<Record> records = {
      {kStartNs, Frame(Link::kEthernetVlan, UdpPacket(5000, kPort, {1, 2, 3}))},
      {kStartNs + 1, Frame(Link::kEthernet, pieces[1])},
      {kStartNs + 2, Frame(Link::kEthernet, UdpPacket(5000, kPort + 1, {4}))},
      {kStartNs + 999'999, Frame(Link::kEthernet, pieces[0])},
      {kStartNs + 1'000'003, Frame(Link::kEthernet, UdpPacket(5000, kPort, Pattern(200, 0))), 90},
      {kStartNs + 5'000'000'007, Frame(Link::kEthernet, UdpPacket(5001, kPort, {5}))}};
  TempFile pcap;
  TempFile pcapng;
  WritePcap(pcap.path, DLT_EN10MB, records);
  WritePcapng(pcapng.path, DLT_EN10MB, records);
  const tools::Capture fromPcap = Read(pcap.path);
  const tools::Capture fromPcapng = Read(pcapng.path);
  EXPECT_EQ(fromPcapng.linkType, DLT_EN10MB);
  // Pins the result for one format first, so that two equally empty captures could not pass: {1,
  // 2, 3}, the reassembled 2000 bytes and {5}. The cut frame is the damaged one.
  EXPECT_EQ(fromPcap.datagrams.size(), 3u);
  EXPECT_EQ(fromPcap.damaged, 1u);
  ExpectSameContents(fromPcapng, fromPcap);
}

// A module's view of the replay: it polls in every cycle but the ones it is told to skip, as the
// module skips the poll of the cycle that picks a new stream's first frame, and takes `perPoll`
// datagrams a poll, putting the next off.
class PollingModule final : public ICyclicModule, public IUdpReceiver {
 public:
  // One handover as the module saw it. `cycle` is the count before RunCycle raises it, so the
  // first cycle is 0.
  struct Arrival {
    uint64_t cycle;
    Ipv4Address sender;
    uint16_t senderPort;
    uint16_t localPort;
    Bytes payload;
  };

  // Counts only. The tests keep the module on the stack, so a count of zero must not delete it;
  // they read `references` to see who still holds it.
  uint32_t AddRef() override { return static_cast<uint32_t>(++references); }
  // Offers no further interface, and clears `out` so that a caller finds no stale pointer.
  HRESULT QueryInterface(const InterfaceId&, void** out) override {
    *out = nullptr;
    return kQueryInterfaceFailed;
  }
  uint32_t Release() override { return static_cast<uint32_t>(--references); }

  // PollReceived calls OnDatagram before it returns. Therefore the count of the poll is reset
  // before it, and `cycle` is raised only after it, so that arrivals carry the cycle of their
  // poll. `udp` must be set before the first cycle that polls.
  HRESULT RunCycle(ICycleTask*) override {
    const bool skip = std::find(skipPolls.begin(), skipPolls.end(), cycle) != skipPolls.end();
    takenThisPoll = 0;
    if (!skip) udp->PollReceived();
    ++cycle;
    return S_OK;
  }
  // Takes datagrams until perPoll is reached and answers S_FALSE to the next, which leaves it with
  // the sender of the call. The payload is copied in both cases, so the lists do not depend on
  // `data` after the return.
  HRESULT OnDatagram(Ipv4Address sender, uint16_t senderPort, uint16_t localPort, uint32_t length,
                     const void* data) override {
    const auto* bytes = static_cast<const uint8_t*>(data);
    if (takenThisPoll == perPoll) {
      putOff.push_back({cycle, sender, senderPort, localPort, Bytes(bytes, bytes + length)});
      return S_FALSE;
    }
    ++takenThisPoll;
    arrivals.push_back({cycle, sender, senderPort, localPort, Bytes(bytes, bytes + length)});
    return S_OK;
  }

  // Borrowed, not counted: the test has to keep the object alive as long as cycles run.
  IUdpProt* udp = nullptr;
  std::vector<uint64_t> skipPolls;
  // The default is far above what the tests send, so nothing is put off unless a test lowers it.
  uint32_t perPoll = UINT32_MAX;
  uint32_t takenThisPoll = 0;
  // The handovers answered S_FALSE.
  std::vector<Arrival> putOff;
  uint64_t cycle = 0;
  int64_t references = 0;
  std::vector<Arrival> arrivals;
};

TEST(ReplayUdpProtTest, EachDatagramArrivesInTheFirstCycleThatStartsAtOrAfterItsOffset) {
  // 1 ms cycles; offsets from the first datagram [ns] and the cycle each must arrive in. One
  // stamped before its predecessor goes with it.
  struct Due {
    int64_t offsetNs;
    uint64_t cycle;
  };
  // The cycle is the offset divided by 1 ms and rounded up: 999'000 and 1'000'000 go to cycle 1,
  // 1'000'001 to cycle 2. The one at 500'000 would belong to cycle 1 on its own, but follows its
  // predecessor into cycle 2 so that capture order holds.
  const std::vector<Due> table = {{0, 0},         {999'000, 1},   {999'999, 1}, {1'000'000, 1},
                                  {1'000'001, 2}, {1'001'000, 2}, {500'000, 2}, {4'000'000, 4}};
  struct Case {
    const char* name;
    std::vector<uint64_t> skipPolls;
    std::vector<uint64_t> arrival;
  };
  const Case cases[] = {
      {"polling every cycle", {}, {0, 1, 1, 1, 2, 2, 2, 4}},
      {"a skipped poll passes its datagrams to the next", {1}, {0, 2, 2, 2, 2, 2, 2, 4}},
  };
  std::vector<Record> records;
  // Sender port 6000 + i and payload byte i identify each datagram, so a swap or a loss shows in
  // the checks below.
  for (size_t i = 0; i < table.size(); ++i) {
    records.push_back({kStartNs + table[i].offsetNs,
                       Frame(Link::kRaw, UdpPacket(static_cast<uint16_t>(6000 + i), kPort,
                                                   {static_cast<uint8_t>(i)}))});
  }
  TempFile file;
  WritePcap(file.path, DLT_RAW, records);
  const tools::Capture capture = Read(file.path);
  ASSERT_EQ(capture.datagrams.size(), table.size());

  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    runtime::TaskOptions options;
    options.cycleTimeNs = 1'000'000;
    options.simulatedTime = true;
    runtime::CPeriodicTask task(options);
    PollingModule module;
    // Declared after `module`, so it is destroyed first and can still release the receiver it
    // holds.
    runtime::CReplayUdpProt udp(kPort, capture.datagrams, task);
    module.udp = &udp;
    module.skipPolls = c.skipPolls;
    ASSERT_EQ(udp.RegisterReceiver(kPort, &module), S_OK);
    CallerInfo info = {};
    ASSERT_EQ(task.AttachCyclicModule(info, &module, 0, 0), S_OK);
    EXPECT_EQ(udp.LastDueCycle(options.cycleTimeNs), 4u);
    // Runs cycles 0 to 3, so the datagram due in cycle 4 must still be waiting. The single cycle
    // after that delivers it.
    task.RunSimulated(4);
    EXPECT_FALSE(udp.AllDelivered());
    task.RunSimulated(1);
    EXPECT_TRUE(udp.AllDelivered());
    // A few cycles with nothing left, to show that no datagram is delivered twice.
    task.RunSimulated(3);
    // Detaching comes before the end of the scope, where `module` is destroyed ahead of `task`.
    task.DetachCyclicModule(info);

    ASSERT_EQ(module.arrivals.size(), table.size());
    for (size_t i = 0; i < table.size(); ++i) {
      SCOPED_TRACE("datagram " + std::to_string(i));
      const PollingModule::Arrival& a = module.arrivals[i];
      EXPECT_EQ(a.cycle, c.arrival[i]);
      EXPECT_EQ(a.payload, Bytes{static_cast<uint8_t>(i)}) << "in capture order";
      EXPECT_EQ(a.sender, MakeIpv4Address(10, 0, 0, 1));
      EXPECT_EQ(a.senderPort, 6000 + i);
      EXPECT_EQ(a.localPort, kPort);
    }
    EXPECT_EQ(udp.ReadStats().received, table.size());
  }
}

// A datagram put off is due already: it goes first in the next poll, before those due by then.
TEST(ReplayUdpProtTest, APutOffDatagramComesFirstAtTheNextPollBeforeLaterOnes) {
  constexpr int64_t kCycleNs = 1'000'000;
  const std::vector<uint64_t> dueCycles = {0, 0, 0, 1, 1, 1, 1, 5};
  // With two a poll, cycle 0 takes 0 and 1 and puts off 2; cycle 1 takes 2 and 3 and puts off 4;
  // cycle 2 takes 4 and 5 and puts off 6; cycle 3 takes 6. Number 7 is due only in cycle 5. A poll
  // ends at its first refusal, so putOff lists at most one datagram for a cycle.
  const struct {
    const char* name;
    uint32_t perPoll;
    std::vector<uint64_t> skipPolls;
    std::vector<uint64_t> arrival;
    // The datagram put off in each poll that put one off, and the poll's cycle.
    std::vector<std::pair<size_t, uint64_t>> putOff;
  } cases[] = {
      {"two a poll", 2, {}, {0, 0, 1, 1, 2, 2, 3, 5}, {{2, 0}, {4, 1}, {6, 2}}},
      {"one a poll, the last due while the rest still wait",
       1,
       {},
       {0, 1, 2, 3, 4, 5, 6, 7},
       {{1, 0}, {2, 1}, {3, 2}, {4, 3}, {5, 4}, {6, 5}, {7, 6}}},
      {"a skipped poll hands nothing and puts nothing off",
       2,
       {2},
       {0, 0, 1, 1, 3, 3, 4, 5},
       {{2, 0}, {4, 1}, {6, 3}}},
      {"all a poll", 8, {}, {0, 0, 0, 1, 1, 1, 1, 5}, {}},
  };
  // Built directly, without a capture file, because only the due cycles matter here.
  std::vector<runtime::ReplayDatagram> datagrams(dueCycles.size());
  for (size_t i = 0; i < dueCycles.size(); ++i) {
    datagrams[i].timestampNs = kStartNs + static_cast<int64_t>(dueCycles[i]) * kCycleNs;
    datagrams[i].sourceAddress = MakeIpv4Address(10, 0, 0, 1);
    datagrams[i].sourcePort = static_cast<uint16_t>(6000 + i);
    datagrams[i].payload = {static_cast<uint8_t>(i)};
  }
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    runtime::TaskOptions options;
    options.cycleTimeNs = kCycleNs;
    options.simulatedTime = true;
    runtime::CPeriodicTask task(options);
    PollingModule module;
    runtime::CReplayUdpProt udp(kPort, datagrams, task);
    // The module puts datagrams off only to a host that says it keeps them.
    void* keeping = nullptr;
    ASSERT_EQ(udp.QueryInterface(kIidUdpProtKeepsPutOff, &keeping), S_OK);
    // Gives back the reference the successful query took. `udp` itself lives on the stack, and
    // `keeping` is not used beyond the check.
    udp.Release();
    module.udp = &udp;
    module.skipPolls = c.skipPolls;
    module.perPoll = c.perPoll;
    ASSERT_EQ(udp.RegisterReceiver(kPort, &module), S_OK);
    CallerInfo info = {};
    ASSERT_EQ(task.AttachCyclicModule(info, &module, 0, 0), S_OK);
    task.RunSimulated(1);
    // Three datagrams are due in cycle 0, so the first poll delivers 1, 2 or 3 of them depending
    // on perPoll. A refused one must not count as delivered.
    EXPECT_EQ(udp.Delivered(), std::min<uint64_t>(c.perPoll, 3)) << "only what was taken";
    // Ten cycles in all, 0 to 9; the slowest case, one a poll, needs cycle 7.
    task.RunSimulated(9);
    task.DetachCyclicModule(info);

    EXPECT_TRUE(udp.AllDelivered());
    ASSERT_EQ(module.arrivals.size(), datagrams.size());
    for (size_t i = 0; i < datagrams.size(); ++i) {
      SCOPED_TRACE("datagram " + std::to_string(i));
      EXPECT_EQ(module.arrivals[i].cycle, c.arrival[i]);
      EXPECT_EQ(module.arrivals[i].payload, Bytes{static_cast<uint8_t>(i)})
          << "each once, in order";
      EXPECT_EQ(module.arrivals[i].senderPort, 6000 + i);
    }
    ASSERT_EQ(module.putOff.size(), c.putOff.size());
    for (size_t i = 0; i < c.putOff.size(); ++i) {
      EXPECT_EQ(module.putOff[i].payload, Bytes{static_cast<uint8_t>(c.putOff[i].first)});
      EXPECT_EQ(module.putOff[i].cycle, c.putOff[i].second);
    }
    const runtime::UdpStats stats = udp.ReadStats();
    EXPECT_EQ(stats.received, datagrams.size());
    // A refusal counts as deferred each time, while `received` counts a datagram once, when it is
    // taken.
    EXPECT_EQ(stats.deferred, c.putOff.size());
  }
}

// Calls the object directly, without running the task. Both datagrams carry the same stamp, so
// both are due from the start and only the missing receiver holds them back.
TEST(ReplayUdpProtTest, RegistrationsHoldTheirReceiversAndOnlyTheReplayedPortReceives) {
  runtime::TaskOptions options;
  options.simulatedTime = true;
  runtime::CPeriodicTask task(options);
  std::vector<runtime::ReplayDatagram> datagrams(2);
  datagrams[0].payload = {1};
  datagrams[1].payload = {2};
  PollingModule onReplayedPort;
  PollingModule elsewhere;
  // On the heap so that the test can destroy it while both receivers still exist and then look at
  // their reference counts.
  auto udp = std::make_unique<runtime::CReplayUdpProt>(kPort, datagrams, task);

  // A null receiver, port 0 and a port already taken are each refused with a code of their own,
  // and a refused registration must not leave a reference behind.
  EXPECT_EQ(udp->RegisterReceiver(kPort, nullptr), E_POINTER);
  EXPECT_EQ(udp->RegisterReceiver(0, &elsewhere), kInvalidParameter);
  EXPECT_NE(udp->LastError().find("port 0"), std::string::npos) << udp->LastError();
  ASSERT_EQ(udp->RegisterReceiver(kPort + 1, &elsewhere), S_OK);
  EXPECT_EQ(udp->RegisterReceiver(kPort + 1, &onReplayedPort), kInvalidState);
  EXPECT_EQ(elsewhere.references, 1);
  EXPECT_EQ(onReplayedPort.references, 0);

  // Polling with a receiver on the wrong port neither delivers nor drops anything; the datagrams
  // are still there when kPort is registered below.
  EXPECT_EQ(udp->PollReceived(), S_OK);
  EXPECT_TRUE(elsewhere.arrivals.empty());
  EXPECT_EQ(udp->Delivered(), 0u) << "they wait for the replayed port";

  const uint8_t status = 3;
  // Sending needs the port in the third argument to be registered. One success and two failures,
  // the unregistered port and the null data, give the `sent` and `sendFailures` counts checked
  // below.
  EXPECT_EQ(udp->SendDatagram(1, 2, kPort + 1, 1, &status, 1, 0), S_OK);
  EXPECT_EQ(udp->SendDatagram(1, 2, kPort, 1, &status, 1, 0), E_FAIL) << "not registered";
  EXPECT_EQ(udp->SendDatagram(1, 2, kPort + 1, 1, nullptr, 1, 0), E_POINTER);

  ASSERT_EQ(udp->RegisterReceiver(kPort, &onReplayedPort), S_OK);
  EXPECT_EQ(udp->PollReceived(), S_OK);
  ASSERT_EQ(onReplayedPort.arrivals.size(), 2u);
  EXPECT_TRUE(udp->AllDelivered());
  const runtime::UdpStats stats = udp->ReadStats();
  EXPECT_EQ(stats.received, 2u);
  EXPECT_EQ(stats.sent, 1u);
  EXPECT_EQ(stats.sendFailures, 2u);

  // Unregistering drops the reference at once, and a second attempt finds nothing to remove.
  EXPECT_EQ(udp->UnregisterReceiver(kPort + 1), S_OK);
  EXPECT_EQ(elsewhere.references, 0);
  EXPECT_EQ(udp->UnregisterReceiver(kPort + 1), kInvalidState);
  EXPECT_EQ(onReplayedPort.references, 1);
  udp.reset();
  EXPECT_EQ(onReplayedPort.references, 0) << "released with the object";
}

// The command, as a user runs it.
class ReplayCommandTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* tool = std::getenv("VELMORANT_TOOL");
    // Without the variable the tests are skipped, not failed, so the suite can run where the
    // binary has not been built.
    if (tool == nullptr) GTEST_SKIP() << "VELMORANT_TOOL names the velmorant binary";
    command = tool;
  }

  // Starts `arguments`, with stderr into the pipe.
  FILE* Launch(const std::string& arguments) {
    // The line goes through a shell unquoted, so arguments must not hold spaces or shell
    // characters within a path; the names TempFile makes have none.
    return popen((command + " " + arguments + " 2>&1").c_str(), "r");
  }

  // The exit code of what Launch started, with its stderr in `output`.
  static int Finish(FILE* pipe, std::string* output = nullptr) {
    // Reads to the end before pclose. Waiting first could hang, because a child that fills the
    // pipe blocks until someone reads.
    std::string text;
    char buffer[4096];
    while (size_t n = fread(buffer, 1, sizeof(buffer), pipe)) text.append(buffer, n);
    const int status = pclose(pipe);
    if (output != nullptr) *output = text;
    // A child killed by a signal has no exit code and gives -1, which matches none of the codes
    // the tests expect.
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }

  // Runs one command to its end. Tests that want two at the same time call Launch twice before the
  // first Finish.
  int Execute(const std::string& arguments, std::string* output = nullptr) {
    return Finish(Launch(arguments), output);
  }

  std::string command;
};

// A file that cannot be opened reads as empty, so a comparison of two files should also check that
// one of them has content.
std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// The limits message: a tag, 64 zero bytes, then nine doubles for each axis, the same for each.
// The writer appends in call order, so the order of the chain is the layout of the message.
Bytes Limits() {
  testing::ByteWriter w;
  w.Tag("!CP_PAR#").Fill(64, 0);
  for (int axis = 0; axis < kAxisCount; ++axis) {
    w.F64(0).F64(0).F64(1).F64(0).F64(0).F64(1).F64(-1e9).F64(1e9).F64(0);
  }
  return w.bytes;
}

// One frame whose targets are its sequence number.
Bytes SingleFrame(int32_t sequence) {
  testing::ByteWriter w;
  w.Tag("!CP_DAT#").I32(sequence).U16(0).U8(0).U8(1).U8(kAxisCount).U8(0).U32(0);
  // Each axis gets the sequence number as its target, so a recorded position tells which message
  // was applied: after message 20, p0 has to be 20.
  for (int k = 0; k < kAxisCount; ++k) w.F64(sequence);
  return w.bytes;
}

// What a host application sends: the limits at t0 in fragments (they exceed one Ethernet
// frame), then a single-frame data message every millisecond from t0 + 1 ms, with a cut packet
// and a lone fragment among them.
std::vector<Record> HostSession(int messages) {
  std::vector<Record> records;
  IpFields f;
  f.identification = 77;
  const std::vector<Bytes> limits = Fragments(Udp(6001, kPort, Limits()), 1480, f);
  // Fragments go out last to first with rising stamps: for three they are kStartNs - 2, - 1 and 0.
  // A reassembled datagram takes the stamp of the packet that completes it, so the limits count as
  // sent exactly at kStartNs, which is the replay's time zero.
  for (size_t i = limits.size(); i-- > 0;) {
    records.push_back({kStartNs - static_cast<int64_t>(i), Frame(Link::kEthernet, limits[i])});
  }
  IpFields lonely;
  lonely.identification = 78;
  lonely.flagsAndOffset = 0x2000;
  for (int32_t s = 1; s <= messages; ++s) {
    records.push_back(
        {kStartNs + s * 1'000'000, Frame(Link::kEthernet, UdpPacket(6001, kPort, SingleFrame(s)))});
    // Cut to 60 bytes, so sequence 99 must never reach the module.
    if (s == 3) {
      records.push_back({kStartNs + s * 1'000'000 + 10,
                         Frame(Link::kEthernet, UdpPacket(6001, kPort, SingleFrame(99))), 60});
    }
    // Uses identification 78, not the 77 of the limits, so it stays a fragment with no partner. It
    // and the cut packet are the two unusable packets the command reports.
    if (s == 5) {
      records.push_back({kStartNs + s * 1'000'000 + 10,
                         Frame(Link::kEthernet, UdpPacket(6001, kPort, Pattern(64, 0), lonely))});
    }
  }
  return records;
}

// The session holds 21 usable datagrams: the limits and 20 messages. With 1 ms between messages,
// message s falls due in cycle s.
TEST_F(ReplayCommandTest, ReplaysEveryDatagramOnTimeThenTheTail) {
  TempFile capture;
  WritePcap(capture.path, DLT_EN10MB, HostSession(20));
  TempFile recording;
  std::string output;
  ASSERT_EQ(Execute("replay " + capture.path + " --port " + std::to_string(kPort) +
                        " --bypass --record-axes 0 --tail-cycles 50 --record " + recording.path,
                    &output),
            0)
      << output;
  EXPECT_NE(output.find("replayed 21 of 21 datagrams, 2 unusable packets"), std::string::npos)
      << output;

  // The last message is due in cycle 20, and 50 cycles follow the one that delivered it.
  const testing::CsvFile table = testing::ReadCsvFile(recording.path);
  // Cycles 0 to 20 deliver the datagrams and 50 more make the tail, so the last row is 70.
  ASSERT_EQ(table.rows.size(), 21u + 50u);
  EXPECT_NE(output.find("cycles 71 "), std::string::npos) << output;
  // Message 1, due in cycle 1, is picked in cycle 2 and applied in cycle 3.
  EXPECT_EQ(table.Field(2, "currentSequence"), "0");
  EXPECT_EQ(table.Field(3, "currentSequence"), "1");
  EXPECT_EQ(table.Field(70, "currentSequence"), "20");
  EXPECT_EQ(table.Number(70, "p0"), 20.0);
  // Every datagram handed over in the cycle of its poll, none in the tail.
  double handed = 0;
  for (size_t cycle = 0; cycle < table.rows.size(); ++cycle) {
    handed += table.Number(cycle, "datagramsReceived");
    if (cycle > 21) {
      EXPECT_EQ(table.Number(cycle, "datagramsReceived"), 0) << "cycle " << cycle;
    }
    // In simulated time a cycle wakes exactly when it is meant to, so the two columns must be
    // equal to the last digit.
    EXPECT_EQ(table.Number(cycle, "wakeTime"), table.Number(cycle, "time")) << "cycle " << cycle;
  }
  EXPECT_EQ(handed, 21);
}

TEST_F(ReplayCommandTest, TheSameCaptureRecordsTheSameBytesEveryTime) {
  // Long enough, with every axis, that cycles run faster than the rows can be written.
  TempFile capture;
  WritePcap(capture.path, DLT_EN10MB, HostSession(20));
  TempFile first;
  TempFile second;
  // 100000 tail cycles after the 21 that deliver give the 100021 rows looked for below.
  const std::string arguments = "replay " + capture.path + " --port " + std::to_string(kPort) +
                                " --tail-cycles 100000 --record ";
  // Side by side, for time; each has a task and a recorder of its own.
  FILE* one = Launch(arguments + first.path);
  FILE* other = Launch(arguments + second.path);
  std::string output;
  std::string otherOutput;
  EXPECT_EQ(Finish(one, &output), 0) << output;
  EXPECT_EQ(Finish(other, &otherOutput), 0) << otherOutput;
  EXPECT_NE(output.find("100021 rows written, 0 lost"), std::string::npos) << output;
  const std::string bytes = ReadFile(first.path);
  EXPECT_FALSE(bytes.empty());
  // Compared with == inside EXPECT_TRUE, because EXPECT_EQ would print both recordings in full on
  // a mismatch.
  EXPECT_TRUE(bytes == ReadFile(second.path)) << "the recordings differ";
}

TEST_F(ReplayCommandTest, BadInputEndsWithExitCodeTwoAndSaysWhy) {
  TempFile good;
  WritePcap(good.path, DLT_EN10MB, {{kStartNs, Frame(Link::kEthernet, UdpPacket(1, kPort, {1}))}});
  // Without --port the command cannot choose between two destination ports. It has to list them in
  // ascending order with their counts, "datagram" for one and "datagrams" for two.
  TempFile twoPorts;
  WritePcap(twoPorts.path, DLT_EN10MB,
            {{kStartNs, Frame(Link::kEthernet, UdpPacket(1, kPort, {1}))},
             {kStartNs + 1, Frame(Link::kEthernet, UdpPacket(kPort, 6002, {7}))},
             {kStartNs + 2, Frame(Link::kEthernet, UdpPacket(1, kPort, {2}))}});
  TempFile wireless;
  // A link type that libpcap opens but the reader does not decode. The message has to name the
  // type whether or not a port is given.
  WritePcap(wireless.path, DLT_IEEE802_11, {{kStartNs, Pattern(60, 0)}});
  TempFile text;
  std::ofstream(text.path) << "no capture\n";
  const std::string port = " --port " + std::to_string(kPort);
  struct Case {
    std::string arguments;
    std::string says;
  };
  // Each case fails for one reason only: an unreadable file, an ambiguous or absent port, an
  // undecoded link type, an unknown option or an option value out of range. The text looked for
  // has to point to that reason.
  const Case cases[] = {
      {"replay /nonexistent/capture.pcap" + port, "No such file"},
      {"replay " + text.path + port, "cannot read " + text.path},
      {"replay " + twoPorts.path,
       twoPorts.path +
           " holds UDP datagrams for ports 6002 (1 datagram) and 48898 (2 datagrams); give "
           "--port"},
      {"replay " + wireless.path,
       "no IPv4 UDP datagram in " + wireless.path + ": link type IEEE802_11 is not decoded"},
      {"replay " + good.path + port + " --bogus", "--bogus"},
      {"replay " + good.path + " --port " + std::to_string(kPort + 1), "no UDP datagram for port"},
      {"replay " + wireless.path + port, "IEEE802_11 is not decoded"},
      {"replay " + good.path + port + " --cycle-us 5", "--cycle-us"},
      {"replay " + good.path + port + " --record-axes 50", "--record-axes"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.arguments);
    std::string output;
    // Exit code 2 is demanded exactly, so a crash, which Finish turns into -1, does not pass for a
    // proper refusal.
    EXPECT_EQ(Execute(c.arguments, &output), 2) << output;
    EXPECT_NE(output.find(c.says), std::string::npos) << output;
  }
}

}  // namespace
}  // namespace velmorant
