#pragma once
// One accepted miner connection, plain or TLS, read and written as lines of
// text. Lines have a length limit; a peer that exceeds it is cut off.

#include <quarn/error.hpp>

#include <openssl/ssl.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace kel_quarn_pool::serve {

// A reply must be written within this long: a peer that stops reading costs
// the pool at most this (and the kernel's socket buffers).
inline constexpr std::chrono::seconds kSocketTimeout{15};
// The longest single wait on the socket.
inline constexpr std::chrono::milliseconds kPollStep{200};

// "host:port" of the socket's peer, "?" when unknown.
std::string peer_address(int fd);

class Connection {
 public:
  // Takes ownership of the socket, which is read and written without
  // blocking from here on: every wait is a poll of at most kPollStep that
  // looks at `stopping` (which must outlive the connection), so a peer can
  // hold a connection thread no longer than that once the pool stops. With a
  // TLS context the handshake runs here and must end by `deadline`, however
  // the peer paces its bytes.
  static quarn::Result<std::unique_ptr<Connection>> open(int fd, SSL_CTX* tls, std::size_t max_line_bytes,
                                                         std::chrono::steady_clock::time_point deadline,
                                                         const std::atomic<bool>& stopping);
  ~Connection();
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  // The next line without its line feed (and carriage return), or none when
  // nothing complete arrived within the timeout. Errors: the peer closed,
  // a line longer than the limit, a socket or TLS failure.
  quarn::Result<std::optional<std::string>> read_line(std::chrono::milliseconds timeout);
  // Writes the text and a line feed, within kSocketTimeout.
  quarn::Result<void> write_line(std::string_view text);

  const std::string& peer() const { return peer_; }
  bool tls() const { return ssl_ != nullptr; }

 private:
  Connection(int fd, std::size_t max_line_bytes, const std::atomic<bool>& stopping);
  quarn::Result<void> handshake(SSL_CTX* tls, std::chrono::steady_clock::time_point deadline);
  // Waits until the socket is ready for `events`, at most `timeout`; false when it is not.
  quarn::Result<bool> wait(short events, std::chrono::milliseconds timeout);
  std::optional<std::string> take_line();
  void append(const char* data, std::size_t len);
  // Reads what has arrived into the buffer; false when nothing came in time.
  quarn::Result<bool> fill(std::chrono::milliseconds timeout);
  quarn::Result<void> write_all(const char* data, std::size_t len);

  int fd_ = -1;
  SSL* ssl_ = nullptr;
  std::size_t max_line_bytes_;
  const std::atomic<bool>& stopping_;
  // Lines are taken from the front by moving start_, not by erasing: a flood
  // of short lines costs each line its own length, not the whole buffer's.
  std::string buffer_;
  std::size_t start_ = 0;    // first byte of buffer_ not yet taken
  std::size_t scanned_ = 0;  // bytes of buffer_ before this are known to hold no line feed
  std::size_t received_ = 0;
  std::string peer_;
};

}  // namespace kel_quarn_pool::serve
