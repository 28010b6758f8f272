/*
 * Reads kernel entry names and parameter layouts out of PTX text by plain string scanning.
 * ptx_entry_names lists every ".entry" directive's name in order of appearance. ptx_entry_params
 * finds one named entry and turns each declaration in its parenthesised list into a size and an
 * alignment. Any declaration it does not understand makes it return nothing rather than a partial
 * result.
 */
#include <zk_pow/gpu/embedded_ptx.hpp>

#include <cctype>
#include <charconv>

namespace zk_pow::gpu {

std::vector<std::string> ptx_entry_names(std::string_view ptx) {
  std::vector<std::string> names;
  constexpr std::string_view directive = ".entry";
  // The search resumes one character past each hit, so every occurrence is examined, including
  // ones later rejected.
  for (std::size_t at = ptx.find(directive); at != std::string_view::npos; at = ptx.find(directive, at + 1)) {
    // A directive, not part of a longer word or a comment's text.
    std::size_t line = ptx.rfind('\n', at);
    line = line == std::string_view::npos ? 0 : line + 1;
    std::string_view before = ptx.substr(line, at - line);
    // Skips occurrences preceded on the same line by "//", e.g. "// .entry foo". Block comments
    // are not recognised.
    if (before.find("//") != std::string_view::npos) continue;
    std::size_t p = at + directive.size();
    // Requires whitespace right after the directive, so ".entryx" and ".entry(" are both rejected.
    if (p >= ptx.size() || !std::isspace(static_cast<unsigned char>(ptx[p]))) continue;
    while (p < ptx.size() && std::isspace(static_cast<unsigned char>(ptx[p]))) ++p;
    std::size_t end = p;
    // Name characters are letters, digits, '_' and '$'. The name ends at the first other
    // character, e.g. the '(' in ".entry foo(".
    while (end < ptx.size() &&
           (std::isalnum(static_cast<unsigned char>(ptx[end])) || ptx[end] == '_' || ptx[end] == '$')) {
      ++end;
    }
    if (end > p) names.emplace_back(ptx.substr(p, end - p));
  }
  return names;
}

namespace {

bool space(char c) { return std::isspace(static_cast<unsigned char>(c)) != 0; }

// Splits on whitespace only, so commas and brackets stay inside the words they touch.
std::vector<std::string_view> words(std::string_view text) {
  std::vector<std::string_view> out;
  std::size_t i = 0;
  while (i < text.size()) {
    while (i < text.size() && space(text[i])) ++i;
    std::size_t start = i;
    while (i < text.size() && !space(text[i])) ++i;
    if (i > start) out.push_back(text.substr(start, i - start));
  }
  return out;
}

std::optional<std::size_t> number(std::string_view text) {
  std::size_t value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  // The whole text must be digits, so signs, spaces and trailing text are rejected: "32" gives 32
  // but "32x" gives nothing.
  if (ec != std::errc{} || end != text.data() + text.size()) return std::nullopt;
  return value;
}

// ".u32" -> 4; nothing for anything that is not a scalar type.
std::optional<std::size_t> scalar_bytes(std::string_view type) {
  // Examples: ".f16" gives 2, ".pred" fails on its kind letter, and ".b0" fails the zero check.
  if (type.size() < 3 || type[0] != '.') return std::nullopt;
  const char kind = type[1];
  if (kind != 'u' && kind != 's' && kind != 'b' && kind != 'f') return std::nullopt;
  auto bits = number(type.substr(2));
  if (!bits || *bits % 8 != 0 || *bits == 0) return std::nullopt;
  return *bits / 8;
}

std::optional<ParamLayout> parse_param(std::string_view declaration) {
  auto w = words(declaration);
  if (w.size() < 3 || w[0] != ".param") return std::nullopt;
  if (w[1] == ".align") {
    // .param .align A .b8 name[S]
    if (w.size() < 5 || w[3] != ".b8") return std::nullopt;
    // Example: ".param .align 8 .b8 p[16]" gives size 16 and alignment 8. The size is the text
    // between the brackets.
    auto alignment = number(w[2]);
    const std::string_view name = w[4];
    const auto open = name.find('[');
    if (!alignment || open == std::string_view::npos || name.back() != ']') return std::nullopt;
    auto size = number(name.substr(open + 1, name.size() - open - 2));
    if (!size) return std::nullopt;
    return ParamLayout{*size, *alignment};
  }
  // Scalar parameters align to their own size, e.g. ".param .u64 x" gives {8, 8}.
  auto size = scalar_bytes(w[1]);
  if (!size) return std::nullopt;
  return ParamLayout{*size, *size};
}

}  // namespace

std::optional<std::vector<ParamLayout>> ptx_entry_params(std::string_view ptx, std::string_view entry) {
  // The directive and the name must be separated by exactly one space for this search to find
  // them.
  const std::string directive = ".entry " + std::string(entry);
  std::size_t at = 0;
  for (;;) {
    at = ptx.find(directive, at);
    if (at == std::string_view::npos) return std::nullopt;
    const std::size_t after = at + directive.size();
    // The name must be followed by '(' or whitespace, so a search for "foo" skips ".entry foobar"
    // and continues.
    if (after < ptx.size() && (ptx[after] == '(' || space(ptx[after]))) break;
    at = after;
  }
  const std::size_t open = ptx.find('(', at);
  // The list runs from the first '(' to the first ')' after the directive.
  const std::size_t close = ptx.find(')', at);
  if (open == std::string_view::npos || close == std::string_view::npos || close < open) return std::nullopt;
  std::vector<ParamLayout> params;
  std::string_view list = ptx.substr(open + 1, close - open - 1);
  while (!list.empty()) {
    const std::size_t comma = list.find(',');
    std::string_view declaration = list.substr(0, comma);
    // Blank pieces, such as those from an empty list or a trailing comma, are skipped. Any
    // declaration that does not parse rejects the whole entry.
    if (!words(declaration).empty()) {
      auto param = parse_param(declaration);
      if (!param) return std::nullopt;
      params.push_back(*param);
    }
    if (comma == std::string_view::npos) break;
    list.remove_prefix(comma + 1);
  }
  // An entry declared with "()" gives an empty vector, which is distinct from nullopt for an entry
  // that is not found.
  return params;
}

}  // namespace zk_pow::gpu
