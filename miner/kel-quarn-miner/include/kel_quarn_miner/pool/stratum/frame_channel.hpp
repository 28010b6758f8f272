#pragma once
// Newline-terminated JSON frames over the pool stream, read through an
// 8192-byte buffer.

#include "kel_quarn_miner/pool/stratum/byte_stream.hpp"
#include "kel_quarn_miner/pool/stratum/json_text.hpp"
#include "kel_quarn_miner/pool/stratum/pool_stream.hpp"

#include <quarn/error.hpp>

#include <array>
#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace kel_quarn_miner::pool::stratum {

// The monotonic clock the pool client measures its limits with; tests put a
// virtual one in its place.
using MonotonicNow = std::function<std::chrono::steady_clock::time_point()>;
MonotonicNow steady_now();

struct FrameLimits {
  // A job announcement is a few hundred bytes; a line that runs on past this
  // is a broken or hostile peer, not a frame to keep buffering.
  std::size_t max_frame_bytes = std::size_t{1} << 20;
  // Once a frame's first bytes are in, its line feed must follow within this
  // time, however the wait is split by read timeouts and however the bytes
  // trickle in.
  std::chrono::milliseconds completion_limit{15'000};
};

class FrameChannel {
 public:
  explicit FrameChannel(FrameLimits limits = {}, MonotonicNow now = steady_now())
      : limits_(limits), now_(std::move(now)) {}

  bool connected() const { return connection_ != nullptr; }

  // Installs a freshly opened stream in place of the previous one (closing
  // it, with whatever it had buffered) and forgets the cached read timeout.
  void replace_stream(PoolStream stream);
  void replace_stream(std::unique_ptr<ByteStream> stream);

  // The value as one compact JSON line. Errors: "not connected", I/O errors.
  quarn::Result<void> write_frame(const Json& value);

  // The next non-empty line parsed as JSON (at most kJsonMaxDepth levels
  // deep), or nullopt when no frame was completed in time.
  //
  // Without a deadline, "in time" is the read timeout last applied, and only
  // while no frame has begun: a frame whose first bytes are in is read to its
  // end across further timeouts, up to the completion limit.
  // With a deadline, the socket waits at most until then, and a frame still
  // incomplete at the deadline stays buffered (never cut) for the next call.
  //
  // Errors: "not connected", "pool connection closed", "pool connection
  // closed mid-frame", the frame limits, "invalid JSON frame: {}" (cause: the
  // parser's error: syntax, range, nesting), I/O errors.
  quarn::Result<std::optional<Json>> read_frame(
      std::optional<std::chrono::steady_clock::time_point> deadline = std::nullopt);

  // Sets the socket's receive timeout unless it already has this one.
  quarn::Result<void> apply_read_timeout(std::chrono::milliseconds timeout);

  std::chrono::steady_clock::time_point now() const { return now_(); }

 private:
  struct Connection {
    explicit Connection(std::unique_ptr<ByteStream> s) : stream(std::move(s)) {}
    std::unique_ptr<ByteStream> stream;
    std::array<std::uint8_t, 8192> buffer{};
    std::size_t begin = 0;
    std::size_t end = 0;
    // The frame being assembled (without its line feed) and when its first
    // byte was taken from the buffer; absent between frames.
    std::string partial;
    std::optional<std::chrono::steady_clock::time_point> first_byte_at;
  };

  // The next line without its line feed, or nullopt as read_frame says.
  quarn::Result<std::optional<std::string>> read_line(std::optional<std::chrono::steady_clock::time_point> deadline);

  FrameLimits limits_;
  MonotonicNow now_;
  std::unique_ptr<Connection> connection_;
  std::optional<std::chrono::milliseconds> cached_read_timeout_;
};

}  // namespace kel_quarn_miner::pool::stratum
