#pragma once
// Reading JSON that a peer wrote. nlohmann's own parse() throws on bad input
// and builds values of any depth, which later copies, comparisons and dumps
// walk recursively; a hostile line nested a hundred thousand levels deep then
// overflows the stack. parse_json refuses such input up front and returns
// every problem (syntax, invalid UTF-8, a number beyond a double, nesting) as
// an error value.

#include <quarn/error.hpp>

#include <nlohmann/json.hpp>

#include <cstddef>
#include <string_view>

namespace quarn {

// Far above what any line of the pool protocol needs (three levels), far
// below what recursion over a value can survive.
inline constexpr std::size_t kJsonMaxDepth = 32;

// One JSON text (surrounding whitespace allowed, nothing else after it).
// Arrays and objects may nest at most `max_depth` levels: a top-level
// scalar is depth 0, [1] is depth 1, [[1]] depth 2.
// Errors: nlohmann's parse and range messages ("[json.exception.parse_error.101]
// ...", "[json.exception.out_of_range.406] number overflow parsing '1e999'"),
// "JSON nesting deeper than {max_depth} levels".
Result<nlohmann::json> parse_json(std::string_view text, std::size_t max_depth = kJsonMaxDepth);

}  // namespace quarn
