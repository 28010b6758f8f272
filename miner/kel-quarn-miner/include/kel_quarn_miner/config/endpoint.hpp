#pragma once
// The pool endpoint: --pool-host/--pool-port, or --pool host:port, with the
// fortune dialect's own defaults.

#include <quarn/error.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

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

// One pool of the --pool list, with the TLS choice of its tls:// or tcp://
// prefix (absent: --pool-tls decides).
struct PoolTarget {
  PoolEndpoint endpoint;
  std::optional<bool> tls;
  friend bool operator==(const PoolTarget&, const PoolTarget&) = default;
};

// The pools in order, the first being the primary. Without `pool`, host and
// port; a `pool` without commas or prefix is resolved exactly as by
// resolve_pool_endpoint. A comma list gives one pool per entry (surrounding
// spaces ignored); each entry may start with tls:// or tcp://. An entry's
// errors name that entry.
quarn::Result<std::vector<PoolTarget>> resolve_pool_list(const std::optional<std::string>& pool, std::string host,
                                                         std::uint16_t port);

// For "fortune", the default host and port become the fortune pool's.
PoolEndpoint apply_protocol_defaults(PoolEndpoint endpoint, std::string_view protocol);

}  // namespace kel_quarn_miner::config
