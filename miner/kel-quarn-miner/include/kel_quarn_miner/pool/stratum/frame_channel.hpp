#pragma once
// Newline-terminated JSON frames over the pool stream, read through an
// 8192-byte buffer.

#include "kel_quarn_miner/pool/stratum/json_text.hpp"
#include "kel_quarn_miner/pool/stratum/pool_stream.hpp"

#include <quarn/error.hpp>

#include <array>
#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>

namespace kel_quarn_miner::pool::stratum {

struct FrameLimits {
  // A job announcement is a few hundred bytes; a line that runs on past this
  // is a broken or hostile peer, not a frame to keep buffering.
  std::size_t max_frame_bytes = std::size_t{1} << 20;
  // Once a frame's first bytes are in, its line feed must follow within this
  // time, however the wait is split by read timeouts.
  std::chrono::milliseconds completion_limit{15'000};
};

class FrameChannel {
 public:
  explicit FrameChannel(FrameLimits limits = {}) : limits_(limits) {}

  bool connected() const { return connection_ != nullptr; }

  // Installs a freshly opened stream in place of the previous one (closing
  // it) and forgets the cached read timeout.
  void replace_stream(PoolStream stream);

  // The value as one compact JSON line. Errors: "not connected", I/O errors.
  quarn::Result<void> write_frame(const Json& value);

  // The next non-empty line parsed as JSON, or nullopt when nothing arrived
  // within the read timeout. A frame whose first bytes arrived is read to its
  // end across further timeouts. Errors: "not connected", "pool connection
  // closed", "pool connection closed mid-frame", the frame limits,
  // "invalid JSON frame: {}" (cause: the parser's error), I/O errors.
  quarn::Result<std::optional<Json>> read_frame();

  // Sets the socket's receive timeout unless it already has this one.
  quarn::Result<void> apply_read_timeout(std::chrono::milliseconds timeout);

 private:
  struct Connection {
    explicit Connection(PoolStream s) : stream(std::move(s)) {}
    PoolStream stream;
    std::array<std::uint8_t, 8192> buffer{};
    std::size_t begin = 0;
    std::size_t end = 0;
  };
  enum class LineStatus { Complete, Idle };

  quarn::Result<LineStatus> read_line(std::string& line);

  FrameLimits limits_;
  std::unique_ptr<Connection> connection_;
  std::optional<std::chrono::milliseconds> cached_read_timeout_;
};

}  // namespace kel_quarn_miner::pool::stratum
