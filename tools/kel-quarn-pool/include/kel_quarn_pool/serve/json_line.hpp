#pragma once
// One line of a miner's conversation read as JSON, with limits: a value nested
// deeper than the limit, a number that does not fit a double, or anything
// that is not one JSON text is an error, never a value that is expensive or
// unsafe to copy or walk.

#include <quarn/error.hpp>
#include <quarn/json.hpp>

#include <nlohmann/json.hpp>

#include <cstddef>
#include <string_view>

namespace kel_quarn_pool::serve {

// Requests nest three deep ({"params":{"job_id":...}}); anything past the
// shared limit is refused.
inline constexpr std::size_t kMaxJsonDepth = quarn::kJsonMaxDepth;

quarn::Result<nlohmann::json> parse_json_line(std::string_view line, std::size_t max_depth = kMaxJsonDepth);

}  // namespace kel_quarn_pool::serve
