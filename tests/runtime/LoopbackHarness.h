#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <optional>
#include <random>
#include <sstream>
#include <string>
#include <vector>

namespace velmorant::testing {

/// A loopback UDP socket of the test: the host application's side, or the module's. IPv4, or
/// IPv6 for an address with a colon ("::1"). Plain sockets, not the runtime's, so that the tests
/// check the runtime against the system.
class TestSocket {
 public:
  /// Bound to `address` on a port the kernel picks; Receive gives up after `timeoutMs`.
  explicit TestSocket(const char* address = "127.0.0.1", int timeoutMs = 1000)
      : ipv6(std::string(address).find(':') != std::string::npos) {
    fd = socket(ipv6 ? AF_INET6 : AF_INET, SOCK_DGRAM, 0);
    sockaddr_storage local = {};
    socklen_t size = Fill(local, address, 0);
    bind(fd, reinterpret_cast<sockaddr*>(&local), size);
    size = sizeof(local);
    getsockname(fd, reinterpret_cast<sockaddr*>(&local), &size);
    port = ntohs(ipv6 ? reinterpret_cast<sockaddr_in6&>(local).sin6_port
                      : reinterpret_cast<sockaddr_in&>(local).sin_port);
    int bytes = 8 * 1024 * 1024;
    setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &bytes, sizeof(bytes));
    timeval timeout = {timeoutMs / 1000, (timeoutMs % 1000) * 1000};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof(timeout));
  }
  ~TestSocket() { close(fd); }
  TestSocket(const TestSocket&) = delete;
  TestSocket& operator=(const TestSocket&) = delete;

  /// Sends `bytes` to `toPort` on the loopback address of the socket's family, 127.0.0.1 or ::1;
  /// whether the socket took the whole datagram.
  bool SendTo(uint16_t toPort, const std::vector<uint8_t>& bytes) const {
    sockaddr_storage to = {};
    const socklen_t size = Fill(to, ipv6 ? "::1" : "127.0.0.1", toPort);
    return sendto(fd, bytes.data(), bytes.size(), 0, reinterpret_cast<sockaddr*>(&to), size) ==
           static_cast<ssize_t>(bytes.size());
  }

  /// One datagram and the port it came from; empty once none came within the timeout.
  std::vector<uint8_t> Receive(uint16_t* fromPort = nullptr) {
    std::vector<uint8_t> buffer(65536);
    sockaddr_storage from = {};
    socklen_t size = sizeof(from);
    const ssize_t n =
        recvfrom(fd, buffer.data(), buffer.size(), 0, reinterpret_cast<sockaddr*>(&from), &size);
    if (n < 0) return {};
    if (fromPort != nullptr) {
      *fromPort = ntohs(ipv6 ? reinterpret_cast<sockaddr_in6&>(from).sin6_port
                             : reinterpret_cast<sockaddr_in&>(from).sin_port);
    }
    buffer.resize(static_cast<size_t>(n));
    return buffer;
  }

  int fd;
  uint16_t port;

 private:
  socklen_t Fill(sockaddr_storage& out, const char* address, uint16_t toPort) const {
    if (ipv6) {
      auto& v6 = reinterpret_cast<sockaddr_in6&>(out);
      v6.sin6_family = AF_INET6;
      v6.sin6_port = htons(toPort);
      inet_pton(AF_INET6, address, &v6.sin6_addr);
      return sizeof(v6);
    }
    auto& v4 = reinterpret_cast<sockaddr_in&>(out);
    v4.sin_family = AF_INET;
    v4.sin_port = htons(toPort);
    inet_pton(AF_INET, address, &v4.sin_addr);
    return sizeof(v4);
  }

  bool ipv6;
};

/// A loopback port nothing listens on now.
inline uint16_t FreePort() {
  TestSocket probe;
  return probe.port;
}

/// A loopback port nothing listens on now, below the kernel's range of ports for sockets bound to
/// port 0: one that its owner closes and opens again many times cannot be taken meanwhile by
/// another test's socket. Drawn at random, so that tests running at once rarely try the same.
inline uint16_t PortBelowEphemeralRange() {
  int low = 32768;
  std::ifstream("/proc/sys/net/ipv4/ip_local_port_range") >> low;
  constexpr int kFirst = 10000;
  std::random_device device;
  for (int attempt = 0; attempt < 100 && low > kFirst; ++attempt) {
    const auto port = static_cast<uint16_t>(kFirst + static_cast<int>(device() % (low - kFirst)));
    sockaddr_in local = {};
    local.sin_family = AF_INET;
    local.sin_port = htons(port);
    local.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const int fd = socket(AF_INET, SOCK_DGRAM, 0);
    const bool free = bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof(local)) == 0;
    close(fd);
    if (free) return port;
  }
  return FreePort();
}

/// The kernel's count of the datagrams it dropped on the IPv4 socket bound to
/// 127.0.0.1:`port`, from /proc/net/udp; none where the system does not show it.
inline std::optional<uint64_t> KernelDrops(uint16_t port) {
  char local[32];
  std::snprintf(local, sizeof(local), "0100007F:%04X", port);
  std::ifstream table("/proc/net/udp");
  std::string line;
  std::getline(table, line);  // the column names
  while (std::getline(table, line)) {
    std::istringstream fields(line);
    std::vector<std::string> field;
    for (std::string f; fields >> f;) field.push_back(f);
    if (field.size() > 2 && field[1] == local) return std::stoull(field.back());
  }
  return std::nullopt;
}

/// The lines of a text file.
inline std::vector<std::string> ReadLines(const std::string& path) {
  std::ifstream file(path);
  std::vector<std::string> lines;
  for (std::string line; std::getline(file, line);) lines.push_back(line);
  return lines;
}

/// The fields of a CSV line.
inline std::vector<std::string> Split(const std::string& line) {
  std::vector<std::string> fields;
  std::stringstream stream(line);
  for (std::string field; std::getline(stream, field, ',');) fields.push_back(field);
  return fields;
}

/// A CSV file as text, its fields found by the header's column names.
struct CsvFile {
  std::vector<std::string> names;
  std::vector<std::vector<std::string>> rows;

  /// Where column `name` is; names.size() when there is none.
  size_t Column(const std::string& name) const {
    size_t i = 0;
    while (i < names.size() && names[i] != name) ++i;
    return i;
  }
  /// Row `row`'s field of column `name`; "" when the row is short or the column missing.
  std::string Field(size_t row, const std::string& name) const {
    const size_t column = Column(name);
    return row < rows.size() && column < rows[row].size() ? rows[row][column] : std::string();
  }
  /// The same, as a number; NaN when missing.
  double Number(size_t row, const std::string& name) const {
    const std::string field = Field(row, name);
    return field.empty() ? std::nan("") : std::stod(field);
  }
};

/// The file at `path`: its first line the header, each further line a row.
inline CsvFile ReadCsvFile(const std::string& path) {
  CsvFile file;
  const std::vector<std::string> lines = ReadLines(path);
  for (size_t i = 0; i < lines.size(); ++i) {
    if (i == 0) {
      file.names = Split(lines[i]);
    } else {
      file.rows.push_back(Split(lines[i]));
    }
  }
  return file;
}

}  // namespace velmorant::testing
