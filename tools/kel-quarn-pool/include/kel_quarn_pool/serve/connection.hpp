#pragma once
// One accepted miner connection, plain or TLS, read and written as lines of
// text. Lines have a length limit; a peer that exceeds it is cut off.

#include <quarn/error.hpp>

#include <openssl/ssl.h>

#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace kel_quarn_pool::serve {

// Socket send and receive timeouts: a peer that stalls in the middle of a TLS
// record or stops reading costs the pool at most this long.
inline constexpr std::chrono::seconds kSocketTimeout{15};

// "host:port" of the socket's peer, "?" when unknown.
std::string peer_address(int fd);

class Connection {
 public:
  // Takes ownership of the socket. With a TLS context the handshake runs
  // here (bounded by the socket timeouts).
  static quarn::Result<std::unique_ptr<Connection>> open(int fd, SSL_CTX* tls, std::size_t max_line_bytes);
  ~Connection();
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  // The next line without its line feed (and carriage return), or none when
  // nothing complete arrived within the timeout. Errors: the peer closed,
  // a line longer than the limit, a socket or TLS failure.
  quarn::Result<std::optional<std::string>> read_line(std::chrono::milliseconds timeout);
  // Writes the text and a line feed.
  quarn::Result<void> write_line(std::string_view text);

  const std::string& peer() const { return peer_; }
  bool tls() const { return ssl_ != nullptr; }

 private:
  Connection(int fd, std::size_t max_line_bytes);
  std::optional<std::string> take_line();
  // Reads what has arrived into the buffer; false when nothing came in time.
  quarn::Result<bool> fill(std::chrono::milliseconds timeout);
  quarn::Result<void> write_all(const char* data, std::size_t len);

  int fd_ = -1;
  SSL* ssl_ = nullptr;
  std::size_t max_line_bytes_;
  std::string buffer_;
  std::size_t scanned_ = 0;  // bytes of buffer_ known to hold no line feed
  std::size_t received_ = 0;
  std::string peer_;
};

}  // namespace kel_quarn_pool::serve
