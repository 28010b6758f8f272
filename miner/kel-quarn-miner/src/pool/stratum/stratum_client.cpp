/*
 * Implements the pool client over a FrameChannel. connect_and_authorize opens the stream and sends
 * mining.authorize, keepalive sends mining.ping, submit encodes a proof and sends mining.submit,
 * and next_event hands out jobs. Each request waits in await_reply for the response with its id
 * under a single deadline; mining.notify jobs that arrive meanwhile are parsed and, once the reply
 * arrives, queued in jobs_, which next_event drains before reading the socket again. Request ids
 * restart at 1 for authorize on each connection and grow by one per later request.
 */
#include "kel_quarn_miner/pool/stratum/stratum_client.hpp"

#include "kel_quarn_miner/pool/stratum/incoming.hpp"
#include "kel_quarn_miner/pool/stratum/log_text.hpp"
#include "kel_quarn_miner/pool/stratum/parse_notify.hpp"
#include "kel_quarn_miner/pool/stratum/pool_stream.hpp"
#include "kel_quarn_miner/pool/stratum/reject_reason.hpp"
#include "kel_quarn_miner/pool/stratum/submission.hpp"
#include "kel_quarn_miner/pool/stratum/compression.hpp"
#include "stratum_logger.hpp"

#include <fmt/format.h>

#include <deque>

namespace kel_quarn_miner::pool::stratum {
namespace {

// Authorize is always the first request on a connection, so it has a fixed id and the counter
// restarts from it.
constexpr std::uint64_t kAuthorizeId = 1;

// Appends a job, dropping the oldest beyond the bound.
void keep_newest(std::deque<Job>& jobs, Job job) {
  jobs.push_back(std::move(job));
  // Once the bound is exceeded, the oldest jobs are dropped first, since newer announcements
  // supersede them.
  while (jobs.size() > kMaxQueuedJobs) {
    stratum_logger().debug("dropping job {} announced while awaiting a reply: newer jobs followed", jobs.front().job_id);
    jobs.pop_front();
  }
}

}  // namespace


StratumClient::StratumClient(StratumConfig config, StratumTimeouts timeouts)
    : config_(std::move(config)), timeouts_(std::move(timeouts)), channel_(timeouts_.frames, timeouts_.now) {}

Json StratumClient::authorize_params() const {
  Json params = Json::object();
  params["wallet"] = config_.wallet;
  params["agent"] = config_.agent;
  if (config_.worker && !config_.worker->empty()) params["worker"] = *config_.worker;
  // An explicit login type wins. Otherwise zstd compression is announced as type zstd, while gzip
  // or none sends no type.
  if (config_.login_type) {
    params["type"] = *config_.login_type;
  } else if (config_.compression.kind == Compression::Kind::Zstd) {
    params["type"] = "zstd";
  }
  return params;
}

quarn::Result<void> StratumClient::send_request(std::uint64_t id, const char* method, Json params) {
  Json request = Json::object();
  request["id"] = id;
  request["method"] = method;
  request["params"] = std::move(params);
  return channel_.write_frame(request);
}

quarn::Result<StratumClient::Reply> StratumClient::await_reply(std::uint64_t id,
                                                               std::chrono::steady_clock::time_point sent_at) {
  auto& log = stratum_logger();
  // One deadline for the whole wait: announcements and stray replies do not
  // extend it, or a pool that never answers but keeps talking would hold the
  // connection (and every share behind this one) for ever.
  const auto deadline = sent_at + timeouts_.reply_wait;
  // Jobs are gathered locally and published to jobs_ only when the matching reply arrives. On
  // error or timeout they are discarded.
  std::deque<Job> arrived;
  for (;;) {
    QUARN_TRY(std::optional<Json> frame, channel_.read_frame(deadline));
    if (!frame) {
      return quarn::Error::format("timed out waiting for reply id={} after {}", id, duration_text(timeouts_.reply_wait));
    }
    Incoming incoming = classify(*frame);
    if (auto* push = std::get_if<Notification>(&incoming)) {
      if (push->method == "mining.notify") {
        // A malformed notify is logged and skipped here, unlike in next_event where it is returned
        // as an error, so one bad push cannot fail the pending request.
        auto job = parse_notify(push->params);
        if (job.ok()) {
          keep_newest(arrived, std::move(job).value());
        } else {
          log.warn("failed to parse notify while awaiting reply: {}", job.error().message());
        }
      } else {
        log.debug("ignoring push {} while awaiting reply id={}", push->method, id);
      }
    } else if (auto* response = std::get_if<Response>(&incoming)) {
      if (id_matches(response->id, id)) {
        // Each job goes through keep_newest again, so jobs_ stays within the bound even if it
        // already held jobs.
        for (Job& job : arrived) keep_newest(jobs_, std::move(job));
        return Reply{std::move(response->result), std::move(response->error)};
      }
      // Replies with other ids, such as a late answer to an earlier request that timed out, are
      // skipped.
      log.debug("ignoring unmatched reply id={}", to_compact_json(response->id));
    }
  }
}

quarn::Result<void> StratumClient::connect_and_authorize() {
  QUARN_TRY(PoolStream stream,
            open_pool_stream({config_.host, config_.port, config_.tls, config_.tls_verify}, timeouts_.tcp));
  channel_.replace_stream(std::move(stream));
  // Queued jobs and the id counter belonged to the previous connection, so both are reset.
  jobs_.clear();
  request_counter_ = kAuthorizeId;

  auto& log = stratum_logger();
  Json params = authorize_params();
  if (config_.log_events) {
    // Reads worker and type back from params so the log shows what is actually sent.
    auto optional_text = [&](const char* name) {
      auto it = params.find(name);
      return debug_optional(it == params.end() ? std::nullopt : std::optional<std::string>(it->get<std::string>()));
    };
    log.debug("authorize: wallet={} worker={} agent={} type={}", config_.wallet, optional_text("worker"), config_.agent,
              optional_text("type"));
  }
  // sent_at is taken before the write, so the reply deadline also covers the time spent sending.
  const auto sent_at = channel_.now();
  QUARN_TRY_VOID(send_request(kAuthorizeId, "mining.authorize", std::move(params)));
  QUARN_TRY(Reply reply, await_reply(kAuthorizeId, sent_at));
  if (reply.error) return quarn::Error::format("authorize rejected: {}", to_compact_json(*reply.error));
  // Only a literal true counts. A missing result or any other value fails authorization, with the
  // value shown in the error.
  if (reply.result && *reply.result == Json(true)) {
    if (config_.log_events) {
      log.debug("Authorized with pool {}:{} as agent {} (proof encoding: {})", config_.host, config_.port,
                string_literal(config_.agent), config_.compression);
    }
    return quarn::ok();
  }
  return quarn::Error::format("authorize did not return result: true (got {})", json_debug(reply.result));
}

quarn::Result<void> StratumClient::keepalive() {
  // Pre-increment means the first request after authorize uses id 2.
  const std::uint64_t id = ++request_counter_;
  const auto sent_at = channel_.now();
  QUARN_TRY_VOID(send_request(id, "mining.ping", Json::object()));
  QUARN_TRY(Reply reply, await_reply(id, sent_at));
  if (reply.error) return quarn::Error::format("ping rejected: {}", to_compact_json(*reply.error));
  // Either "pong" or true is accepted as a successful ping.
  if (reply.result && (*reply.result == Json("pong") || *reply.result == Json(true))) {
    if (config_.log_events) stratum_logger().debug("pool keepalive ping/pong ok");
    return quarn::ok();
  }
  return quarn::Error::format("ping returned unexpected result: {}", json_debug(reply.result));
}

quarn::Result<std::optional<Job>> StratumClient::next_event(std::chrono::milliseconds timeout) {
  // Jobs queued during an earlier await_reply are delivered first, oldest first, without touching
  // the socket.
  if (!jobs_.empty()) {
    Job job = std::move(jobs_.front());
    jobs_.pop_front();
    return std::optional<Job>(std::move(job));
  }
  QUARN_TRY_VOID(channel_.apply_read_timeout(timeout));
  // No deadline is passed, so the socket timeout set above bounds the wait between frames.
  // Mid-frame, reads continue until the line ends or the completion limit fails it.
  QUARN_TRY(std::optional<Json> frame, channel_.read_frame());
  if (!frame) return std::optional<Job>();

  auto& log = stratum_logger();
  Incoming incoming = classify(*frame);
  if (auto* push = std::get_if<Notification>(&incoming)) {
    if (push->method == "mining.notify") {
      QUARN_TRY(Job job, parse_notify(push->params));
      return std::optional<Job>(std::move(job));
    }
    log.debug("ignoring non-notify push: {}", push->method);
  } else if (auto* response = std::get_if<Response>(&incoming)) {
    log.debug("ignoring stray reply id={} on job path", to_compact_json(response->id));
  }
  // Ignored frames and non-job pushes also return an empty optional, so callers see them the same
  // way as an idle timeout.
  return std::optional<Job>();
}

quarn::Result<SubmitOutcome> StratumClient::submit(const Share& share) {
  auto encoded_or = encode_proof(share.proof, config_.wire_format, config_.compression);
  // An encoding failure is reported as NotSent before an id is taken, so the counter does not
  // advance.
  if (!encoded_or) return SubmitOutcome::not_sent(encoded_or.error().message());
  EncodedProof encoded = std::move(encoded_or).value();
  const std::uint64_t id = ++request_counter_;
  // Hashrate is sent only when reporting is configured, and then only if the share carries one.
  const std::optional<double> hs = config_.report_hashrate ? share.hashrate : std::nullopt;
  const bool log_shares = config_.log_events && config_.log_shares;

  auto& log = stratum_logger();
  if (log_shares) {
    const auto& p = share.proof;
    log.debug(
        "Submitting share: id={} job_id={} proof shape=(m={},n={},k={},rank={}) wire={} raw={}B {}={}B base64={}B "
        "field={} hs={}",
        id, share.job.job_id, p.m, p.n, p.k, p.noise_rank, config_.wire_format, encoded.raw_bytes,
        compression_label(config_.compression), encoded.compressed_bytes, encoded.base64.size(), config_.proof_field,
        hs ? fmt::format("{:.2f}", *hs) : std::string("-"));
  }
  const auto sent_at = channel_.now();
  QUARN_TRY_VOID(send_request(id, "mining.submit",
                              submit_params(share.job.job_id, config_.proof_field, encoded.base64, hs)));
  QUARN_TRY(Reply reply, await_reply(id, sent_at));

  if (!reply.error) {
    if (reply.result && *reply.result == Json(true)) {
      if (log_shares) log.debug("Share id={} accepted by pool", id);
      return SubmitOutcome::accepted();
    }
    const std::string shown = json_debug(reply.result);
    if (config_.log_events) log.warn("Share id={} got unexpected result: {}", id, shown);
    // A reply with neither an error nor a true result counts as a rejection with reason Other, not
    // as a failure of the call.
    return SubmitOutcome::rejected(RejectReason::other(fmt::format("unexpected submit result: {}", shown)));
  }
  RejectReason reason = reject_reason_for(*reply.error);
  if (log_shares) log.info("Share id={} rejected: {} (raw error: {})", id, reason, to_compact_json(*reply.error));
  return SubmitOutcome::rejected(std::move(reason));
}

PoolClientFactory make_stratum_client_factory(StratumConfig config, StratumTimeouts timeouts) {
  // config is moved into the closure once and copied into each client, so every client built by
  // the factory has its own configuration.
  return [config = std::move(config), timeouts]() -> std::unique_ptr<PoolClient> {
    return std::make_unique<StratumClient>(config, timeouts);
  };
}

}  // namespace kel_quarn_miner::pool::stratum
