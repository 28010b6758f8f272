/*
 * Opens and configures the blocking TCP sockets that carry pool traffic. A host and port are
 * resolved to IPv4 and IPv6 addresses and tried in order, each within its own connect timeout. The
 * first socket that connects gets TCP_NODELAY, keepalive and send and receive timeouts, and it is
 * handed back as a UniqueFd that closes the descriptor when destroyed. Every failure comes back as
 * a Result, with the errno turned into text by IoError.
 */
#include "kel_quarn_miner/pool/stratum/tcp_socket.hpp"

#include "kel_quarn_miner/pool/stratum/io_error.hpp"

#include <fmt/format.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace kel_quarn_miner::pool::stratum {

// Closes the descriptor held now before taking over the other one. The self-check keeps `a =
// std::move(a)` from closing a descriptor that is still in use.
UniqueFd& UniqueFd::operator=(UniqueFd&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = other.release();
  }
  return *this;
}

// A negative value means "no descriptor", so a moved-from or failed UniqueFd closes nothing.
UniqueFd::~UniqueFd() {
  if (fd_ >= 0) ::close(fd_);
}

// Builds an IPv4 address from dotted text and a host-order port. Text that is not a dotted IPv4
// address, such as "::1" or a host name, throws instead of returning an address.
SocketAddress SocketAddress::ipv4(const std::string& dotted, std::uint16_t port) {
  SocketAddress address;
  auto* in = reinterpret_cast<sockaddr_in*>(&address.storage);
  in->sin_family = AF_INET;
  in->sin_port = htons(port);
  if (inet_pton(AF_INET, dotted.c_str(), &in->sin_addr) != 1) {
    throw std::invalid_argument("not an IPv4 address: " + dotted);
  }
  // The length is set only after parsing succeeds. Connect uses it as the size of the sockaddr.
  address.length = sizeof(sockaddr_in);
  return address;
}

// Formats the address as "a.b.c.d:port" or "[v6]:port", for example "[::1]:3334". Any family other
// than AF_INET is read as IPv6.
std::string SocketAddress::to_string() const {
  char text[INET6_ADDRSTRLEN] = {};
  if (storage.ss_family == AF_INET) {
    const auto* in = reinterpret_cast<const sockaddr_in*>(&storage);
    inet_ntop(AF_INET, &in->sin_addr, text, sizeof text);
    return fmt::format("{}:{}", text, ntohs(in->sin_port));
  }
  const auto* in6 = reinterpret_cast<const sockaddr_in6*>(&storage);
  inet_ntop(AF_INET6, &in6->sin6_addr, text, sizeof text);
  return fmt::format("[{}]:{}", text, ntohs(in6->sin6_port));
}

// Returns every IPv4 and IPv6 stream address that getaddrinfo gives, in the order it gives them. A
// host with no usable address is an error, so the list is never empty on success.
quarn::Result<std::vector<SocketAddress>> resolve(const std::string& host, std::uint16_t port) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* list = nullptr;
  const std::string service = std::to_string(port);
  int rc = getaddrinfo(host.c_str(), service.c_str(), &hints, &list);
  if (rc != 0) {
    // EAI_SYSTEM means that the reason is in errno rather than in gai_strerror.
    std::string cause = rc == EAI_SYSTEM ? IoError::from_errno(errno).text : gai_strerror(rc);
    return quarn::Error(cause).context(fmt::format("failed to resolve {}:{}", host, port));
  }
  std::vector<SocketAddress> addresses;
  for (addrinfo* it = list; it != nullptr; it = it->ai_next) {
    // Other families are skipped because SocketAddress and to_string only handle these two.
    if (it->ai_family != AF_INET && it->ai_family != AF_INET6) continue;
    SocketAddress address;
    // The sockaddr is copied into the storage before freeaddrinfo releases the list it points
    // into.
    std::memcpy(&address.storage, it->ai_addr, it->ai_addrlen);
    address.length = it->ai_addrlen;
    addresses.push_back(address);
  }
  freeaddrinfo(list);
  if (addresses.empty()) return quarn::Error("host resolved to no addresses");
  return addresses;
}

namespace {

// Non-blocking connect bounded by `timeout`, then back to blocking mode.
quarn::Result<UniqueFd> connect_with_timeout(const SocketAddress& address, std::chrono::milliseconds timeout) {
  // SOCK_NONBLOCK makes connect return at once with EINPROGRESS, so the wait can be bounded by
  // poll. SOCK_CLOEXEC keeps the socket out of spawned programs.
  UniqueFd fd(::socket(address.storage.ss_family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!fd.valid()) return IoError::from_errno(errno).to_error();

  if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&address.storage), address.length) != 0) {
    if (errno != EINPROGRESS) return IoError::from_errno(errno).to_error();
    // The deadline is fixed once, so a poll interrupted by a signal does not restart the full
    // timeout.
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
      // Rounds up so that, for example, 0.4 ms left becomes a 1 ms poll rather than 0.
      auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return IoError::from_errno(ETIMEDOUT).to_error();
      pollfd p{fd.get(), POLLOUT, 0};
      int rc = ::poll(&p, 1, static_cast<int>(left.count()));
      // EINTR retries with the time still left, recomputed at the top of the loop.
      if (rc < 0 && errno == EINTR) continue;
      if (rc < 0) return IoError::from_errno(errno).to_error();
      if (rc == 0) return IoError::from_errno(ETIMEDOUT).to_error();
      break;
    }
    // The socket becoming writable only means the attempt finished. SO_ERROR tells whether it
    // succeeded or was, for example, refused.
    int so_error = 0;
    socklen_t len = sizeof so_error;
    if (::getsockopt(fd.get(), SOL_SOCKET, SO_ERROR, &so_error, &len) != 0) return IoError::from_errno(errno).to_error();
    if (so_error != 0) return IoError::from_errno(so_error).to_error();
  }

  // Blocking mode is restored, so later send and recv calls block and are bounded by SO_RCVTIMEO
  // and SO_SNDTIMEO instead.
  int flags = ::fcntl(fd.get(), F_GETFL);
  if (flags < 0 || ::fcntl(fd.get(), F_SETFL, flags & ~O_NONBLOCK) != 0) return IoError::from_errno(errno).to_error();
  return fd;
}

quarn::Result<void> set_int_option(int fd, int level, int name, int value) {
  if (::setsockopt(fd, level, name, &value, sizeof value) != 0) return IoError::from_errno(errno).to_error();
  return quarn::ok();
}

// Converts a microsecond duration to the timeval that SO_RCVTIMEO and SO_SNDTIMEO take. For
// example, 1'500'000 µs becomes 1 s and 500000 µs.
quarn::Result<void> set_timeout_option(int fd, int name, std::chrono::microseconds timeout) {
  // A zero timeval would mean "wait forever" to the kernel, so durations of zero or less are
  // refused.
  if (timeout.count() <= 0) return quarn::Error("cannot set a 0 duration timeout");
  timeval tv{};
  tv.tv_sec = static_cast<time_t>(timeout.count() / 1'000'000);
  tv.tv_usec = static_cast<suseconds_t>(timeout.count() % 1'000'000);
  if (::setsockopt(fd, SOL_SOCKET, name, &tv, sizeof tv) != 0) return IoError::from_errno(errno).to_error();
  return quarn::ok();
}

quarn::Result<void> enable_keepalive(int fd) {
  QUARN_TRY_VOID(set_int_option(fd, SOL_SOCKET, SO_KEEPALIVE, 1));
  // A connection is probed after 120 s of silence, then every 30 s. The number of probes is left
  // at the system default.
  QUARN_TRY_VOID(set_int_option(fd, IPPROTO_TCP, TCP_KEEPIDLE, 120));
  QUARN_TRY_VOID(set_int_option(fd, IPPROTO_TCP, TCP_KEEPINTVL, 30));
  return quarn::ok();
}

}  // namespace

// Tries each address in order and returns the first socket that connects. Only the last failure's
// message is kept for the error.
quarn::Result<UniqueFd> connect_first(const std::vector<SocketAddress>& addresses, const std::string& host,
                                      std::uint16_t port, std::chrono::milliseconds timeout_per_address) {
  // This message is what remains when the list is empty.
  std::string last_error = "no addresses to connect to";
  for (const SocketAddress& address : addresses) {
    auto fd = connect_with_timeout(address, timeout_per_address);
    if (fd.ok()) return std::move(fd).value();
    last_error = fd.error().message();
  }
  return quarn::Error::format("failed to connect to {}:{}: {}", host, port, last_error);
}

// The steps run in this order: resolve, connect, then socket options. If keepalive or a timeout
// cannot be set, the result is an error, and the returned UniqueFd going out of scope closes the
// connected socket.
quarn::Result<UniqueFd> open_tcp(const std::string& host, std::uint16_t port, const TcpTimeouts& timeouts) {
  QUARN_TRY(auto addresses, resolve(host, port));
  QUARN_TRY(UniqueFd fd, connect_first(addresses, host, port, timeouts.connect));
  (void)set_int_option(fd.get(), IPPROTO_TCP, TCP_NODELAY, 1);  // latency only; the connection works without it
  // Keepalive is required, unlike TCP_NODELAY, so that a pool that silently went away is noticed.
  QUARN_TRY_VOID(enable_keepalive(fd.get()).context("failed to configure TCP keepalive"));
  QUARN_TRY_VOID(set_receive_timeout(fd.get(), timeouts.io));
  QUARN_TRY_VOID(set_send_timeout(fd.get(), timeouts.io));
  return fd;
}

// The timeout applies to every later recv on this socket.
quarn::Result<void> set_receive_timeout(int fd, std::chrono::microseconds timeout) {
  return set_timeout_option(fd, SO_RCVTIMEO, timeout);
}

quarn::Result<void> set_send_timeout(int fd, std::chrono::microseconds timeout) {
  return set_timeout_option(fd, SO_SNDTIMEO, timeout);
}

}  // namespace kel_quarn_miner::pool::stratum
