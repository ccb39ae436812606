#include "tools/StreamListener.h"

#include <pthread.h>
#include <signal.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include "client/VelmorantClient.h"

namespace velmorant::tools {

namespace {

// How long the thread may take to notice Stop [ms].
constexpr int kPollMs = 50;

}  // namespace

CStreamListener::~CStreamListener() { Stop(); }

bool CStreamListener::Start(const net::Endpoint& at, std::string& error) {
  net::CUdpSocket::Options options;
  options.nonBlocking = true;
  const int failure = socket.Bind(at, options);
  if (failure != 0) {
    error = "--listen " + at.Format() + ": " + std::strerror(failure);
    return false;
  }
  // Ctrl-C belongs to the sending thread, whose sleep it has to cut short.
  sigset_t blocked;
  sigset_t previous;
  sigemptyset(&blocked);
  sigaddset(&blocked, SIGINT);
  sigaddset(&blocked, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &blocked, &previous);
  thread = std::thread([this] { Run(); });
  pthread_sigmask(SIG_SETMASK, &previous, nullptr);
  return true;
}

void CStreamListener::Stop() {
  stopping.store(true);
  if (thread.joinable()) thread.join();
  socket.Close();
}

std::string CStreamListener::Describe(const uint8_t* data, size_t length) {
  uint8_t status = 0;
  if (client::DecodeStatusDatagram(data, length, status)) return "status " + std::to_string(status);
  std::string line = "message ";
  for (const char c : client::DecodeMessageDatagram(data, length)) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte >= 0x20 && byte != 0x7F && byte != '\\') {
      line += c;
    } else {
      char escaped[5];
      std::snprintf(escaped, sizeof(escaped), "\\x%02X", byte);
      line += escaped;
    }
  }
  return line;
}

void CStreamListener::Run() {
  std::vector<uint8_t> buffer(65536);
  while (!stopping.load()) {
    if (!socket.WaitReadable(kPollMs)) continue;
    const ssize_t n = socket.ReceiveFrom(buffer.data(), buffer.size(), nullptr);
    if (n < 0) continue;
    const std::string line = Describe(buffer.data(), static_cast<size_t>(n));
    std::fprintf(out, "%s\n", line.c_str());
    std::fflush(out);
    printed.fetch_add(1);
  }
}

}  // namespace velmorant::tools
