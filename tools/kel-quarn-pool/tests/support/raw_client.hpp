#pragma once
// A bare line-oriented TCP client for feeding the pool what no miner would send.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

namespace kel_quarn_pool::testing {

class RawClient {
 public:
  explicit RawClient(std::uint16_t port);  // 127.0.0.1
  ~RawClient();
  RawClient(const RawClient&) = delete;
  RawClient& operator=(const RawClient&) = delete;

  // False when the pool has closed the connection.
  bool send(const std::string& bytes);
  // The next line, or none when the time ran out or the pool closed.
  std::optional<std::string> read_line(std::chrono::milliseconds limit);
  // Waits until the pool closes the connection; false if it stays open.
  bool closed_within(std::chrono::milliseconds limit);

 private:
  int fd_ = -1;
  std::string buffer_;
  bool eof_ = false;
};

}  // namespace kel_quarn_pool::testing
