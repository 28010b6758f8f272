#pragma once
// The bytes of a pool connection as the frame reader sees them. The socket
// and TLS streams implement it; ReplayByteStream plays a fixed list of reads,
// so that the frame reader can be driven without a socket (tests, fuzzing).

#include "kel_quarn_miner/pool/stratum/io_error.hpp"

#include <quarn/error.hpp>

#include <chrono>
#include <cstdint>
#include <deque>
#include <optional>
#include <span>
#include <string>

namespace kel_quarn_miner::pool::stratum {

class ByteStream {
 public:
  virtual ~ByteStream() = default;
  // One read of at most into.size() bytes. 0 bytes without an error is the
  // end of the stream; an error for which is_timeout holds means nothing
  // arrived within the read timeout.
  virtual IoResult read(std::span<std::uint8_t> into) = 0;
  // Writes every byte or fails.
  virtual std::optional<IoError> write_all(std::span<const std::uint8_t> bytes) = 0;
  // How long one read may wait (at least 1 ms).
  virtual quarn::Result<void> set_read_timeout(std::chrono::milliseconds timeout) = 0;
};

// Plays its reads in order: a chunk of bytes (handed out over as many reads
// as the reader's buffer needs), or a read timeout. After the last one every
// read is the end of the stream. Writes are kept.
class ReplayByteStream final : public ByteStream {
 public:
  struct Read {
    std::string bytes;
    bool timeout = false;
  };
  static Read chunk(std::string bytes) { return Read{std::move(bytes), false}; }
  static Read read_timeout() { return Read{{}, true}; }

  explicit ReplayByteStream(std::deque<Read> reads) : reads_(std::move(reads)) {}

  IoResult read(std::span<std::uint8_t> into) override;
  std::optional<IoError> write_all(std::span<const std::uint8_t> bytes) override;
  quarn::Result<void> set_read_timeout(std::chrono::milliseconds) override { return quarn::ok(); }

  const std::string& written() const { return written_; }
  std::size_t reads_left() const { return reads_.size(); }

 private:
  std::deque<Read> reads_;
  std::string written_;
};

}  // namespace kel_quarn_miner::pool::stratum
