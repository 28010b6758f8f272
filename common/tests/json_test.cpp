// JSON from a peer: every problem is an error value, deep nesting included.

#include <quarn/json.hpp>

#include <gtest/gtest.h>

#include <string>

namespace quarn {
namespace {

// Returns depth copies of open, then inner, then depth copies of close: nested(2, "[", "]", "1")
// is "[[1]]"; an empty close leaves the text unterminated.
std::string nested(std::size_t depth, const std::string& open, const std::string& close, const std::string& inner) {
  std::string text;
  for (std::size_t i = 0; i < depth; ++i) text += open;
  text += inner;
  for (std::size_t i = 0; i < depth; ++i) text += close;
  return text;
}

// The parsed value as compact JSON, or "error: <message>".
std::string outcome(const std::string& text, std::size_t max_depth = kJsonMaxDepth) {
  auto parsed = parse_json(text, max_depth);
  // The error branch shows only message(), the top of the chain, which is what the expected
  // strings hold.
  return parsed.ok() ? parsed->dump() : "error: " + parsed.error().message();
}

// Each expected value is the compact dump of a successful parse or the error text, so one table
// checks both outcomes.
TEST(ParseJson, ReadsWhatTheParserReadsAndRefusesTheRestAsValues) {
  // Exactly the default limit: 32 arrays around a scalar is depth 32 and must parse and dump back
  // unchanged.
  const std::string deep_ok = nested(32, "[", "]", "1");
  // Rows cover members dumped in key order, a duplicate key keeping the last value, the largest
  // unsigned 64-bit integer, an empty string, depth 33 in arrays and 100000 in objects, an
  // unterminated 100000-level array refused for depth rather than end of input, number overflow,
  // trailing text, bad UTF-8 and empty input.
  const struct {
    std::string text;
    std::string expected;
  } table[] = {
      {R"( {"id":1,"result":true,"error":null} )", R"({"error":null,"id":1,"result":true})"},
      {R"({"a":{"b":[1,-2,3.5,"x",{"c":false}]},"a2":[]})", R"({"a":{"b":[1,-2,3.5,"x",{"c":false}]},"a2":[]})"},
      {R"({"k":1,"k":2})", R"({"k":2})"},
      {"18446744073709551615", "18446744073709551615"},
      {"\"\"", "\"\""},
      {deep_ok, deep_ok},
      {nested(33, "[", "]", "1"), "error: JSON nesting deeper than 32 levels"},
      {nested(100'000, R"({"a":)", "}", "1"), "error: JSON nesting deeper than 32 levels"},
      {nested(100'000, "[", "", ""), "error: JSON nesting deeper than 32 levels"},
      {R"({"id":1,"result":true,"x":1e999})",
       "error: [json.exception.out_of_range.406] number overflow parsing '1e999'"},
      {"-1e999", "error: [json.exception.out_of_range.406] number overflow parsing '-1e999'"},
      {"not json",
       "error: [json.exception.parse_error.101] parse error at line 1, column 2: syntax error while parsing value - "
       "invalid literal; last read: 'no'"},
      {"{\"a\":1} x",
       "error: [json.exception.parse_error.101] parse error at line 1, column 9: syntax error while parsing value - "
       "invalid literal; last read: '1} x'; expected end of input"},
      {"\"\xff\"",
       "error: [json.exception.parse_error.101] parse error at line 1, column 2: syntax error while parsing value - "
       "invalid string: ill-formed UTF-8 byte; last read: '\"\xff'"},
      {"", "error: [json.exception.parse_error.101] parse error at line 1, column 1: syntax error while parsing value - "
           "unexpected end of input; expected '[', '{', or a literal"},
  };
  for (const auto& row : table) {
    // The text is cut to 60 characters in the failure message because some inputs are 100000
    // levels long.
    EXPECT_EQ(outcome(row.text), row.expected) << row.text.substr(0, 60);
  }
  // With limit 1 the inner "[" arrives while one array is already on the builder's stack, and
  // open() refuses once the stack size reaches max_depth.
  EXPECT_EQ(outcome("[[1]]", 1), "error: JSON nesting deeper than 1 levels");
  // One array opened on an empty stack is within limit 1.
  EXPECT_EQ(outcome("[1]", 1), "[1]");
  // Limit 0 still accepts a scalar, since no container is ever opened.
  EXPECT_EQ(outcome("7", 0), "7");
}

}  // namespace
}  // namespace quarn
