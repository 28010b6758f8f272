#include "kel_quarn_miner/pool/stratum/json_text.hpp"

#include <fmt/format.h>

namespace kel_quarn_miner::pool::stratum {

std::string to_compact_json(const Json& value) {
  // nlohmann keeps object members in a std::map, so keys come out in
  // ascending byte order; dump() writes doubles in shortest round-trip form
  // and NaN or infinity as null.
  return value.dump(-1, ' ', false, Json::error_handler_t::replace);
}

std::string json_debug(const Json& value) {
  switch (value.type()) {
    case Json::value_t::null: return "Null";
    case Json::value_t::boolean: return fmt::format("Bool({})", value.get<bool>());
    case Json::value_t::number_integer:
    case Json::value_t::number_unsigned:
    case Json::value_t::number_float: return fmt::format("Number({})", to_compact_json(value));
    case Json::value_t::string: return fmt::format("String({})", to_compact_json(value));
    case Json::value_t::array: return fmt::format("Array({})", to_compact_json(value));
    case Json::value_t::object: return fmt::format("Object({})", to_compact_json(value));
    default: return to_compact_json(value);
  }
}

std::string json_debug(const std::optional<Json>& value) {
  return value ? fmt::format("Some({})", json_debug(*value)) : std::string("None");
}

bool id_matches(const Json& id, std::uint64_t request) {
  if (id.is_number_unsigned()) return id.get<std::uint64_t>() == request;
  if (id.is_number_integer()) {
    const auto signed_id = id.get<std::int64_t>();
    return signed_id >= 0 && static_cast<std::uint64_t>(signed_id) == request;
  }
  return false;
}

}  // namespace kel_quarn_miner::pool::stratum
