#pragma once
// The API's bodies, rendered from one snapshot: /summary as JSON, /metrics in
// the Prometheus text exposition format (version 0.0.4).

#include "kel_quarn_miner/monitor/snapshot.hpp"

#include <nlohmann/json.hpp>

#include <string>

namespace kel_quarn_miner::monitor {

nlohmann::json summary_json(const RigSnapshot& rig);

// Compact JSON, keys in ascending byte order, one line ending in a line feed.
std::string summary_text(const RigSnapshot& rig);

std::string metrics_text(const RigSnapshot& rig);

// A label value with backslash, double quote and line feed escaped.
std::string escape_label(const std::string& value);

}  // namespace kel_quarn_miner::monitor
