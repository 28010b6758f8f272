#pragma once
// The pool endpoint: --pool-host/--pool-port, or --pool host:port, with the
// fortune dialect's own defaults.

#include <quarn/error.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace kel_quarn_miner::config {

inline constexpr std::string_view kExamplePoolEndpoint = "pool.example.org:3365";
inline constexpr std::string_view kDefaultPoolHost = "127.0.0.1";
inline constexpr std::uint16_t kDefaultPoolPort = 3333;
// Where a fortune miner connects when no endpoint was given (TEST-NET-3 until
// the fortune operators publish their address).
inline constexpr std::string_view kFortuneDefaultHost = "203.0.113.60";
inline constexpr std::uint16_t kFortuneDefaultPort = 3360;

struct PoolEndpoint {
  std::string host;
  std::uint16_t port = 0;
  friend bool operator==(const PoolEndpoint&, const PoolEndpoint&) = default;
};

// `pool`, split at its last ":", wins over host and port. The host part is
// kept as written (it may be empty or bracketed); the port is decimal with an
// optional "+", at most 65535.
quarn::Result<PoolEndpoint> resolve_pool_endpoint(const std::optional<std::string>& pool, std::string host,
                                                  std::uint16_t port);

// For "fortune", the default host and port become the fortune pool's.
PoolEndpoint apply_protocol_defaults(PoolEndpoint endpoint, std::string_view protocol);

}  // namespace kel_quarn_miner::config
