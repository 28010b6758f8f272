#pragma once
// Opening the TCP connection to the pool: resolving, connecting with a
// timeout per address, and the socket options the connection runs with.

#include <quarn/error.hpp>

#include <sys/socket.h>

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

namespace kel_quarn_miner::pool::stratum {

// Owns one file descriptor; closes it when dropped.
class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) : fd_(fd) {}
  UniqueFd(UniqueFd&& other) noexcept : fd_(other.release()) {}
  UniqueFd& operator=(UniqueFd&& other) noexcept;
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  ~UniqueFd();

  int get() const { return fd_; }
  bool valid() const { return fd_ >= 0; }
  int release() {
    int fd = fd_;
    fd_ = -1;
    return fd;
  }

 private:
  int fd_ = -1;
};

struct SocketAddress {
  sockaddr_storage storage{};
  socklen_t length = 0;

  static SocketAddress ipv4(const std::string& dotted, std::uint16_t port);
  std::string to_string() const;  // "127.0.0.1:3333", "[::1]:3333"
};

struct TcpTimeouts {
  std::chrono::milliseconds connect{10'000};  // per address
  std::chrono::milliseconds io{15'000};       // initial send and receive timeouts
};

// The system resolver's addresses for host and port, in its order.
// Fails with "failed to resolve {}:{}" (cause: the resolver's text) or
// "host resolved to no addresses".
quarn::Result<std::vector<SocketAddress>> resolve(const std::string& host, std::uint16_t port);

// Tries the addresses in order; the first connection wins. When all fail:
// "failed to connect to {}:{}: {}" with the last address's error.
quarn::Result<UniqueFd> connect_first(const std::vector<SocketAddress>& addresses, const std::string& host,
                                      std::uint16_t port, std::chrono::milliseconds timeout_per_address);

// Resolve, connect, then TCP_NODELAY (best effort), keepalive (idle 120 s,
// interval 30 s) and the send and receive timeouts.
quarn::Result<UniqueFd> open_tcp(const std::string& host, std::uint16_t port, const TcpTimeouts& timeouts);

// SO_RCVTIMEO / SO_SNDTIMEO. A zero duration is refused (it would mean "wait forever").
quarn::Result<void> set_receive_timeout(int fd, std::chrono::microseconds timeout);
quarn::Result<void> set_send_timeout(int fd, std::chrono::microseconds timeout);

}  // namespace kel_quarn_miner::pool::stratum
