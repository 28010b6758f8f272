#pragma once
// Values shared by the session and submission tests.

#include "kel_quarn_miner/pool/pool.hpp"
#include "kel_quarn_miner/pool/stratum/stratum_client.hpp"

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

namespace kel_quarn_miner::pool::stratum::testing {

// A plain-TCP client of 127.0.0.1:port with short replies waits (500 ms).
StratumConfig loopback_config(std::uint16_t port);
StratumTimeouts quick_timeouts();

// A 76-byte header whose bytes all equal `fill`, as hex.
std::string header_hex(std::uint8_t fill);
// The mining.notify line for job `job_id` (header filled with `fill`).
std::string notify_line(const std::string& job_id, std::uint8_t fill = 1);
// {"id":<id>,"result":true,"error":null}
std::string accept_line(std::uint64_t id);

// A small proof with opened leaves, siblings and row indices in both matrices.
PlainProof sample_proof();
Share sample_share(std::optional<double> hashrate = std::nullopt);

}  // namespace kel_quarn_miner::pool::stratum::testing
