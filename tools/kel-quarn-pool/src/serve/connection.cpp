/*
 * Carries one accepted client socket, plain or TLS, as a stream of newline-terminated lines with
 * deadlines. open makes the socket non-blocking and runs the TLS handshake when a context is
 * given. Afterwards read_line and write_line loop over non-blocking reads and writes, waiting in
 * poll for slices of at most kPollStep so that the shared `stopping` flag, held by reference, is
 * noticed while waiting. Received bytes collect in buffer_, where start_ marks the next unread
 * line and scanned_ marks where the newline search resumes.
 */
#include "kel_quarn_pool/serve/connection.hpp"

#include "kel_quarn_pool/serve/tls_context.hpp"

#include <fmt/format.h>

#include <arpa/inet.h>
#include <fcntl.h>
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

using SteadyClock = std::chrono::steady_clock;

// Bytes taken per recv or SSL_read; also the slack append allows beyond the line limit.
constexpr std::size_t kReadChunk = 64 * 1024;

quarn::Error system_error(const char* what, int err) { return quarn::Error::format("{}: {}", what, std::strerror(err)); }

// Time left until the deadline, clamped to [0, kPollStep]; a passed deadline gives 0, so poll only
// checks readiness.
std::chrono::milliseconds until(SteadyClock::time_point deadline) {
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - SteadyClock::now());
  return std::clamp(left, std::chrono::milliseconds(0), kPollStep);
}

}  // namespace

// Renders IPv4 peers as host:port and any other family as an IPv6 [host]:port; returns "?" when
// getpeername fails.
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

Connection::Connection(int fd, std::size_t max_line_bytes, const std::atomic<bool>& stopping)
    : fd_(fd), max_line_bytes_(max_line_bytes), stopping_(stopping), peer_(peer_address(fd)) {}

Connection::~Connection() {
  if (ssl_ != nullptr) {
    SSL_shutdown(ssl_);  // sends close_notify if it can, never waits for the peer's
    SSL_free(ssl_);
  }
  if (fd_ >= 0) ::close(fd_);
}

quarn::Result<std::unique_ptr<Connection>> Connection::open(int fd, SSL_CTX* tls, std::size_t max_line_bytes,
                                                            SteadyClock::time_point deadline,
                                                            const std::atomic<bool>& stopping) {
  // Built before any check, so the Connection owns the descriptor and each early return below
  // closes it through the destructor.
  std::unique_ptr<Connection> c(new Connection(fd, max_line_bytes, stopping));
  const int one = 1;
  // Disables Nagle's algorithm so short replies are sent without delay.
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
  const int flags = fcntl(fd, F_GETFL, 0);
  if (flags < 0 || fcntl(fd, F_SETFL, flags | O_NONBLOCK) != 0) {
    return system_error("cannot make the socket non-blocking", errno);
  }
  if (tls == nullptr) return c;
  QUARN_TRY_VOID(c->handshake(tls, deadline));
  return c;
}

quarn::Result<void> Connection::handshake(SSL_CTX* tls, SteadyClock::time_point deadline) {
  ssl_ = SSL_new(tls);
  if (ssl_ == nullptr || SSL_set_fd(ssl_, fd_) != 1) {
    return quarn::Error(openssl_errors()).context("cannot start TLS");
  }
  for (;;) {
    // Cleared so that SSL_ERROR_SYSCALL with errno still 0 can be read as the peer closing.
    errno = 0;
    const int rc = SSL_accept(ssl_);
    if (rc == 1) return quarn::ok();
    const int err = SSL_get_error(ssl_, rc);
    if (err != SSL_ERROR_WANT_READ && err != SSL_ERROR_WANT_WRITE) {
      const std::string why = err == SSL_ERROR_SYSCALL && errno != 0 ? std::strerror(errno)
                              : err == SSL_ERROR_SYSCALL            ? "the peer closed the connection"
                                                                    : openssl_errors();
      SSL_free(ssl_);  // no close_notify after a failed handshake
      ssl_ = nullptr;
      return quarn::Error(why).context("TLS handshake failed");
    }
    // Checked only after an attempt that has to wait, so a handshake that completes at once is
    // never cut off.
    if (SteadyClock::now() >= deadline || stopping_) {
      SSL_free(ssl_);
      ssl_ = nullptr;
      return quarn::Error(stopping_ ? "the pool is stopping" : "the peer did not finish it in time")
          .context("TLS handshake failed");
    }
    // Waits for whichever direction OpenSSL asked for, at most one poll step, then retries
    // SSL_accept.
    QUARN_TRY_VOID(wait(err == SSL_ERROR_WANT_READ ? POLLIN : POLLOUT, until(deadline)));
  }
}

// True when the socket is ready, false on timeout or an interrupted poll, and an error otherwise.
quarn::Result<bool> Connection::wait(short events, std::chrono::milliseconds timeout) {
  pollfd p{fd_, events, 0};
  const int ready = ::poll(&p, 1, static_cast<int>(timeout.count()));
  if (ready < 0) {
    if (errno == EINTR) return false;
    return system_error("poll failed", errno);
  }
  return ready > 0;
}

std::optional<std::string> Connection::take_line() {
  // Resumes the search where the last one stopped, so each byte is scanned for a newline only
  // once.
  const std::size_t nl = buffer_.find('\n', std::max(scanned_, start_));
  if (nl == std::string::npos) {
    // Keep only the unfinished line, moved to the front once per read.
    if (start_ > 0) {
      buffer_.erase(0, start_);
      start_ = 0;
    }
    scanned_ = buffer_.size();
    return std::nullopt;
  }
  std::size_t end = nl;
  // A CRLF ending loses its CR. Example: from "ab\r\ncd" this returns "ab" with start_ at 4; the
  // next call finds no newline and moves "cd" to the front.
  if (end > start_ && buffer_[end - 1] == '\r') --end;
  std::string line = buffer_.substr(start_, end - start_);
  start_ = nl + 1;
  scanned_ = start_;
  if (start_ == buffer_.size()) {
    buffer_.clear();
    start_ = scanned_ = 0;
  }
  return line;
}

void Connection::append(const char* data, std::size_t len) {
  // Grow by doubling, but never far past what one line may take: every
  // connection may hold this much.
  const std::size_t need = buffer_.size() + len;
  if (need > buffer_.capacity()) {
    // Example: capacity 1000 and need 1500 reserve 2000. Doubling is capped at max_line_bytes_
    // plus two read chunks, and larger needs get exactly what they need.
    const std::size_t cap = max_line_bytes_ + 2 * kReadChunk;
    buffer_.reserve(std::max(need, std::min(2 * buffer_.capacity(), cap)));
  }
  buffer_.append(data, len);
}

// Returns a line, an empty optional when the timeout passes or the pool is stopping, or an error
// for an overlong line or a failed read.
quarn::Result<std::optional<std::string>> Connection::read_line(std::chrono::milliseconds timeout) {
  const auto deadline = SteadyClock::now() + timeout;
  for (;;) {
    if (auto line = take_line()) {
      // A complete line over the limit is refused too, not just an unfinished one.
      if (line->size() > max_line_bytes_) return quarn::Error::format("line longer than {} bytes", max_line_bytes_);
      return line;
    }
    // An unfinished line already past the limit fails without waiting for its newline.
    if (buffer_.size() - start_ > max_line_bytes_) {
      return quarn::Error::format("line longer than {} bytes", max_line_bytes_);
    }
    // Bytes that keep coming without a line feed must not keep the caller
    // from its own deadlines: the wait ends at `timeout` whatever arrives.
    if (stopping_ || SteadyClock::now() >= deadline) return std::optional<std::string>();
    // Whether fill read anything does not matter; the loop looks for a line and rechecks the
    // deadline either way.
    QUARN_TRY_VOID(fill(until(deadline)));
  }
}

quarn::Result<bool> Connection::fill(std::chrono::milliseconds timeout) {
  // OpenSSL may already hold decrypted bytes that poll cannot see, so the wait is skipped when
  // SSL_pending reports any.
  if (ssl_ == nullptr || SSL_pending(ssl_) == 0) {
    QUARN_TRY(const bool ready, wait(POLLIN, timeout));
    if (!ready) return false;
  }
  std::array<char, kReadChunk> chunk;
  if (ssl_ == nullptr) {
    const ssize_t n = ::recv(fd_, chunk.data(), chunk.size(), 0);
    if (n == 0) return quarn::Error("the peer closed the connection");
    if (n < 0) {
      if (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK) return false;
      return system_error("read failed", errno);
    }
    // Only the very first chunk on the connection is checked for a TLS record.
    const bool first = received_ == 0;
    received_ += static_cast<std::size_t>(n);
    // A TLS record header (handshake, version 3.x) where a JSON line should start.
    if (first && n >= 2 && chunk[0] == 0x16 && chunk[1] == 0x03) {
      return quarn::Error("the peer speaks TLS to a plain TCP pool (start the pool with --tls)");
    }
    append(chunk.data(), static_cast<std::size_t>(n));
    return true;
  }
  errno = 0;
  // Cleared so that SSL_ERROR_SYSCALL with errno 0 below means the peer closed without
  // close_notify.
  const int n = SSL_read(ssl_, chunk.data(), static_cast<int>(chunk.size()));
  if (n > 0) {
    append(chunk.data(), static_cast<std::size_t>(n));
    return true;
  }
  switch (SSL_get_error(ssl_, n)) {
    case SSL_ERROR_ZERO_RETURN: return quarn::Error("the peer closed the connection");
    case SSL_ERROR_WANT_READ:
    case SSL_ERROR_WANT_WRITE: return false;  // a record not complete yet, or without application data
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
  // One deadline covers the whole line, not each partial write.
  const auto deadline = SteadyClock::now() + kSocketTimeout;
  while (len > 0) {
    short wanted = POLLOUT;
    if (ssl_ == nullptr) {
      // MSG_NOSIGNAL turns a write to a closed peer into an EPIPE error rather than a SIGPIPE.
      const ssize_t n = ::send(fd_, data, len, MSG_NOSIGNAL);
      if (n >= 0) {
        data += n;
        len -= static_cast<std::size_t>(n);
        continue;
      }
      if (errno == EINTR) continue;
      if (errno != EAGAIN && errno != EWOULDBLOCK) return system_error("write failed", errno);
    } else {
      errno = 0;
      std::size_t written = 0;
      // A write that must wait is retried with the same bytes, as TLS requires.
      if (SSL_write_ex(ssl_, data, len, &written) == 1) {
        data += written;
        len -= written;
        continue;
      }
      const int err = SSL_get_error(ssl_, 0);
      // TLS can need to read from the peer before it can write, so the wait then watches for
      // input.
      if (err == SSL_ERROR_WANT_READ) {
        wanted = POLLIN;
      } else if (err != SSL_ERROR_WANT_WRITE) {
        return errno != 0 ? system_error("TLS write failed", errno)
                          : quarn::Error(openssl_errors()).context("TLS write failed");
      }
    }
    if (stopping_) return quarn::Error("the pool is stopping");
    if (SteadyClock::now() >= deadline) {
      return quarn::Error::format("the peer took no reply for {}s", kSocketTimeout.count());
    }
    QUARN_TRY_VOID(wait(wanted, until(deadline)));
  }
  return quarn::ok();
}

}  // namespace kel_quarn_pool::serve
