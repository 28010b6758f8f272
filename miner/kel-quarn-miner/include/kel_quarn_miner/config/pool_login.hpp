#pragma once
// The two pool logins on the same pool: the user's, and the developer-fee
// login that receives 2% of every GPU's time.

#include "kel_quarn_miner/config/endpoint.hpp"
#include "kel_quarn_miner/pool/pool.hpp"

#include <quarn/error.hpp>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace kel_quarn_miner::config {

// The developer-fee login's address (bech32m).
inline constexpr std::string_view kDeveloperWallet =
    "quarn1qjl0q4t997f5q3jtd03y9jftt6u68qlca7rtfaw34u2ffxm9h0w3qpjgfmd";
inline constexpr std::string_view kDevfeeWorker = "devfee";
inline constexpr auto kFortuneKeepalive = std::chrono::seconds(35);

// "auto" and "zstd" → zstd at zstd_level; "gzip" → gzip at gzip_level; "none".
// The level of the chosen compressor must be one it accepts: zstd's own range
// (negative levels included), 0 to 9 for gzip.
quarn::Result<pool::Compression> compression_from(std::string_view name, std::int32_t zstd_level,
                                                  std::uint32_t gzip_level);

// "auto" → official for fortune, legacy-dense for lucky and stratum.
quarn::Result<pool::ProofWireFormat> wire_format_from(std::string_view name, std::string_view protocol);

// "stratum", "lucky" or "fortune".
quarn::Result<void> check_protocol(std::string_view protocol);

struct UserLogin {
  std::string protocol;
  PoolEndpoint endpoint;
  bool tls = true;
  bool tls_verify = false;
  std::string wallet;
  std::optional<std::string> worker;
  std::string agent;
  pool::Compression compression;
  pool::ProofWireFormat wire_format = pool::ProofWireFormat::LegacyDense;
  std::string proof_field;
  bool report_hashrate = true;
  bool log_shares = false;
};

// The user's login; the fortune dialect adds login type "v2" and a 35 s keepalive.
pool::StratumConfig user_stratum_config(const UserLogin& login);

// The same pool and settings for the developer wallet, worker "devfee".
pool::StratumConfig devfee_stratum_config(const pool::StratumConfig& user, bool log_devfee);

// Some("v2") or None, as the start-up line shows the login type.
std::string debug_login_type(const std::optional<std::string>& login_type);

}  // namespace kel_quarn_miner::config
