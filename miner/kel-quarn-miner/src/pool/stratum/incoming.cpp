/*
 * Sorts a parsed JSON frame into a Notification (a string method), a Response (an id member) or
 * Ignored. Method is checked before id, so a frame carrying both counts as a notification.
 */
#include "kel_quarn_miner/pool/stratum/incoming.hpp"

namespace kel_quarn_miner::pool::stratum {
namespace {

// A member set to null is treated like an absent one, so a reply with "error": null has no error.
std::optional<Json> non_null_member(const Json& object, const char* name) {
  auto it = object.find(name);
  if (it == object.end() || it->is_null()) return std::nullopt;
  return *it;
}

}  // namespace

Incoming classify(const Json& value) {
  if (!value.is_object()) return Ignored{};
  if (auto method = value.find("method"); method != value.end() && method->is_string()) {
    auto params = value.find("params");
    return Notification{method->get<std::string>(), params == value.end() ? Json() : *params};
  }
  if (auto id = value.find("id"); id != value.end()) {
    return Response{*id, non_null_member(value, "result"), non_null_member(value, "error")};
  }
  return Ignored{};
}

}  // namespace kel_quarn_miner::pool::stratum
