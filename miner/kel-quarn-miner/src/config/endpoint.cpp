#include "kel_quarn_miner/config/endpoint.hpp"

#include "kel_quarn_miner/config/text.hpp"

namespace kel_quarn_miner::config {

quarn::Result<PoolEndpoint> resolve_pool_endpoint(const std::optional<std::string>& pool, std::string host,
                                                  std::uint16_t port) {
  if (!pool) return PoolEndpoint{std::move(host), port};
  const auto colon = pool->rfind(':');
  if (colon == std::string::npos) {
    return quarn::Error::format("--pool must be host:port (e.g. {}), got '{}'", kExamplePoolEndpoint, *pool);
  }
  const auto parsed = parse_unsigned(std::string_view(*pool).substr(colon + 1), 65535);
  if (!parsed) return quarn::Error::format("invalid port in --pool: '{}'", *pool);
  return PoolEndpoint{pool->substr(0, colon), static_cast<std::uint16_t>(*parsed)};
}

PoolEndpoint apply_protocol_defaults(PoolEndpoint endpoint, std::string_view protocol) {
  if (protocol != "fortune") return endpoint;
  if (endpoint.host == kDefaultPoolHost) endpoint.host = kFortuneDefaultHost;
  if (endpoint.port == kDefaultPoolPort) endpoint.port = kFortuneDefaultPort;
  return endpoint;
}

}  // namespace kel_quarn_miner::config
