/*
 * Maps a stratum error object to a RejectReason. Codes 21 to 24 select stale job, duplicate, low
 * difficulty and unauthorized; every other code becomes Other, carrying the code and the msg text.
 */
#include "kel_quarn_miner/pool/stratum/reject_reason.hpp"

#include <fmt/format.h>

#include <cstdint>
#include <limits>
#include <string>

namespace kel_quarn_miner::pool::stratum {
namespace {

std::int64_t error_code(const Json& error) {
  // -1 stands for a missing, non-integer or out-of-range code and lands in the Other case. For
  // example, an error with no code yields "code -1: ".
  if (!error.is_object()) return -1;
  auto it = error.find("code");
  if (it == error.end()) return -1;
  if (it->is_number_unsigned()) {
    const auto code = it->get<std::uint64_t>();
    return code <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()) ? static_cast<std::int64_t>(code)
                                                                                         : -1;
  }
  if (it->is_number_integer()) return it->get<std::int64_t>();
  return -1;
}

std::string error_msg(const Json& error) {
  if (!error.is_object()) return {};
  auto it = error.find("msg");
  return it != error.end() && it->is_string() ? it->get<std::string>() : std::string();
}

}  // namespace

RejectReason reject_reason_for(const Json& error) {
  const std::int64_t code = error_code(error);
  switch (code) {
    case 21: return RejectReason::stale_job();
    case 22: return RejectReason::duplicate();
    case 23: return RejectReason::low_difficulty();
    case 24: return RejectReason::unauthorized();
    default: return RejectReason::other(fmt::format("code {}: {}", code, error_msg(error)));
  }
}

}  // namespace kel_quarn_miner::pool::stratum
