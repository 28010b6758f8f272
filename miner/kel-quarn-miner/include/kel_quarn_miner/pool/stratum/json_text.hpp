#pragma once
// JSON as the pool sees it: compact text with object keys in ascending byte
// order, integers exact, floats in shortest round-trip form, non-finite
// numbers as null, invalid UTF-8 replaced rather than refused.

#include <nlohmann/json.hpp>

#include <cstdint>
#include <optional>
#include <string>

namespace kel_quarn_miner::pool::stratum {

using Json = nlohmann::json;

std::string to_compact_json(const Json& value);

// The value's kind and content for log lines: Null, Bool(true), Number(1.5),
// String("x"), Array([1,2]), Object({"a":1}).
std::string json_debug(const Json& value);
// Some(<json_debug>) or None.
std::string json_debug(const std::optional<Json>& value);

// True when `id` is a JSON non-negative integer equal to `request`: 1 matches
// request 1; "1", 1.0 and -1 do not.
bool id_matches(const Json& id, std::uint64_t request);

}  // namespace kel_quarn_miner::pool::stratum
