#pragma once
// The configuration file (--config FILE): one JSON object whose keys are the
// long option names and whose values are what the command line would take.
// A value from the file counts only where neither the command line nor the
// option's environment variable gives one, so the order of precedence is:
// command line, environment, file, defaults.

#include <quarn/error.hpp>

#include <nlohmann/json.hpp>

#include <cstddef>
#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace kel_quarn_miner::cli {

// A file larger than this is refused unread: a configuration is a few hundred
// bytes, and the path may name anything (a device, a huge log).
inline constexpr std::size_t kConfigFileMaxBytes = 64 * 1024;
// An object of scalars and one list: two levels; a little slack for the error
// message to name the key rather than the depth.
inline constexpr std::size_t kConfigFileMaxDepth = 4;

// The environment variable that names the file when --config is not given.
inline constexpr const char* kConfigFileEnv = "KEL_MINER_CONFIG";

// How a key's value may be written in the file.
enum class ConfigValueKind {
  Text,     // a string
  Integer,  // an integer, or a string of one (the option checks its range)
  Boolean,  // true or false, or the strings "true" and "false"
  List,     // an array of strings, or one string (a comma list)
};

struct ConfigKey {
  ConfigValueKind kind = ConfigValueKind::Text;
  std::string envname;  // where a value from the file is handed to the parser
  std::vector<std::string> aliases;  // further variables that also count as the environment's value
  bool secret = false;  // masked when the configuration is printed
};

using ConfigKeys = std::map<std::string, ConfigKey, std::less<>>;

// The --config value in argv ("--config F" or "--config=F"), else the
// environment's; empty when there is none.
std::string find_config_path(int argc, const char* const* argv);

// Reads and checks the file: an object whose every key is in `keys`, with a
// value of that key's kind. Returns, per key, the text the command line would
// carry (lists joined with commas). Errors name the file and the key.
quarn::Result<std::map<std::string, std::string>> load_config_file(const std::string& path, const ConfigKeys& keys);

// The same checks on text already read.
quarn::Result<std::map<std::string, std::string>> parse_config_text(std::string_view text, const ConfigKeys& keys);

// Hands each value to the parser through the key's environment variable,
// unless that variable already holds a value (the environment wins over the
// file; the command line wins over both).
void apply_config_values(const std::map<std::string, std::string>& values, const ConfigKeys& keys);

// One effective value per key, as the file would hold it: lists as arrays,
// booleans as true/false, integers as numbers, secrets masked.
nlohmann::json config_json(const std::map<std::string, std::string>& effective, const ConfigKeys& keys);

inline constexpr std::string_view kMaskedSecret = "********";

}  // namespace kel_quarn_miner::cli
