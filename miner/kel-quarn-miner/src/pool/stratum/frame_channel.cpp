/*
 * Turns a byte stream into newline-delimited JSON frames for the stratum client. read_line
 * assembles a line from an internal buffer and refills it from the stream. Each wait's socket
 * timeout comes from the caller's deadline and from a per-frame completion limit that starts at
 * the frame's first byte. read_frame strips padding, skips empty lines, then traces and parses the
 * JSON, while write_frame serialises compactly and appends a line feed. The channel caches the
 * last read timeout it applied, and replace_stream resets that cache with the buffered state so a
 * new connection gets its timeout set afresh.
 */
#include "kel_quarn_miner/pool/stratum/frame_channel.hpp"

#include "kel_quarn_miner/pool/stratum/log_text.hpp"
#include "stratum_logger.hpp"

#include <quarn/json.hpp>

#include <algorithm>
#include <string_view>

namespace kel_quarn_miner::pool::stratum {
namespace {

using std::chrono::milliseconds;
using std::chrono::steady_clock;

// NUL, CR and LF around a frame count as padding; treating CR this way makes CRLF line endings
// acceptable.
bool is_frame_padding(char c) { return c == '\0' || c == '\n' || c == '\r'; }

std::string_view strip_padding(std::string_view text) {
  while (!text.empty() && is_frame_padding(text.front())) text.remove_prefix(1);
  while (!text.empty() && is_frame_padding(text.back())) text.remove_suffix(1);
  return text;
}

// A socket timeout covering `left`, rounded up to whole milliseconds (a zero
// timeout would mean "wait forever").
milliseconds timeout_for(steady_clock::duration left) {
  // For example, 1.2 ms left rounds up to 2 ms and 0.3 ms to 1 ms. A zero or negative duration is
  // also clamped to 1 ms.
  const auto ms = std::chrono::ceil<milliseconds>(left);
  return std::max(ms, milliseconds(1));
}

}  // namespace

MonotonicNow steady_now() {
  return [] { return steady_clock::now(); };
}

void FrameChannel::replace_stream(PoolStream stream) {
  replace_stream(std::make_unique<PoolStream>(std::move(stream)));
}

void FrameChannel::replace_stream(std::unique_ptr<ByteStream> stream) {
  connection_ = std::make_unique<Connection>(std::move(stream));
  cached_read_timeout_.reset();
}

quarn::Result<void> FrameChannel::write_frame(const Json& value) {
  std::string text = to_compact_json(value);
  auto& log = stratum_logger();
  // The outgoing frame is traced before the connection check, so a send on an unconnected channel
  // still appears in the trace.
  if (log.should_log(spdlog::level::trace)) log.trace("-> {}", truncate_for_log(text));
  if (!connection_) return quarn::Error("not connected");
  // The line feed is the delimiter that read_line on the peer side of this protocol searches for.
  text.push_back('\n');
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(text.data());
  if (auto error = connection_->stream->write_all({bytes, text.size()})) return error->to_error();
  return quarn::ok();
}

quarn::Result<std::optional<std::string>> FrameChannel::read_line(std::optional<steady_clock::time_point> deadline) {
  // Dereferences connection_ unchecked; read_frame checks it before calling.
  Connection& c = *connection_;
  for (;;) {
    if (c.begin < c.end) {
      // The frame starts with the first byte taken from the buffer, whichever
      // read brought it in: an earlier read may have carried the end of one
      // line and the start of the next.
      if (!c.first_byte_at) c.first_byte_at = now_();
      const auto* from = c.buffer.data() + c.begin;
      const auto* to = c.buffer.data() + c.end;
      // Bytes up to the line feed join partial. begin then moves just past the LF, or to end when
      // no LF was found in this buffer.
      const auto* lf = std::find(from, to, std::uint8_t{'\n'});
      c.partial.append(reinterpret_cast<const char*>(from), static_cast<std::size_t>(lf - from));
      c.begin = lf == to ? c.end : static_cast<std::size_t>(lf - c.buffer.data()) + 1;
      // The size check runs before the line is returned, so even a complete line longer than
      // max_frame_bytes is rejected.
      if (c.partial.size() > limits_.max_frame_bytes) {
        return quarn::Error::format("pool frame exceeds {} bytes without a line feed", limits_.max_frame_bytes);
      }
      if (lf != to) {
        std::string line = std::move(c.partial);
        c.partial.clear();
        c.first_byte_at.reset();
        return std::optional<std::string>(std::move(line));
      }
      continue;
    }

    const auto now = now_();
    // The completion limit runs from the frame's first byte regardless of the caller's deadline,
    // so a peer trickling bytes cannot keep a frame open indefinitely.
    if (c.first_byte_at && now - *c.first_byte_at >= limits_.completion_limit) {
      return quarn::Error::format("pool connection stalled mid-frame: no line feed within {}",
                                  duration_text(limits_.completion_limit));
    }
    if (deadline) {
      // The deadline passed without a complete line, which is reported as an empty optional. Any
      // partial frame is kept for the next call.
      if (now >= *deadline) return std::optional<std::string>();
      auto left = *deadline - now;
      // Mid-frame, the socket wait is also capped by the time left under the completion limit, so
      // the stall check above fires on time.
      if (c.first_byte_at) left = std::min(left, *c.first_byte_at + limits_.completion_limit - now);
      QUARN_TRY_VOID(apply_read_timeout(timeout_for(left)));
    }

    IoResult got = c.stream->read(c.buffer);
    if (got.error) {
      if (!is_timeout(*got.error)) return got.error->to_error();
      // A timeout between frames means idleness. With no deadline, this is how a plain socket
      // timeout surfaces as no frame.
      if (!c.first_byte_at) return std::optional<std::string>();
      continue;  // mid-frame: the limits above decide how long to keep waiting
    }
    // A zero-byte read is end of stream.
    if (got.bytes == 0) {
      return quarn::Error(c.first_byte_at ? "pool connection closed mid-frame" : "pool connection closed");
    }
    // Each read refills the buffer from its start; this is reached only once begin has caught up
    // with end, so no buffered bytes are lost.
    c.begin = 0;
    c.end = got.bytes;
  }
}

quarn::Result<std::optional<Json>> FrameChannel::read_frame(std::optional<steady_clock::time_point> deadline) {
  if (!connection_) return quarn::Error("not connected");
  for (;;) {
    QUARN_TRY(std::optional<std::string> line, read_line(deadline));
    if (!line) return std::optional<Json>();
    std::string_view frame = strip_padding(*line);
    if (frame.empty()) continue;  // blank or padding-only lines are keep-alive noise, not idleness

    auto& log = stratum_logger();
    std::string text;
    const bool traced = log.should_log(spdlog::level::trace);
    if (traced) {
      text = utf8_lossy(frame);
      log.trace("<- {}", truncate_for_log(text));
    }
    auto parsed = quarn::parse_json(frame);
    if (!parsed) {
      // The lossy text is built only once, reusing the traced copy when tracing already produced
      // it.
      if (!traced) text = utf8_lossy(frame);
      // A hostile frame can be a megabyte; the message carries it shortened
      // the way trace lines are.
      return std::move(parsed).error().context(
          fmt::format("invalid JSON frame: {}", string_literal(truncate_for_log(text))));
    }
    return std::optional<Json>(std::move(parsed).value());
  }
}

quarn::Result<void> FrameChannel::apply_read_timeout(std::chrono::milliseconds timeout) {
  // An unchanged timeout skips the stream call. The value is cached only after the stream accepts
  // it, so a failed set is retried next time.
  if (cached_read_timeout_ == timeout) return quarn::ok();
  if (!connection_) return quarn::Error("not connected");
  QUARN_TRY_VOID(connection_->stream->set_read_timeout(timeout));
  cached_read_timeout_ = timeout;
  return quarn::ok();
}

}  // namespace kel_quarn_miner::pool::stratum
