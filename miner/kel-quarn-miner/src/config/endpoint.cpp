#include "kel_quarn_miner/config/endpoint.hpp"

#include "kel_quarn_miner/config/text.hpp"

namespace kel_quarn_miner::config {

quarn::Result<PoolEndpoint> resolve_pool_endpoint(const std::optional<std::string>& pool, std::string host,
                                                  std::uint16_t port) {
  if (!pool) return PoolEndpoint{std::move(host), port};
  // The last colon is used, so "a:b:3333" gives host "a:b" and port 3333; the port must be all
  // digits up to 65535, so "host:" or "host:70000" is refused.
  const auto colon = pool->rfind(':');
  if (colon == std::string::npos) {
    return quarn::Error::format("--pool must be host:port (e.g. {}), got '{}'", kExamplePoolEndpoint, *pool);
  }
  const auto parsed = parse_unsigned(std::string_view(*pool).substr(colon + 1), 65535);
  if (!parsed) return quarn::Error::format("invalid port in --pool: '{}'", *pool);
  return PoolEndpoint{pool->substr(0, colon), static_cast<std::uint16_t>(*parsed)};
}

quarn::Result<std::vector<PoolTarget>> resolve_pool_list(const std::optional<std::string>& pool, std::string host,
                                                         std::uint16_t port) {
  if (!pool) return std::vector<PoolTarget>{PoolTarget{PoolEndpoint{std::move(host), port}, std::nullopt}};
  std::vector<PoolTarget> out;
  std::size_t start = 0;
  for (;;) {
    const std::size_t comma = pool->find(',', start);
    const std::size_t end = comma == std::string::npos ? pool->size() : comma;
    std::string entry = pool->substr(start, end - start);
    // Only values containing a comma have their entries trimmed, so "a:1, b:2" yields "a:1" and
    // "b:2"; a doubled or trailing comma leaves an empty entry and is refused.
    const bool listed = comma != std::string::npos || start != 0;
    if (listed) entry = std::string(trim(entry));
    if (entry.empty()) return quarn::Error::format("empty entry in the --pool list '{}'", *pool);
    // Stays empty when neither prefix is present, leaving the transport choice to whoever consumes
    // the PoolTarget.
    std::optional<bool> tls;
    for (const auto& [prefix, on] : {std::pair<std::string_view, bool>{"tls://", true}, {"tcp://", false}}) {
      if (std::string_view(entry).substr(0, prefix.size()) == prefix) {
        tls = on;
        entry.erase(0, prefix.size());
        break;
      }
    }
    // The entry is passed as the pool text, so the empty host and zero port fallback are never
    // used here.
    QUARN_TRY(auto endpoint, resolve_pool_endpoint(entry, {}, 0));
    out.push_back(PoolTarget{std::move(endpoint), tls});
    if (comma == std::string::npos) break;
    start = comma + 1;
  }
  return out;
}

PoolEndpoint apply_protocol_defaults(PoolEndpoint endpoint, std::string_view protocol) {
  // The replacement compares against the generic defaults, so an explicit value equal to a default
  // is also swapped for the fortune one.
  if (protocol != "fortune") return endpoint;
  if (endpoint.host == kDefaultPoolHost) endpoint.host = kFortuneDefaultHost;
  if (endpoint.port == kDefaultPoolPort) endpoint.port = kFortuneDefaultPort;
  return endpoint;
}

}  // namespace kel_quarn_miner::config
