#pragma once
// The command line: every option is a long option with an environment
// variable; the command line wins over the variable, the variable over the
// default.

#include "kel_quarn_miner/cli/config_file.hpp"

#include <CLI/CLI.hpp>

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace kel_quarn_miner::cli {

inline constexpr const char* kProgramName = "kel-quarn-miner";
inline constexpr const char* kVersion = "0.1.1";

struct Args {
  std::string protocol = "lucky";
  std::string pool_host = "127.0.0.1";
  std::uint16_t pool_port = 3333;
  std::optional<std::string> pool;
  bool pool_tls = true;
  bool pool_tls_verify = false;
  std::string pool_tls_fingerprint;  // comma list, one entry per pool
  std::string pool_tls_ca;
  std::string wallet;
  std::optional<std::string> worker;
  std::string agent = "kel-quarn-miner/0.1.1";
  std::string proof_compression = "auto";
  std::string proof_field = "plain_proof";
  std::string proof_wire_format = "auto";
  std::int32_t zstd_level = 6;
  std::uint32_t gzip_level = 6;
  bool report_hashrate = true;
  std::string device;
  std::size_t matrix_m = 2560;
  std::size_t matrix_n = 131072;
  std::optional<std::size_t> matrix_k;
  std::optional<std::uint16_t> noise_rank;
  std::string backend = "cuda";
  // Benchmark mode: no pool; the run length of each measurement.
  bool benchmark = false;
  bool benchmark_variants = false;
  double benchmark_seconds = 10;
  std::optional<std::string> api_bind;   // HOST:PORT of the monitoring API; absent: no API
  std::optional<std::string> api_token;  // Bearer token the API asks for
  bool list_devices = false;             // print the devices and exit
  std::optional<int> temp_limit;         // °C at which a GPU pauses; absent: no limit
};

// Parses argv, the environment and the configuration file (--config). On a
// parser error, --help, --version or --print-config it prints what is asked
// and returns the exit status (2, 0, 0, 0); an unusable configuration file
// is a start-up error (1).
class ArgParser {
 public:
  ArgParser();
  // The parsed Args, or the status to exit with.
  std::optional<int> parse(int argc, const char* const* argv);
  const Args& args() const { return args_; }

  // The keys a configuration file may hold: the long names of the options
  // that have an environment variable.
  ConfigKeys config_keys() const;

 private:
  // Per key, the value in force after parsing: given, from the environment
  // or the file, or the default; absent options have none.
  std::map<std::string, std::string> effective_values(const ConfigKeys& keys) const;

  CLI::App app_;
  Args args_;
  // Text forms of the options whose values are exactly "true" or "false".
  std::string pool_tls_text_ = "true";
  std::string pool_tls_verify_text_ = "false";
  bool report_hashrate_flag_ = false;
  std::optional<std::size_t> matrix_k_;
  std::optional<std::uint16_t> noise_rank_;
  std::vector<std::string> pool_list_;
  std::vector<std::string> benchmark_text_;
  CLI::Option* benchmark_option_ = nullptr;
  CLI::Option* wallet_option_ = nullptr;
  std::string config_path_;
  bool print_config_ = false;
};

}  // namespace kel_quarn_miner::cli
