#pragma once
// The contract between the engine and a mining pool: the job and share
// records, the outcome of a submission, the client configuration, and the
// abstract client that the engine's pool I/O thread drives.

#include <zk_pow/ffi/plain_proof.hpp>

#include <quarn/error.hpp>

#include <fmt/format.h>

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace kel_quarn_miner::pool {

using zk_pow::ffi::debug_string;
using zk_pow::ffi::PlainProof;
using zk_pow::ffi::ProofWireFormat;

inline constexpr std::size_t kHeaderLen = 76;
using HeaderBytes = std::array<std::uint8_t, kHeaderLen>;

// One unit of work announced by the pool. A plain value.
struct Job {
  std::optional<std::uint64_t> height;  // present only when the pool sent a non-negative integer
  std::string job_id;                   // echoed back on submission
  HeaderBytes header{};                 // the incomplete block header in its wire form
  std::uint32_t share_nbits = 0;        // the share target in compact form
  friend bool operator==(const Job&, const Job&) = default;
};

// What the engine submits. The client keeps nothing of it after submit.
struct Share {
  Job job;                          // the job the proof was found for
  std::optional<double> hashrate;   // the miner's self-measured hash rate
  PlainProof proof;
  friend bool operator==(const Share&, const Share&) = default;
};

class RejectReason {
 public:
  enum class Kind : std::uint8_t { StaleJob, Duplicate, LowDifficulty, Unauthorized, Other };

  static RejectReason stale_job() { return RejectReason(Kind::StaleJob, {}); }
  static RejectReason duplicate() { return RejectReason(Kind::Duplicate, {}); }
  static RejectReason low_difficulty() { return RejectReason(Kind::LowDifficulty, {}); }
  static RejectReason unauthorized() { return RejectReason(Kind::Unauthorized, {}); }
  static RejectReason other(std::string text) { return RejectReason(Kind::Other, std::move(text)); }

  Kind kind() const { return kind_; }
  const std::string& text() const { return text_; }  // empty unless Other

  friend bool operator==(const RejectReason&, const RejectReason&) = default;

 private:
  RejectReason(Kind kind, std::string text) : kind_(kind), text_(std::move(text)) {}
  Kind kind_;
  std::string text_;
};

// "StaleJob", ..., and for Other the text as a quoted, escaped literal: Other("bad \"proof\"").
std::string debug_string(const RejectReason& reason);

// The answer to a submission; a transport or protocol failure is an error
// instead. A share that cannot be put into a request at all (its layout or
// compression refuses it) was never sent: that is no fault of the connection,
// and sending it again would fail the same way.
class SubmitOutcome {
 public:
  enum class Kind : std::uint8_t { Accepted, Rejected, NotSent };

  static SubmitOutcome accepted() { return SubmitOutcome(Kind::Accepted, std::nullopt, {}); }
  static SubmitOutcome rejected(RejectReason reason) { return SubmitOutcome(Kind::Rejected, std::move(reason), {}); }
  static SubmitOutcome not_sent(std::string why) { return SubmitOutcome(Kind::NotSent, std::nullopt, std::move(why)); }

  Kind kind() const { return kind_; }
  bool is_accepted() const { return kind_ == Kind::Accepted; }
  // Precondition: kind() == Rejected.
  const RejectReason& reject_reason() const { return reason_.value(); }
  // Why the share could not be encoded; empty unless kind() == NotSent.
  const std::string& not_sent_reason() const { return why_; }

  friend bool operator==(const SubmitOutcome&, const SubmitOutcome&) = default;

 private:
  SubmitOutcome(Kind kind, std::optional<RejectReason> reason, std::string why)
      : kind_(kind), reason_(std::move(reason)), why_(std::move(why)) {}
  Kind kind_;
  std::optional<RejectReason> reason_;
  std::string why_;
};

// "Accepted", "Rejected(<reason>)" or "NotSent(\"<why>\")".
std::string debug_string(const SubmitOutcome& outcome);

struct Compression {
  enum class Kind : std::uint8_t { None, Zstd, Gzip };

  static Compression none() { return {Kind::None, 0}; }
  static Compression zstd(std::int32_t level) { return {Kind::Zstd, level}; }
  static Compression gzip(std::int32_t level) { return {Kind::Gzip, level}; }

  Kind kind = Kind::None;
  std::int32_t level = 0;  // meaningful for Zstd and Gzip
  friend bool operator==(const Compression&, const Compression&) = default;
};

// "None", "Zstd { level: 3 }", "Gzip { level: 6 }".
std::string debug_string(const Compression& compression);

// Everything a client needs; copied into each client the factory makes.
struct StratumConfig {
  std::string host;
  std::uint16_t port = 0;
  bool tls = false;
  bool tls_verify = false;
  std::string wallet;
  std::optional<std::string> worker;      // sent only when present and non-empty
  std::string agent;
  std::optional<std::string> login_type;  // when absent, derived from compression
  Compression compression;
  ProofWireFormat wire_format = ProofWireFormat::Official;
  std::string proof_field;
  bool report_hashrate = false;
  std::optional<std::chrono::milliseconds> keepalive_interval;  // absent: no keepalive
  bool log_events = false;
  bool log_shares = false;
  friend bool operator==(const StratumConfig&, const StratumConfig&) = default;
};

// A pool connection, used by one thread at a time.
class PoolClient {
 public:
  virtual ~PoolClient() = default;

  // Opens a fresh connection, authorizes and waits for the reply. Jobs that
  // arrive meanwhile are queued for next_event. On error the client stays
  // usable and this may be called again.
  virtual quarn::Result<void> connect_and_authorize() = 0;
  // The configured keepalive period; absent means no keepalive.
  virtual std::optional<std::chrono::milliseconds> keepalive_interval() const = 0;
  // One ping and its reply. An error means the connection is no longer trusted.
  virtual quarn::Result<void> keepalive() = 0;
  // The oldest queued job at once, or waits at most `timeout` (non-zero) for
  // one message: a job, or no job when nothing came or the message held none.
  virtual quarn::Result<std::optional<Job>> next_event(std::chrono::milliseconds timeout) = 0;
  // Sends the share's proof with its job's id and waits for the matching
  // reply. A proof that cannot be encoded is NotSent (nothing was written).
  virtual quarn::Result<SubmitOutcome> submit(const Share& share) = 0;
};

// Returns a new, unconnected client on every call; shared between threads.
using PoolClientFactory = std::function<std::unique_ptr<PoolClient>()>;

}  // namespace kel_quarn_miner::pool

template <>
struct fmt::formatter<kel_quarn_miner::pool::RejectReason> : fmt::formatter<std::string_view> {
  template <class FormatContext>
  auto format(const kel_quarn_miner::pool::RejectReason& r, FormatContext& ctx) const {
    return fmt::formatter<std::string_view>::format(kel_quarn_miner::pool::debug_string(r), ctx);
  }
};

template <>
struct fmt::formatter<kel_quarn_miner::pool::SubmitOutcome> : fmt::formatter<std::string_view> {
  template <class FormatContext>
  auto format(const kel_quarn_miner::pool::SubmitOutcome& o, FormatContext& ctx) const {
    return fmt::formatter<std::string_view>::format(kel_quarn_miner::pool::debug_string(o), ctx);
  }
};

template <>
struct fmt::formatter<kel_quarn_miner::pool::Compression> : fmt::formatter<std::string_view> {
  template <class FormatContext>
  auto format(const kel_quarn_miner::pool::Compression& c, FormatContext& ctx) const {
    return fmt::formatter<std::string_view>::format(kel_quarn_miner::pool::debug_string(c), ctx);
  }
};
