/*
 * Parses one line as JSON within a depth limit, prefixing any failure with "invalid JSON: ".
 */
#include "kel_quarn_pool/serve/json_line.hpp"

#include <quarn/json.hpp>

namespace kel_quarn_pool::serve {

quarn::Result<nlohmann::json> parse_json_line(std::string_view line, std::size_t max_depth) {
  auto value = quarn::parse_json(line, max_depth);
  if (!value) return quarn::Error::format("invalid JSON: {}", value.error().message());
  return value;
}

}  // namespace kel_quarn_pool::serve
