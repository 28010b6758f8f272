#include "kel_quarn_miner/pool/stratum/frame_channel.hpp"

#include "kel_quarn_miner/pool/stratum/log_text.hpp"
#include "stratum_logger.hpp"

#include <algorithm>
#include <string_view>

namespace kel_quarn_miner::pool::stratum {
namespace {

bool is_frame_padding(char c) { return c == '\0' || c == '\n' || c == '\r'; }

std::string_view strip_padding(std::string_view text) {
  while (!text.empty() && is_frame_padding(text.front())) text.remove_prefix(1);
  while (!text.empty() && is_frame_padding(text.back())) text.remove_suffix(1);
  return text;
}

}  // namespace

void FrameChannel::replace_stream(PoolStream stream) {
  connection_ = std::make_unique<Connection>(std::move(stream));
  cached_read_timeout_.reset();
}

quarn::Result<void> FrameChannel::write_frame(const Json& value) {
  std::string text = to_compact_json(value);
  auto& log = stratum_logger();
  if (log.should_log(spdlog::level::trace)) log.trace("-> {}", truncate_for_log(text));
  if (!connection_) return quarn::Error("not connected");
  text.push_back('\n');
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(text.data());
  if (auto error = connection_->stream.write_all({bytes, text.size()})) return error->to_error();
  return quarn::ok();
}

quarn::Result<FrameChannel::LineStatus> FrameChannel::read_line(std::string& line) {
  Connection& c = *connection_;
  std::optional<std::chrono::steady_clock::time_point> first_byte_at;
  for (;;) {
    if (c.begin == c.end) {
      IoResult got = c.stream.read(c.buffer);
      if (got.error) {
        if (!is_timeout(*got.error)) return got.error->to_error();
        if (line.empty()) return LineStatus::Idle;
        if (std::chrono::steady_clock::now() - *first_byte_at >= limits_.completion_limit) {
          return quarn::Error::format("pool connection stalled mid-frame: no line feed within {}",
                                      duration_text(limits_.completion_limit));
        }
        continue;
      }
      if (got.bytes == 0) {
        return quarn::Error(line.empty() ? "pool connection closed" : "pool connection closed mid-frame");
      }
      c.begin = 0;
      c.end = got.bytes;
      if (!first_byte_at) first_byte_at = std::chrono::steady_clock::now();
    }
    const auto* from = c.buffer.data() + c.begin;
    const auto* to = c.buffer.data() + c.end;
    const auto* lf = std::find(from, to, std::uint8_t{'\n'});
    const bool complete = lf != to;
    const auto* stop = complete ? lf + 1 : to;
    line.append(reinterpret_cast<const char*>(from), static_cast<std::size_t>(stop - from));
    c.begin += static_cast<std::size_t>(stop - from);
    const std::size_t content = line.size() - (complete ? 1 : 0);
    if (content > limits_.max_frame_bytes) {
      return quarn::Error::format("pool frame exceeds {} bytes without a line feed", limits_.max_frame_bytes);
    }
    if (complete) return LineStatus::Complete;
  }
}

quarn::Result<std::optional<Json>> FrameChannel::read_frame() {
  if (!connection_) return quarn::Error("not connected");
  for (;;) {
    std::string line;
    QUARN_TRY(LineStatus status, read_line(line));
    if (status == LineStatus::Idle) return std::optional<Json>();
    std::string_view frame = strip_padding(line);
    if (frame.empty()) continue;  // blank or padding-only lines are keep-alive noise, not idleness

    auto& log = stratum_logger();
    std::string text;
    const bool traced = log.should_log(spdlog::level::trace);
    if (traced) {
      text = utf8_lossy(frame);
      log.trace("<- {}", truncate_for_log(text));
    }
    try {
      return std::optional<Json>(Json::parse(frame));
    } catch (const Json::parse_error& e) {
      if (!traced) text = utf8_lossy(frame);
      return quarn::Error(e.what()).context(fmt::format("invalid JSON frame: {}", string_literal(text)));
    }
  }
}

quarn::Result<void> FrameChannel::apply_read_timeout(std::chrono::milliseconds timeout) {
  if (cached_read_timeout_ == timeout) return quarn::ok();
  if (!connection_) return quarn::Error("not connected");
  QUARN_TRY_VOID(set_receive_timeout(connection_->stream.socket(), timeout));
  cached_read_timeout_ = timeout;
  return quarn::ok();
}

}  // namespace kel_quarn_miner::pool::stratum
