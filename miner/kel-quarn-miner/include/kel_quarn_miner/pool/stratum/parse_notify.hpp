#pragma once
// The job announcement `mining.notify`.

#include "kel_quarn_miner/pool/pool.hpp"
#include "kel_quarn_miner/pool/stratum/json_text.hpp"

#include <quarn/error.hpp>

#include <cstdint>
#include <string_view>
#include <vector>

namespace kel_quarn_miner::pool::stratum {

// Hexadecimal digits in either case, two per byte. Errors: "odd number of
// hex digits", "invalid hex digit".
quarn::Result<std::vector<std::uint8_t>> decode_hex(std::string_view text);

// A Job from the `params` of a mining.notify: `job_id`, `header` (76 bytes)
// and `target` (32 bytes, big-endian) as texts, hex for the latter two, and an
// optional non-negative integer `height`. Logs the parsed job at debug level.
quarn::Result<Job> parse_notify(const Json& params);

}  // namespace kel_quarn_miner::pool::stratum
