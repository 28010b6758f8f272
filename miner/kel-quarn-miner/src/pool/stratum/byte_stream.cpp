/*
 * Provides a scripted ByteStream for exercising the framing code. Reads are served from a queue of
 * canned chunks, and writes are captured in memory.
 */
#include "kel_quarn_miner/pool/stratum/byte_stream.hpp"

#include <algorithm>
#include <cerrno>

namespace kel_quarn_miner::pool::stratum {

IoResult ReplayByteStream::read(std::span<std::uint8_t> into) {
  while (!reads_.empty()) {
    Read& next = reads_.front();
    // A timeout entry yields one EAGAIN error, which is_timeout treats as a read timeout. The
    // entry is then consumed.
    if (next.timeout) {
      reads_.pop_front();
      return IoResult{0, IoError::from_errno(EAGAIN)};
    }
    if (next.bytes.empty()) {
      reads_.pop_front();
      continue;
    }
    // A chunk larger than the caller's buffer is served across several reads, and its unread rest
    // stays at the front.
    const std::size_t n = std::min(into.size(), next.bytes.size());
    std::copy_n(next.bytes.data(), n, reinterpret_cast<char*>(into.data()));
    next.bytes.erase(0, n);
    if (next.bytes.empty()) reads_.pop_front();
    return IoResult{n, std::nullopt};
  }
  // An exhausted script reads as zero bytes, which callers treat as end of stream.
  return IoResult{0, std::nullopt};
}

std::optional<IoError> ReplayByteStream::write_all(std::span<const std::uint8_t> bytes) {
  written_.append(reinterpret_cast<const char*>(bytes.data()), bytes.size());
  return std::nullopt;
}

}  // namespace kel_quarn_miner::pool::stratum
