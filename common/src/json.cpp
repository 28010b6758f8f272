#include <quarn/json.hpp>

#include <optional>
#include <string>
#include <vector>

namespace quarn {
namespace {

using Json = nlohmann::json;

// Builds the value from the parser's events, like nlohmann's own DOM builder,
// but stops the parse (returns false) instead of throwing, and at the depth
// limit. Containers under construction are kept on an explicit stack, so
// nothing here recurses.
class LimitedDomBuilder {
 public:
  LimitedDomBuilder(Json& root, std::size_t max_depth) : root_(root), max_depth_(max_depth) {}

  bool null() { return put(Json(nullptr)); }
  bool boolean(bool v) { return put(Json(v)); }
  bool number_integer(Json::number_integer_t v) { return put(Json(v)); }
  bool number_unsigned(Json::number_unsigned_t v) { return put(Json(v)); }
  bool number_float(Json::number_float_t v, const std::string& /*text*/) { return put(Json(v)); }
  bool string(std::string& v) { return put(Json(std::move(v))); }
  bool binary(Json::binary_t& v) { return put(Json::binary(std::move(v))); }

  bool start_object(std::size_t /*size*/) { return open(Json::object()); }
  bool key(std::string& k) {
    key_ = std::move(k);
    return true;
  }
  bool end_object() { return close(); }
  bool start_array(std::size_t /*size*/) { return open(Json::array()); }
  bool end_array() { return close(); }

  bool parse_error(std::size_t /*position*/, const std::string& /*last_token*/, const nlohmann::detail::exception& e) {
    if (!error_) error_ = e.what();
    return false;
  }

  const std::optional<std::string>& error() const { return error_; }

 private:
  // Places a finished value where the parser is: the root, the next array
  // element, or the member named by the last key. Returns where it went.
  Json* place(Json value) {
    if (stack_.empty()) {
      root_ = std::move(value);
      return &root_;
    }
    Json& parent = *stack_.back();
    if (parent.is_array()) {
      parent.get_ref<Json::array_t&>().push_back(std::move(value));
      return &parent.get_ref<Json::array_t&>().back();
    }
    Json& slot = parent.get_ref<Json::object_t&>()[key_];
    slot = std::move(value);
    return &slot;
  }
  bool put(Json value) {
    place(std::move(value));
    return true;
  }
  bool open(Json container) {
    if (stack_.size() >= max_depth_) {
      error_ = fmt::format("JSON nesting deeper than {} levels", max_depth_);
      return false;
    }
    stack_.push_back(place(std::move(container)));
    return true;
  }
  bool close() {
    stack_.pop_back();
    return true;
  }

  Json& root_;
  std::size_t max_depth_;
  std::vector<Json*> stack_;
  std::string key_;
  std::optional<std::string> error_;
};

}  // namespace

Result<nlohmann::json> parse_json(std::string_view text, std::size_t max_depth) {
  Json root;
  LimitedDomBuilder builder(root, max_depth);
  const bool parsed = Json::sax_parse(text, &builder);
  if (!parsed || builder.error()) return Error(builder.error().value_or("invalid JSON"));
  return root;
}

}  // namespace quarn
