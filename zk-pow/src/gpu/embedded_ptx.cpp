#include <zk_pow/gpu/embedded_ptx.hpp>

#include <cctype>

namespace zk_pow::gpu {

std::vector<std::string> ptx_entry_names(std::string_view ptx) {
  std::vector<std::string> names;
  constexpr std::string_view directive = ".entry";
  for (std::size_t at = ptx.find(directive); at != std::string_view::npos; at = ptx.find(directive, at + 1)) {
    // A directive, not part of a longer word or a comment's text.
    std::size_t line = ptx.rfind('\n', at);
    line = line == std::string_view::npos ? 0 : line + 1;
    std::string_view before = ptx.substr(line, at - line);
    if (before.find("//") != std::string_view::npos) continue;
    std::size_t p = at + directive.size();
    if (p >= ptx.size() || !std::isspace(static_cast<unsigned char>(ptx[p]))) continue;
    while (p < ptx.size() && std::isspace(static_cast<unsigned char>(ptx[p]))) ++p;
    std::size_t end = p;
    while (end < ptx.size() &&
           (std::isalnum(static_cast<unsigned char>(ptx[end])) || ptx[end] == '_' || ptx[end] == '$')) {
      ++end;
    }
    if (end > p) names.emplace_back(ptx.substr(p, end - p));
  }
  return names;
}

}  // namespace zk_pow::gpu
