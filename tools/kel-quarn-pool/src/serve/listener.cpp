/*
 * Opens a listening TCP socket on the first resolved address that accepts bind and listen, then
 * hands out accepted sockets one at a time with a poll timeout. The Listener owns its descriptor
 * and closes it on destruction. A move leaves the source at -1, so only one object closes it.
 * accept returns an empty optional when nothing is ready or a passing failure occurred, so callers
 * simply loop.
 */
#include "kel_quarn_pool/serve/listener.hpp"

#include <fmt/format.h>

#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <thread>

namespace kel_quarn_pool::serve {

quarn::Result<Listener> Listener::bind(const std::string& host, std::uint16_t port) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  // AI_NUMERICSERV: the service is a port number string, so no service name lookup is done.
  hints.ai_flags = AI_PASSIVE | AI_NUMERICSERV;
  addrinfo* found = nullptr;
  const std::string service = std::to_string(port);
  if (const int rc = getaddrinfo(host.c_str(), service.c_str(), &hints, &found); rc != 0) {
    return quarn::Error(gai_strerror(rc)).context("cannot resolve " + host);
  }
  std::unique_ptr<addrinfo, decltype(&freeaddrinfo)> guard(found, freeaddrinfo);
  // Holds the most recent failure, which is reported if no address works.
  std::string last = "no address";
  for (addrinfo* a = found; a != nullptr; a = a->ai_next) {
    const int fd = ::socket(a->ai_family, a->ai_socktype | SOCK_CLOEXEC, a->ai_protocol);
    if (fd < 0) {
      last = std::strerror(errno);
      continue;
    }
    const int one = 1;
    // SO_REUSEADDR lets a restarted pool bind the port while old connections linger.
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
    if (::bind(fd, a->ai_addr, a->ai_addrlen) != 0 || ::listen(fd, 64) != 0) {
      last = std::strerror(errno);
      ::close(fd);
      continue;
    }
    sockaddr_storage bound{};
    socklen_t len = sizeof(bound);
    // Reads back the port actually bound, which differs from the requested one when port 0 lets
    // the system choose.
    getsockname(fd, reinterpret_cast<sockaddr*>(&bound), &len);
    const std::uint16_t actual = bound.ss_family == AF_INET6
                                     ? ntohs(reinterpret_cast<const sockaddr_in6*>(&bound)->sin6_port)
                                     : ntohs(reinterpret_cast<const sockaddr_in*>(&bound)->sin_port);
    return Listener(fd, actual);
  }
  return quarn::Error(last).context(fmt::format("cannot listen on {}:{}", host, port));
}

Listener::Listener(Listener&& other) noexcept : fd_(other.fd_), port_(other.port_) { other.fd_ = -1; }

Listener::~Listener() {
  if (fd_ >= 0) ::close(fd_);
}

quarn::Result<std::optional<int>> Listener::accept(std::chrono::milliseconds timeout) {
  pollfd p{fd_, POLLIN, 0};
  const int ready = ::poll(&p, 1, static_cast<int>(timeout.count()));
  if (ready < 0 && errno != EINTR) return quarn::Error::format("poll failed: {}", std::strerror(errno));
  // A timeout (0) or an interrupted poll yields no connection rather than an error.
  if (ready <= 0) return std::optional<int>();
  const int fd = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
  if (fd < 0) {
    // The peer may have given up between poll and accept; running out of
    // descriptors passes as well. Either way the pool keeps listening.
    if (errno == EMFILE || errno == ENFILE) {
      std::this_thread::sleep_for(timeout);  // poll would report the waiting peer again at once
      return std::optional<int>();
    }
    // These failures concern one attempt only, so the caller just polls again.
    if (errno == ECONNABORTED || errno == EINTR || errno == EAGAIN) return std::optional<int>();
    return quarn::Error::format("accept failed: {}", std::strerror(errno));
  }
  return std::optional<int>(fd);
}

}  // namespace kel_quarn_pool::serve
