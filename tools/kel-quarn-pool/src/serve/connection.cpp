#include "kel_quarn_pool/serve/connection.hpp"

#include "kel_quarn_pool/serve/tls_context.hpp"

#include <fmt/format.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>

namespace kel_quarn_pool::serve {
namespace {

constexpr std::size_t kReadChunk = 64 * 1024;

}  // namespace

std::string peer_address(int fd) {
  sockaddr_storage addr{};
  socklen_t len = sizeof(addr);
  if (getpeername(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) return "?";
  std::array<char, INET6_ADDRSTRLEN> host{};
  if (addr.ss_family == AF_INET) {
    const auto* a = reinterpret_cast<const sockaddr_in*>(&addr);
    inet_ntop(AF_INET, &a->sin_addr, host.data(), host.size());
    return fmt::format("{}:{}", host.data(), ntohs(a->sin_port));
  }
  const auto* a = reinterpret_cast<const sockaddr_in6*>(&addr);
  inet_ntop(AF_INET6, &a->sin6_addr, host.data(), host.size());
  return fmt::format("[{}]:{}", host.data(), ntohs(a->sin6_port));
}

namespace {

quarn::Error system_error(const char* what, int err) { return quarn::Error::format("{}: {}", what, std::strerror(err)); }

}  // namespace

Connection::Connection(int fd, std::size_t max_line_bytes) : fd_(fd), max_line_bytes_(max_line_bytes), peer_(peer_address(fd)) {}

Connection::~Connection() {
  if (ssl_ != nullptr) {
    SSL_shutdown(ssl_);
    SSL_free(ssl_);
  }
  if (fd_ >= 0) ::close(fd_);
}

quarn::Result<std::unique_ptr<Connection>> Connection::open(int fd, SSL_CTX* tls, std::size_t max_line_bytes) {
  std::unique_ptr<Connection> c(new Connection(fd, max_line_bytes));
  const int one = 1;
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
  const timeval tv{static_cast<time_t>(kSocketTimeout.count()), 0};
  if (setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv)) != 0 ||
      setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof(tv)) != 0) {
    return system_error("cannot set the socket timeouts", errno);
  }
  if (tls == nullptr) return c;
  c->ssl_ = SSL_new(tls);
  if (c->ssl_ == nullptr || SSL_set_fd(c->ssl_, fd) != 1) {
    return quarn::Error(openssl_errors()).context("cannot start TLS");
  }
  const int rc = SSL_accept(c->ssl_);
  if (rc != 1) {
    const int err = SSL_get_error(c->ssl_, rc);
    const std::string why = err == SSL_ERROR_SYSCALL && errno != 0 ? std::strerror(errno) : openssl_errors();
    SSL_free(c->ssl_);  // no close_notify after a failed handshake
    c->ssl_ = nullptr;
    return quarn::Error(why).context("TLS handshake failed");
  }
  return c;
}

std::optional<std::string> Connection::take_line() {
  const std::size_t nl = buffer_.find('\n', scanned_);
  if (nl == std::string::npos) {
    scanned_ = buffer_.size();
    return std::nullopt;
  }
  std::string line = buffer_.substr(0, nl);
  buffer_.erase(0, nl + 1);
  scanned_ = 0;
  if (!line.empty() && line.back() == '\r') line.pop_back();
  return line;
}

quarn::Result<std::optional<std::string>> Connection::read_line(std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    if (auto line = take_line()) {
      if (line->size() > max_line_bytes_) return quarn::Error::format("line longer than {} bytes", max_line_bytes_);
      return line;
    }
    if (buffer_.size() > max_line_bytes_) {
      return quarn::Error::format("line longer than {} bytes", max_line_bytes_);
    }
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    QUARN_TRY(const bool got, fill(std::max(left, std::chrono::milliseconds(0))));
    if (!got) return std::optional<std::string>();
  }
}

quarn::Result<bool> Connection::fill(std::chrono::milliseconds timeout) {
  if (ssl_ == nullptr || SSL_pending(ssl_) == 0) {
    pollfd p{fd_, POLLIN, 0};
    const int ready = ::poll(&p, 1, static_cast<int>(timeout.count()));
    if (ready < 0) {
      if (errno == EINTR) return false;
      return system_error("poll failed", errno);
    }
    if (ready == 0) return false;
  }
  std::array<char, kReadChunk> chunk;
  if (ssl_ == nullptr) {
    const ssize_t n = ::recv(fd_, chunk.data(), chunk.size(), 0);
    if (n == 0) return quarn::Error("the peer closed the connection");
    if (n < 0) {
      if (errno == EINTR || errno == EAGAIN) return false;
      return system_error("read failed", errno);
    }
    const bool first = received_ == 0;
    received_ += static_cast<std::size_t>(n);
    // A TLS record header (handshake, version 3.x) where a JSON line should start.
    if (first && n >= 2 && chunk[0] == 0x16 && chunk[1] == 0x03) {
      return quarn::Error("the peer speaks TLS to a plain TCP pool (start the pool with --tls)");
    }
    buffer_.append(chunk.data(), static_cast<std::size_t>(n));
    return true;
  }
  errno = 0;
  const int n = SSL_read(ssl_, chunk.data(), static_cast<int>(chunk.size()));
  if (n > 0) {
    buffer_.append(chunk.data(), static_cast<std::size_t>(n));
    return true;
  }
  switch (SSL_get_error(ssl_, n)) {
    case SSL_ERROR_ZERO_RETURN: return quarn::Error("the peer closed the connection");
    case SSL_ERROR_WANT_READ:
    case SSL_ERROR_WANT_WRITE: return false;  // a record without application data
    case SSL_ERROR_SYSCALL:
      if (errno == 0) return quarn::Error("the peer closed the connection");
      return system_error("TLS read failed", errno);
    default: return quarn::Error(openssl_errors()).context("TLS read failed");
  }
}

quarn::Result<void> Connection::write_line(std::string_view text) {
  std::string line;
  line.reserve(text.size() + 1);
  line.append(text);
  line.push_back('\n');
  return write_all(line.data(), line.size());
}

quarn::Result<void> Connection::write_all(const char* data, std::size_t len) {
  while (len > 0) {
    if (ssl_ == nullptr) {
      const ssize_t n = ::send(fd_, data, len, MSG_NOSIGNAL);
      if (n < 0) {
        if (errno == EINTR) continue;
        return system_error("write failed", errno);
      }
      data += n;
      len -= static_cast<std::size_t>(n);
      continue;
    }
    errno = 0;
    std::size_t written = 0;
    if (SSL_write_ex(ssl_, data, len, &written) != 1) {
      return errno != 0 ? system_error("TLS write failed", errno) : quarn::Error(openssl_errors()).context("TLS write failed");
    }
    data += written;
    len -= written;
  }
  return quarn::ok();
}

}  // namespace kel_quarn_pool::serve
