/*
 * Speaks the line-based JSON-RPC protocol for one connection. handle_line parses a line and handle
 * dispatches authorize, submit and ping; replies always carry error, id and result. authorize sets
 * login and dialect once. submit reports the hashrate, checks the job is current, screens the
 * proof, verifies it while holding a verification slot, and records every outcome in the tally and
 * share log. announce yields a mining.notify only when the login's current job differs from the
 * last one sent.
 */
#include "kel_quarn_pool/serve/session.hpp"

#include "kel_quarn_pool/codec/hex.hpp"
#include "kel_quarn_pool/serve/json_line.hpp"

#include <quarn/log.hpp>

#include <fmt/format.h>

#include <cmath>

namespace kel_quarn_pool::serve {
namespace {

constexpr int kProtocolError = 20;
const std::string kNoLogin = "(not authorized)";

std::shared_ptr<spdlog::logger> logger() { return quarn::log::get("kel_quarn_pool::serve::session"); }

Json result_reply(const Json& id, Json result) {
  return Json{{"error", nullptr}, {"id", id}, {"result", std::move(result)}};
}

Json error_reply(const Json& id, int code, std::string msg) {
  return Json{{"error", Json{{"code", code}, {"msg", std::move(msg)}}}, {"id", id}, {"result", nullptr}};
}

std::optional<std::string> text_member(const Json& object, const char* name) {
  if (!object.is_object()) return std::nullopt;
  const auto it = object.find(name);
  if (it == object.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

}  // namespace

Json Session::parse_error_reply(const std::string& what) {
  // parse_json_line already adds the prefix, so it is not added twice.
  return error_reply(nullptr, kProtocolError, what.starts_with("invalid JSON") ? what : "invalid JSON: " + what);
}

std::vector<Json> Session::handle_line(std::string_view line) {
  // Blank lines are ignored and get no reply.
  if (line.find_first_not_of(" \t\r") == std::string_view::npos) return {};
  auto message = parse_json_line(line);
  if (!message.ok()) return {parse_error_reply(message.error().message())};
  return handle(*message);
}

std::vector<Json> Session::handle(const Json& message) {
  // The id is taken only from an object; otherwise it stays null.
  const Json id = message.is_object() && message.contains("id") ? message["id"] : Json();
  if (!message.is_object()) return {error_reply(id, kProtocolError, "a request must be a JSON object")};
  const auto method = text_member(message, "method");
  if (!method) {
    if (id.is_null()) return {};  // a stray reply of ours, echoed back: nothing to answer
    return {error_reply(id, kProtocolError, "a request needs a method")};
  }
  // A request without params is treated as having an empty object.
  const Json params = message.contains("params") ? message["params"] : Json::object();
  Json reply;
  if (*method == "mining.authorize") {
    reply = authorize(id, params);
  } else if (*method == "mining.submit") {
    reply = submit(id, params);
  } else if (*method == "mining.ping") {
    reply = ping(id);
  } else {
    reply = error_reply(id, kProtocolError, "unknown method " + *method);
  }
  // A request without id is still acted on, but gets no reply.
  if (id.is_null()) return {};
  return {std::move(reply)};
}

Json Session::authorize(const Json& id, const Json& params) {
  // Only one authorize is allowed per connection.
  if (login_) return error_reply(id, kProtocolError, "already authorized as " + login_->label());
  const auto wallet = text_member(params, "wallet");
  if (!wallet || wallet->empty()) {
    return error_reply(id, static_cast<int>(RejectCode::Unauthorized), "wallet must not be empty");
  }
  const auto type = text_member(params, "type");
  const auto dialect = dialect_of_type(type);
  // dialect is empty only when a type was given and is unknown, so *type is present here.
  if (!dialect) return error_reply(id, kProtocolError, fmt::format("unsupported type \"{}\"", *type));
  auto worker = text_member(params, "worker");
  // An empty worker name counts as no worker.
  if (worker && worker->empty()) worker.reset();
  login_ = Login{*wallet, worker};
  dialect_ = *dialect;
  logger()->info("{} authorized as {} ({} dialect, agent {})", peer_, login_->label(), dialect_name(dialect_),
                 text_member(params, "agent").value_or("-"));
  return result_reply(id, true);
}

Json Session::ping(const Json& id) const {
  // Ping exists only in the Fortune dialect; Lucky gets the same answer as for an unknown method.
  if (dialect_ != Dialect::Fortune) return error_reply(id, kProtocolError, "unknown method mining.ping");
  return result_reply(id, "pong");
}

Json Session::submit(const Json& id, const Json& params) {
  std::optional<double> hashrate;
  // Non-finite hs values are dropped. A negative value is still logged with the share but never
  // reported to the job book.
  if (params.is_object() && params.contains("hs") && params["hs"].is_number()) {
    const double hs = params["hs"].get<double>();
    if (std::isfinite(hs)) hashrate = hs;
  }
  // Job ids are hex counters starting at 1, so a missing id ("") matches no job and is refused as
  // stale.
  const std::string job_id = text_member(params, "job_id").value_or("");
  if (!login_) {
    return refuse_share(id, RejectCode::Unauthorized, "not authorized", "mining.authorize first", job_id, nullptr,
                        hashrate);
  }
  const std::string login = login_->label();
  if (hashrate && *hashrate >= 0) core_.jobs.report_hashrate(login, *hashrate);
  const auto record = core_.jobs.find(login, job_id);
  if (!record) {
    return refuse_share(id, RejectCode::StaleJob, "stale job", fmt::format("job \"{}\" is unknown or superseded", job_id),
                        job_id, nullptr, hashrate);
  }
  const auto proof = text_member(params, core_.proof_field.c_str());
  if (!proof) {
    return refuse_share(id, RejectCode::Invalid, "undecodable proof", fmt::format("no {} text", core_.proof_field),
                        job_id, nullptr, hashrate);
  }
  // The cheap size check runs before a verification slot is taken.
  if (const auto early = screen_share(*proof, core_.limits)) {
    return refuse_share(id, *early->code, early->reason, early->detail, job_id, &*early, hashrate);
  }
  // The lease lasts until submit returns, which bounds how many proofs are verified at once.
  VerificationSlots::Lease slot;
  if (core_.slots != nullptr) {
    slot = core_.slots->acquire();
    if (!slot) return error_reply(id, kProtocolError, "the pool is stopping");
  }
  const ShareDecision decision = judge_share(*record, *proof, proof_layout(dialect_), core_.limits);
  if (!decision.accepted()) {
    return refuse_share(id, *decision.code, decision.reason, decision.detail, job_id, &decision, hashrate);
  }
  core_.jobs.share_accepted(login, job_id, Clock::now());
  core_.tally.record(login, std::nullopt);
  core_.share_log.record(ShareEvent{login, peer_, std::string(dialect_name(dialect_)), job_id, std::nullopt, "", "",
                                    &decision, hashrate});
  return result_reply(id, true);
}

Json Session::refuse_share(const Json& id, RejectCode code, std::string reason, std::string detail,
                           const std::string& job_id, const ShareDecision* decision, std::optional<double> hashrate) {
  // Shares sent before authorize are counted under a placeholder label.
  const std::string login = login_ ? login_->label() : kNoLogin;
  core_.tally.record(login, reason);
  core_.share_log.record(
      ShareEvent{login, peer_, std::string(dialect_name(dialect_)), job_id, code, reason, detail, decision, hashrate});
  return error_reply(id, static_cast<int>(code), reason + ": " + detail);
}

quarn::Result<std::optional<Json>> Session::announce(Clock::time_point now) {
  if (!login_) return std::optional<Json>();
  QUARN_TRY(const auto record, core_.jobs.current(login_->label(), now));
  const Job& job = record->job();
  // Nothing is sent while the current job is the one already announced.
  if (job.job_id == announced_job_id_) return std::optional<Json>();
  announced_job_id_ = job.job_id;
  return std::optional<Json>(Json{{"method", "mining.notify"},
                                  {"params", Json{{"header", codec::encode_hex(job.header)},
                                                  {"height", job.height},
                                                  {"job_id", job.job_id},
                                                  {"target", codec::encode_hex(job.target_be)}}}});
}

}  // namespace kel_quarn_pool::serve
