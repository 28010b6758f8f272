/*
 * Reads the JSON configuration file and feeds it to the argument parser through environment
 * variables, and renders the effective settings back as JSON. `find_config_path` finds the file
 * from argv or the environment. `load_config_file` reads it under a size cap, and
 * `parse_config_text` checks each key against `ConfigKeys` and converts its value to the text the
 * command line would carry. `apply_config_values` then sets each key's variable unless that
 * variable or an alias is already non-empty. `config_json` reverses the conversion for
 * `--print-config`, typing each value by its kind and masking secrets.
 */
#include "kel_quarn_miner/cli/config_file.hpp"

#include <quarn/json.hpp>

#include <fmt/format.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string_view>

namespace kel_quarn_miner::cli {
namespace {

using Json = nlohmann::json;

// Names the expected JSON type in "must be ..." error messages.
const char* kind_words(ConfigValueKind kind) {
  switch (kind) {
    case ConfigValueKind::Text: return "a string";
    case ConfigValueKind::Integer: return "an integer";
    case ConfigValueKind::Boolean: return "true or false";
    case ConfigValueKind::List: return "a list of strings";
  }
  return "a value";
}

// The value's text as the command line would carry it, or none when the
// value is of the wrong type for its key.
std::optional<std::string> command_line_text(const Json& value, ConfigValueKind kind) {
  switch (kind) {
    case ConfigValueKind::Text:
      if (value.is_string()) return value.get<std::string>();
      return std::nullopt;
    case ConfigValueKind::Integer:
      if (value.is_number_unsigned()) return std::to_string(value.get<std::uint64_t>());
      if (value.is_number_integer()) return std::to_string(value.get<std::int64_t>());
      if (value.is_string()) return value.get<std::string>();
      return std::nullopt;
    case ConfigValueKind::Boolean:
      if (value.is_boolean()) return value.get<bool>() ? "true" : "false";
      if (value.is_string()) return value.get<std::string>();
      return std::nullopt;
    case ConfigValueKind::List: {
      if (value.is_string()) return value.get<std::string>();
      // An empty array is refused, while a plain string passes as an already-joined comma list.
      if (!value.is_array() || value.empty()) return std::nullopt;
      std::string joined;
      bool first = true;
      for (const auto& item : value) {
        if (!item.is_string()) return std::nullopt;
        const auto text = item.get<std::string>();
        // A comma inside one entry would split it in two.
        if (text.find(',') != std::string::npos) return std::nullopt;
        // ["a", "", "b"] becomes "a,,b", so the empty middle entry stays second; for fingerprints
        // this means the second pool is not pinned.
        if (!first) joined += ',';  // empty entries keep their place
        joined += text;
        first = false;
      }
      return joined;
    }
  }
  return std::nullopt;
}

// Deleter for the `unique_ptr`, so the file is closed on every return path of `load_config_file`.
struct FileCloser {
  void operator()(std::FILE* f) const { std::fclose(f); }
};

}  // namespace

// Recognises both "--config PATH" and "--config=PATH" and stops at "--". A trailing "--config"
// with no path returns empty at once, so the environment variable is not consulted. "--config="
// also yields an empty path, and an empty path means no file.
std::string find_config_path(int argc, const char* const* argv) {
  constexpr std::string_view kFlag = "--config";
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg(argv[i]);
    if (arg == "--") break;
    if (arg == kFlag) return i + 1 < argc ? std::string(argv[i + 1]) : std::string();
    // The '=' check keeps longer option names that merely begin with "--config" from matching.
    if (arg.size() > kFlag.size() && arg.substr(0, kFlag.size()) == kFlag && arg[kFlag.size()] == '=') {
      return std::string(arg.substr(kFlag.size() + 1));
    }
  }
  const char* env = std::getenv(kConfigFileEnv);
  return env != nullptr ? std::string(env) : std::string();
}

// Fails on the first unknown key or wrongly typed value. Nesting is limited to
// `kConfigFileMaxDepth` during parsing.
quarn::Result<std::map<std::string, std::string>> parse_config_text(std::string_view text, const ConfigKeys& keys) {
  QUARN_TRY(const Json root, quarn::parse_json(text, kConfigFileMaxDepth));
  if (!root.is_object()) return quarn::Error("the configuration must be a JSON object of option names and values");
  std::map<std::string, std::string> values;
  for (const auto& [key, value] : root.items()) {
    const auto known = keys.find(key);
    if (known == keys.end()) return quarn::Error::format("unknown key '{}'", key);
    auto text_value = command_line_text(value, known->second.kind);
    if (!text_value) {
      return quarn::Error::format("key '{}' must be {}, got {}", key, kind_words(known->second.kind), value.type_name());
    }
    values.emplace(key, std::move(*text_value));
  }
  return values;
}

quarn::Result<std::map<std::string, std::string>> load_config_file(const std::string& path, const ConfigKeys& keys) {
  const auto context = fmt::format("configuration file {}", path);
  // Opened in binary mode; on failure, the error carries the OS message for `errno`.
  std::unique_ptr<std::FILE, FileCloser> file(std::fopen(path.c_str(), "rb"));
  if (!file) return quarn::Error(std::strerror(errno)).context(context);
  std::string text;
  char buffer[4096];
  // Reads in 4 KiB chunks and checks the cap after each one, so at most `kConfigFileMaxBytes` plus
  // one chunk is held before refusing. A short read ends the loop, and `ferror` then tells a read
  // error from end of file.
  for (;;) {
    const std::size_t got = std::fread(buffer, 1, sizeof buffer, file.get());
    text.append(buffer, got);
    if (text.size() > kConfigFileMaxBytes) {
      return quarn::Error::format("larger than {} bytes", kConfigFileMaxBytes).context(context);
    }
    if (got < sizeof buffer) break;
  }
  if (std::ferror(file.get())) return quarn::Error("read error").context(context);
  // The context prefixes every parse error with the file path.
  return parse_config_text(text, keys).context(context);
}

// Every key in `values` comes from `parse_config_text` with the same `keys`, so `keys.at` finds
// each of them.
void apply_config_values(const std::map<std::string, std::string>& values, const ConfigKeys& keys) {
  for (const auto& [key, text] : values) {
    const ConfigKey& k = keys.at(key);
    // The parser takes an empty variable for an absent one; so does this.
    auto is_set = [](const std::string& name) {
      const char* v = std::getenv(name.c_str());
      return v != nullptr && *v != '\0';
    };
    // For example, a file value for pool is not applied when either `POOL` or `POOL_ADDRESS` is
    // already set to a non-empty value.
    if (is_set(k.envname) || std::any_of(k.aliases.begin(), k.aliases.end(), is_set)) continue;
    ::setenv(k.envname.c_str(), text.c_str(), 1);
  }
}

// Keys absent from `keys` are dropped. A secret key prints `kMaskedSecret` whatever its value.
nlohmann::json config_json(const std::map<std::string, std::string>& effective, const ConfigKeys& keys) {
  Json out = Json::object();
  for (const auto& [key, text] : effective) {
    const auto known = keys.find(key);
    if (known == keys.end()) continue;
    const ConfigKey& k = known->second;
    if (k.secret) {
      out[key] = std::string(kMaskedSecret);
      continue;
    }
    switch (k.kind) {
      case ConfigValueKind::Boolean:
        // A Boolean that is not exactly true or false is printed as its text.
        if (text == "true" || text == "false") {
          out[key] = text == "true";
        } else {
          out[key] = text;
        }
        break;
      case ConfigValueKind::Integer: {
        char* end = nullptr;
        errno = 0;
        // The whole text must convert in base 10 without ERANGE. "65535" becomes the number 65535,
        // while text with trailing characters stays a string.
        const long long v = std::strtoll(text.c_str(), &end, 10);
        if (errno == 0 && end != text.c_str() && *end == '\0') {
          out[key] = v;
        } else {
          out[key] = text;  // beyond 64 bits signed: kept as the text
        }
        break;
      }
      case ConfigValueKind::List: {
        Json list = Json::array();
        std::size_t start = 0;
        // Using `<=` keeps a trailing empty entry. "a,b" gives ["a", "b"], "a," gives ["a", ""],
        // and an empty text gives [""].
        while (start <= text.size()) {
          std::size_t end = text.find(',', start);
          if (end == std::string::npos) end = text.size();
          list.push_back(text.substr(start, end - start));
          start = end + 1;
        }
        out[key] = std::move(list);
        break;
      }
      case ConfigValueKind::Text:
        out[key] = text;
        break;
    }
  }
  return out;
}

}  // namespace kel_quarn_miner::cli
