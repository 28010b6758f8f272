/*
 * Records each share decision in two ways: a readable line through the named logger and, when open
 * was given a path, one JSON object per line appended to that file. record always logs first, then
 * returns early when no file is open. Otherwise it builds the JSON text outside the lock and holds
 * the mutex only for the write and flush, so lines from concurrent records do not interleave. An
 * event without a code counts as accepted, and its log line reads the decision's tile and decoded
 * details, so accepted events carry both.
 */
#include "kel_quarn_pool/serve/share_log.hpp"

#include "kel_quarn_pool/codec/hex.hpp"

#include <quarn/log.hpp>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <cerrno>
#include <chrono>
#include <ctime>
#include <cstring>

namespace kel_quarn_pool::serve {
namespace {

std::shared_ptr<spdlog::logger> logger() { return quarn::log::get("kel_quarn_pool::serve::share_log"); }

// RFC 3339 with milliseconds, as in the log lines.
std::string utc_now() {
  // Flooring to milliseconds keeps the fraction printed below in 0..999, and to_time_t then gives
  // whole seconds for gmtime_r.
  const auto now = std::chrono::floor<std::chrono::milliseconds>(std::chrono::system_clock::now());
  const std::time_t seconds = std::chrono::system_clock::to_time_t(now);
  std::tm tm{};
  gmtime_r(&seconds, &tm);
  // tm_year counts from 1900 and tm_mon from 0, hence the offsets; the millisecond field is the
  // time since the epoch modulo one second.
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}.{:03}Z", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour,
                     tm.tm_min, tm.tm_sec, (now.time_since_epoch() % std::chrono::seconds(1)).count());
}

nlohmann::json to_json(const ShareEvent& e) {
  nlohmann::json j;
  j["time"] = utc_now();
  j["login"] = e.login;
  j["peer"] = e.peer;
  j["dialect"] = e.dialect;
  j["job_id"] = e.job_id;
  // Acceptance is derived only from the absence of a code, and the code key is JSON null for
  // accepted shares.
  j["accepted"] = !e.code.has_value();
  j["code"] = e.code ? nlohmann::json(static_cast<int>(*e.code)) : nlohmann::json();
  j["reason"] = e.reason;
  j["detail"] = e.detail;
  j["hs"] = e.hashrate ? nlohmann::json(*e.hashrate) : nlohmann::json();
  // Keys from the decision appear only when one is attached, and the decoded and tile groups only
  // when each is present, so readers must treat all of them as optional.
  if (e.decision != nullptr) {
    const ShareDecision& d = *e.decision;
    j["verify_ms"] = d.verify_time.count();
    if (d.decoded) {
      j["compression"] = std::string(codec::compression_name(d.decoded->compression));
      j["payload_bytes"] = d.decoded->payload_bytes;
      j["proof_bytes"] = d.decoded->proof_bytes;
    }
    if (d.tile) {
      j["tile"] = d.tile->tile;
      j["first_row"] = d.tile->first_row;
      j["first_col"] = d.tile->first_col;
      j["digest"] = codec::encode_hex(d.tile->digest);
      // Rows by columns of the tile, e.g. "16x16" when both patterns have 16 elements.
      j["tile_shape"] = fmt::format("{}x{}", d.tile->configuration.rows_pattern.element_count(),
                                    d.tile->configuration.cols_pattern.element_count());
      j["k"] = d.tile->configuration.k;
      j["noise_rank"] = d.tile->configuration.noise_rank;
    }
  }
  return j;
}

void log_line(const ShareEvent& e) {
  const ShareDecision* d = e.decision;
  if (!e.code) {
    logger()->info("{} share accepted: job {} tile {} digest {}… ({} {} B, verified in {:.1f} ms)", e.login, e.job_id,
                   d->tile->tile, codec::encode_hex(std::span(d->tile->digest).first<8>()),
                   codec::compression_name(d->decoded->compression), d->decoded->payload_bytes, d->verify_time.count());
    return;
  }
  logger()->warn("{} share rejected ({} {}): {} (job {})", e.login, static_cast<int>(*e.code), e.reason, e.detail,
                 e.job_id);
}

}  // namespace

quarn::Result<ShareLog> ShareLog::open(const std::optional<std::filesystem::path>& path) {
  ShareLog log;
  // Without a path the log holds no file, and record only writes log lines.
  if (path) {
    std::FILE* f = std::fopen(path->c_str(), "a");
    // On failure nothing is kept open, and the error names the path and the errno text.
    if (f == nullptr) return quarn::Error::format("cannot open {} for appending: {}", path->string(), std::strerror(errno));
    log.file_.reset(f);
  }
  return log;
}

void ShareLog::record(const ShareEvent& event) {
  log_line(event);
  if (!file_) return;
  // Indent -1 gives a single line, and the newline makes the file JSON Lines; the replace handler
  // turns invalid UTF-8 in strings such as login or detail into replacement characters instead of
  // throwing.
  const std::string line = to_json(event).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) + "\n";
  std::lock_guard lock(*mutex_);
  std::fwrite(line.data(), 1, line.size(), file_.get());
  // Each line is flushed at once, so the file is up to date after every share.
  std::fflush(file_.get());
}

}  // namespace kel_quarn_pool::serve
