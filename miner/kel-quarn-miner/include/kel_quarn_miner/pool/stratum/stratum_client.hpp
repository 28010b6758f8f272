#pragma once
// The pool client: JSON requests with numeric ids, replies matched by id, and
// job announcements pushed by the pool, over one TCP or TLS connection.

#include "kel_quarn_miner/pool/pool.hpp"
#include "kel_quarn_miner/pool/stratum/frame_channel.hpp"
#include "kel_quarn_miner/pool/stratum/json_text.hpp"
#include "kel_quarn_miner/pool/stratum/tcp_socket.hpp"

#include <chrono>
#include <cstdint>
#include <deque>
#include <optional>

namespace kel_quarn_miner::pool::stratum {

// Jobs announced while a reply is awaited are kept for next_event, at most
// this many, newest last: a pool that floods announcements and never answers
// must not fill memory, and only the newest job matters to the miners.
inline constexpr std::size_t kMaxQueuedJobs = 8;

struct StratumTimeouts {
  // The whole wait for an authorize, keepalive or submit reply, counted from
  // the request, whatever else arrives meanwhile.
  std::chrono::milliseconds reply_wait{15'000};
  TcpTimeouts tcp;  // connect per address, socket send/receive
  FrameLimits frames;
  MonotonicNow now = steady_now();
};

class StratumClient final : public PoolClient {
 public:
  explicit StratumClient(StratumConfig config, StratumTimeouts timeouts = {});

  quarn::Result<void> connect_and_authorize() override;
  std::optional<std::chrono::milliseconds> keepalive_interval() const override { return config_.keepalive_interval; }
  quarn::Result<void> keepalive() override;
  quarn::Result<std::optional<Job>> next_event(std::chrono::milliseconds timeout) override;
  quarn::Result<SubmitOutcome> submit(const Share& share) override;

  // The id of the last request sent on this connection (1 after authorize).
  std::uint64_t request_counter() const { return request_counter_; }
  std::size_t queued_jobs() const { return jobs_.size(); }

 private:
  struct Reply {
    std::optional<Json> result;
    std::optional<Json> error;
  };

  Json authorize_params() const;
  // Reads until the reply to `id` arrives or the reply wait has passed since
  // `sent_at`; jobs announced meanwhile join the queue once the reply is in,
  // and are dropped with the wait when it fails.
  quarn::Result<Reply> await_reply(std::uint64_t id, std::chrono::steady_clock::time_point sent_at);
  quarn::Result<void> send_request(std::uint64_t id, const char* method, Json params);

  StratumConfig config_;
  StratumTimeouts timeouts_;
  FrameChannel channel_;
  std::uint64_t request_counter_ = 0;
  std::deque<Job> jobs_;
};

// Each call returns a new, unconnected client holding its own copy of `config`.
PoolClientFactory make_stratum_client_factory(StratumConfig config, StratumTimeouts timeouts = {});

}  // namespace kel_quarn_miner::pool::stratum
