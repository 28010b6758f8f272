#pragma once
// One miner connection's conversation, without the socket: requests in,
// replies and job announcements out.

#include "kel_quarn_pool/serve/job_book.hpp"
#include "kel_quarn_pool/serve/login.hpp"
#include "kel_quarn_pool/serve/share_judge.hpp"
#include "kel_quarn_pool/serve/share_log.hpp"
#include "kel_quarn_pool/serve/tally.hpp"
#include "kel_quarn_pool/serve/verification_slots.hpp"

#include <nlohmann/json.hpp>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kel_quarn_pool::serve {

using Json = nlohmann::json;  // objects keep their keys in ascending order

// What every connection shares.
struct PoolCore {
  JobBook& jobs;
  Tally& tally;
  ShareLog& share_log;
  std::string proof_field = "plain_proof";
  JudgeLimits limits;  // see limits_for: the served shape and what it bounds
  VerificationSlots* slots = nullptr;  // none: no bound on concurrent verifications
};

// A fuzz target drives a Session with handle_line: any bytes in, replies out.
class Session {
 public:
  Session(PoolCore& core, std::string peer) : core_(core), peer_(std::move(peer)) {}

  // The replies to one line as it came off the wire (without its line feed):
  // an error reply for a line that is not a JSON text within the limits of
  // parse_json_line, none for a blank line, otherwise handle's.
  std::vector<Json> handle_line(std::string_view line);
  // The replies to one message, in order; none for a message without an id.
  std::vector<Json> handle(const Json& message);
  // The mining.notify of the login's current job when it has not been sent
  // yet (none before authorization). Fails only when a job cannot be made.
  quarn::Result<std::optional<Json>> announce(Clock::time_point now);

  // The reply to a line that is not JSON.
  static Json parse_error_reply(const std::string& what);

  const std::optional<Login>& login() const { return login_; }

 private:
  Json authorize(const Json& id, const Json& params);
  Json submit(const Json& id, const Json& params);
  Json ping(const Json& id) const;
  Json refuse_share(const Json& id, RejectCode code, std::string reason, std::string detail, const std::string& job_id,
                    const ShareDecision* decision, std::optional<double> hashrate);

  PoolCore& core_;
  const std::string peer_;
  std::optional<Login> login_;
  Dialect dialect_ = Dialect::Lucky;
  std::string announced_job_id_;
};

}  // namespace kel_quarn_pool::serve
