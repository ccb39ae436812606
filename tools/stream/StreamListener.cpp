/*
 * Prints each datagram that reaches a bound port as one line of text, from a thread of its own.
 * Start binds the socket before the thread exists, so a port in use is reported to the caller; the
 * thread then polls until Stop raises a flag.
 */
#include "tools/stream/StreamListener.h"

#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <ctime>
#include <vector>

#include "client/VelmorantClient.h"
#include "net/Clock.h"

namespace velmorant::tools {

namespace {

// How long the thread may take to notice Stop [ms].
constexpr int kPollMs = 50;

}  // namespace

CStreamListener::~CStreamListener() { Stop(); }

bool CStreamListener::Start(const net::Endpoint& at, std::string& error) {
  net::CUdpSocket::Options options;
  // Keeps a receive that finds nothing after all from blocking the thread past Stop.
  options.nonBlocking = true;
  const int failure = socket.Bind(at, options);
  if (failure != 0) {
    error = "--listen " + at.Format() + ": " +
            (failure == EADDRINUSE ? "the port is already in use" : std::strerror(failure));
    return false;
  }
  // Ctrl-C belongs to the sending thread, whose sleep it has to cut short.
  sigset_t blocked;
  sigset_t previous;
  sigemptyset(&blocked);
  sigaddset(&blocked, SIGINT);
  sigaddset(&blocked, SIGTERM);
  // A new thread inherits its creator's signal mask, so the signals are blocked just while it is
  // created and the caller's mask is then restored.
  pthread_sigmask(SIG_BLOCK, &blocked, &previous);
  thread = std::thread([this] { Run(); });
  pthread_sigmask(SIG_SETMASK, &previous, nullptr);
  return true;
}

void CStreamListener::Stop() {
  // The join comes before the close, so Run never uses a closed socket. A second call, as from the
  // destructor, finds nothing to join.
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
    // Control bytes and the backslash are escaped, a newline as \x0A, so a datagram stays on one
    // line; bytes from 0x80 up pass unchanged.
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

std::string CStreamListener::FormatLine(int64_t realtimeNs, const net::Endpoint& from,
                                        const uint8_t* data, size_t length) {
  const time_t seconds = static_cast<time_t>(realtimeNs / 1000000000);
  tm local = {};
  localtime_r(&seconds, &local);
  char stamp[32];
  std::snprintf(stamp, sizeof(stamp), "%02d:%02d:%02d.%06d", local.tm_hour, local.tm_min,
                local.tm_sec, static_cast<int>(realtimeNs % 1000000000 / 1000));
  return std::string(stamp) + " " + from.Format() + " " + Describe(data, length);
}

void CStreamListener::Run() {
  // Larger than any UDP payload, so no datagram is cut short.
  std::vector<uint8_t> buffer(65536);
  // On a terminal the stream's progress line may stand where the next line goes.
  const char* clear = isatty(fileno(out)) == 1 ? "\r\033[K" : "";
  while (!stopping.load()) {
    if (!socket.WaitReadable(kPollMs)) continue;
    net::Endpoint from;
    const ssize_t n = socket.ReceiveFrom(buffer.data(), buffer.size(), &from);
    if (n < 0) continue;
    const std::string line =
        FormatLine(net::RealtimeNs(), from, buffer.data(), static_cast<size_t>(n));
    std::fprintf(out, "%s%s\n", clear, line.c_str());
    std::fflush(out);
    printed.fetch_add(1);
  }
}

}  // namespace velmorant::tools
