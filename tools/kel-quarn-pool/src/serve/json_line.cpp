#include "kel_quarn_pool/serve/json_line.hpp"

#include <fmt/format.h>

#include <cmath>
#include <optional>
#include <string>

namespace kel_quarn_pool::serve {
namespace {

using Json = nlohmann::json;

// Builds the value as the library's own DOM reader does, and stops the
// parse (the reader is iterative, so depth costs it nothing) as soon as a
// limit is crossed, before the deep value exists.
class LimitedReader final : public nlohmann::json_sax<Json> {
 public:
  LimitedReader(Json& result, std::size_t max_depth) : dom_(result, false), max_depth_(max_depth) {}

  const std::optional<std::string>& error() const { return error_; }

  bool null() override { return dom_.null(); }
  bool boolean(bool v) override { return dom_.boolean(v); }
  bool number_integer(number_integer_t v) override { return dom_.number_integer(v); }
  bool number_unsigned(number_unsigned_t v) override { return dom_.number_unsigned(v); }
  bool number_float(number_float_t v, const string_t& text) override {
    if (!std::isfinite(v)) return fail(fmt::format("number {} is out of range", text.substr(0, 32)));
    return dom_.number_float(v, text);
  }
  bool string(string_t& v) override { return dom_.string(v); }
  bool binary(binary_t& v) override { return dom_.binary(v); }
  bool start_object(std::size_t n) override { return enter() && dom_.start_object(n); }
  bool key(string_t& v) override { return dom_.key(v); }
  bool end_object() override {
    --depth_;
    return dom_.end_object();
  }
  bool start_array(std::size_t n) override { return enter() && dom_.start_array(n); }
  bool end_array() override {
    --depth_;
    return dom_.end_array();
  }
  bool parse_error(std::size_t position, const std::string&, const nlohmann::detail::exception& ex) override {
    return fail(fmt::format("syntax error at byte {}: {}", position, ex.what()));
  }

 private:
  bool enter() {
    if (++depth_ > max_depth_) return fail(fmt::format("nested deeper than {} levels", max_depth_));
    return true;
  }
  bool fail(std::string why) {
    if (!error_) error_ = std::move(why);
    return false;
  }

  nlohmann::detail::json_sax_dom_parser<Json> dom_;
  std::size_t max_depth_;
  std::size_t depth_ = 0;
  std::optional<std::string> error_;
};

}  // namespace

quarn::Result<Json> parse_json_line(std::string_view line, std::size_t max_depth) {
  Json result;
  LimitedReader reader(result, max_depth);
  bool ok = false;
  try {
    ok = Json::sax_parse(line.begin(), line.end(), &reader, nlohmann::detail::input_format_t::json, true, false);
  } catch (const std::exception& e) {
    // The reader refuses by returning false; the library throws only for
    // what it cannot represent (and allocation failure), still a bad line.
    return quarn::Error::format("invalid JSON: {}", e.what());
  }
  if (reader.error()) return quarn::Error::format("invalid JSON: {}", *reader.error());
  if (!ok) return quarn::Error("invalid JSON");
  return result;
}

}  // namespace kel_quarn_pool::serve
