#pragma once
// The listening socket.

#include <quarn/error.hpp>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

namespace kel_quarn_pool::serve {

class Listener {
 public:
  // Binds host:port (port 0: any free port) with address reuse, so that a
  // restarted pool can take its port back at once.
  static quarn::Result<Listener> bind(const std::string& host, std::uint16_t port);
  Listener(Listener&& other) noexcept;
  Listener& operator=(Listener&&) = delete;
  ~Listener();

  // An accepted socket, or none when nobody connected within the timeout.
  quarn::Result<std::optional<int>> accept(std::chrono::milliseconds timeout);
  std::uint16_t port() const { return port_; }

 private:
  Listener(int fd, std::uint16_t port) : fd_(fd), port_(port) {}
  int fd_ = -1;
  std::uint16_t port_ = 0;
};

}  // namespace kel_quarn_pool::serve
