#pragma once
// What an incoming frame is: a push from the pool, a reply, or neither.

#include "kel_quarn_miner/pool/stratum/json_text.hpp"

#include <optional>
#include <string>
#include <variant>

namespace kel_quarn_miner::pool::stratum {

struct Notification {
  std::string method;
  Json params;  // null when the member is absent
};

struct Response {
  Json id;
  std::optional<Json> result;  // absent when missing or JSON null
  std::optional<Json> error;   // absent when missing or JSON null
};

struct Ignored {};

using Incoming = std::variant<Notification, Response, Ignored>;

// A text `method` makes a notification whatever else the value holds; else
// an `id` member (any type, null too) makes a response; else it is ignored.
Incoming classify(const Json& value);

}  // namespace kel_quarn_miner::pool::stratum
