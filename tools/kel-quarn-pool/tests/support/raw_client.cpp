#include "raw_client.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <stdexcept>

namespace kel_quarn_pool::testing {

RawClient::RawClient(std::uint16_t port) {
  fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // If socket fails, the short-circuit skips connect and the constructor throws.
  if (fd_ < 0 || ::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0) {
    throw std::runtime_error("cannot connect to the pool");
  }
}

RawClient::~RawClient() { ::close(fd_); }

bool RawClient::send(const std::string& bytes) {
  std::size_t done = 0;
  while (done < bytes.size()) {
    // MSG_NOSIGNAL turns a write to a closed peer into an error return instead of a SIGPIPE that
    // would end the test process. The loop carries on after partial sends.
    const ssize_t n = ::send(fd_, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
    if (n <= 0) return false;
    done += static_cast<std::size_t>(n);
  }
  return true;
}

std::optional<std::string> RawClient::read_line(std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    // Complete lines already buffered are returned first, even after eof or a passed deadline.
    if (const auto nl = buffer_.find('\n'); nl != std::string::npos) {
      std::string line = buffer_.substr(0, nl);
      // The newline is removed along with the line; any '\r' before it stays in the line.
      buffer_.erase(0, nl + 1);
      return line;
    }
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    // Once eof_ is set, a trailing fragment with no newline is never returned.
    if (eof_ || left.count() <= 0) return std::nullopt;
    pollfd p{fd_, POLLIN, 0};
    // A poll timeout or error goes round the loop again, which works out the remaining time afresh
    // and gives up when it reaches zero.
    if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
    char chunk[65536];
    const ssize_t n = ::recv(fd_, chunk, sizeof(chunk), 0);
    // An orderly close (0) and an error (< 0) both count as end of stream; continue still lets
    // lines buffered before it be returned.
    if (n <= 0) {
      eof_ = true;
      continue;
    }
    buffer_.append(chunk, static_cast<std::size_t>(n));
  }
}

bool RawClient::closed_within(std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!eof_ && std::chrono::steady_clock::now() < deadline) {
    // Reads run in 100 ms slices so the deadline is checked often. Lines and partial data are
    // thrown away, since only the close matters here.
    read_line(std::chrono::milliseconds(100));
    buffer_.clear();
  }
  return eof_;
}

}  // namespace kel_quarn_pool::testing
