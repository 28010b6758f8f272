/*
 * Builds the miner's command-line parser and turns its results into `args_`. The constructor
 * registers each option, bound either straight to an `Args` field or to a staging member
 * (`pool_list_`, the TLS words, `matrix_k_`, `noise_rank_`, `benchmark_text_`, the report-hashrate
 * flag). `parse()` then works in a fixed order. First it loads any JSON config file into
 * environment variables, so the parser reads those values as environment fallbacks. Next it
 * relaxes `--wallet` for modes that need no pool, then runs the parser, and then converts the
 * staging members into `args_`. `config_keys()` derives from the registered options which keys a
 * file may hold. `effective_values()` reads them back for `--print-config`.
 */
#include "kel_quarn_miner/cli/args.hpp"

#include "kel_quarn_miner/cli/config_file.hpp"

#include <fmt/format.h>

#include <cstdio>
#include <iostream>

#include <cstdint>
#include <cstdlib>
#include <limits>
#include <set>
#include <string_view>
#include <type_traits>

namespace kel_quarn_miner::cli {
namespace {

// Accepts exactly the words true and false. `--pool-tls` and `--pool-tls-verify` store that word
// as text, and `parse()` turns it into a bool afterwards.
const CLI::IsMember kBoolWords({"true", "false"});

// Integers are decimal: an optional sign, then digits, leading zeros allowed
// ("010" is ten), within the range of the field the value lands in. The text
// is rewritten to its plain decimal form before the parser converts it,
// because the parser's own conversion detects the base from the prefix
// ("010" would be eight, "0x10" sixteen) and saturates on overflow.
template <class T>
CLI::Validator decimal() {
  // A leading '-' is only accepted when `T` is signed.
  constexpr bool is_signed = std::is_signed_v<T>;
  // The bounds are widened to `__int128`, so the full ranges of 64-bit types compare without
  // overflow. For `std::uint16_t`, `lo` is 0 and `hi` is 65535.
  constexpr auto lo = static_cast<__int128>(std::numeric_limits<T>::min());
  constexpr auto hi = static_cast<__int128>(std::numeric_limits<T>::max());
  const std::string kind = is_signed ? "integer" : "unsigned integer";
  return CLI::Validator(
      [kind](std::string& text) -> std::string {
        // `digits` is the text with its sign stripped, and `negative` records which sign it was.
        // For an unsigned type, "-5" keeps its '-' and then fails the digit check below.
        std::string_view digits(text);
        bool negative = false;
        if (!digits.empty() && (digits.front() == '+' || (is_signed && digits.front() == '-'))) {
          negative = digits.front() == '-';
          digits.remove_prefix(1);
        }
        // A bare sign or an empty value leaves no digits and is rejected the same way as a
        // non-digit character.
        if (digits.empty() || digits.find_first_not_of("0123456789") != std::string_view::npos) {
          return "not a decimal " + kind + ": " + text;
        }
        __int128 value = 0;
        for (const char c : digits) {
          value = value * 10 + (c - '0');
          // Breaking past `hi + 1`, rather than at `hi`, still lets the magnitude of a signed
          // minimum be read in full. Without the break, a long run of digits would overflow the
          // `__int128` accumulator.
          if (value > hi + 1) break;  // far enough out of range; stop before the accumulator overflows
        }
        // Example for int32: "-2147483648" accumulates 2147483648 (hi + 1) and negates to `lo`,
        // which is in range. For uint32, "4294967296" exceeds `hi` and gets the out-of-range
        // message.
        if (negative) value = -value;
        if (value < lo || value > hi) {
          return fmt::format("{} is out of range ({} to {})", text, std::numeric_limits<T>::min(),
                             std::numeric_limits<T>::max());
        }
        // The text is replaced by its canonical form, so "010" becomes "10", "+7" becomes "7" and
        // "-0" becomes "0". The parser then converts that form without detecting a base.
        text = std::to_string(static_cast<T>(value));
        return std::string();
      },
      "", is_signed ? "decimal integer" : "decimal unsigned integer");
}

}  // namespace

// On each option, `envname` gives an environment fallback. `capture_default_str` records the
// field's starting value as its default, which is shown in help and used by `effective_values()`
// when nothing was given.
ArgParser::ArgParser() : app_("Quarn pool miner for NVIDIA GPUs", kProgramName) {
  app_.set_help_flag("--help", "Print help");
  app_.set_version_flag("--version", std::string(kProgramName) + " " + kVersion, "Print version");
  app_.get_formatter()->column_width(44);

  app_.add_option("--protocol", args_.protocol,
                  "Pool protocol/dialect.\n\n`lucky`/`stratum`: Lucky Quarn Stratum dialect. `fortune`: Fortune-style "
                  "downstream protocol described in docs/fortune-quarn-miner-protocol.md.")
      ->type_name("PROTOCOL")
      ->envname("POOL_PROTOCOL")
      ->capture_default_str()
      ->check(CLI::IsMember({"lucky", "stratum", "fortune"}));
  app_.add_option("--pool-host", args_.pool_host, "Pool host")
      ->type_name("POOL_HOST")
      ->envname("POOL_HOST")
      ->capture_default_str();
  // The numeric options use `transform` rather than `check`, because the validator rewrites the
  // text the parser will convert.
  app_.add_option("--pool-port", args_.pool_port, "Pool port")
      ->type_name("POOL_PORT")
      ->envname("POOL_PORT")
      ->capture_default_str()
      ->transform(decimal<std::uint16_t>());
  // Values collect in `pool_list_`, and `parse()` joins them with commas into `args_.pool`.
  // `POOL_ADDRESS` is not registered here; `parse()` reads it by hand when `--pool` and `POOL` are
  // both absent.
  app_.add_option("--pool", pool_list_,
                  "Pool endpoint as host:port (e.g. pool.example.org:3365). Overrides --pool-host / --pool-port when "
                  "set. Give it several times, or as a comma list, for failover pools (the first is the primary); "
                  "a tls:// or tcp:// prefix sets TLS for that pool alone (env also POOL_ADDRESS)")
      ->type_name("POOL")
      ->envname("POOL");
  // Stored as the word itself; only the exact text "true" enables TLS in `parse()`.
  app_.add_option("--pool-tls", pool_tls_text_,
                  "Enable TLS for the pool connection. Lucky pool supports TLS on the same port; fortune is expected "
                  "to support it too. Use `--pool-tls=false` or `POOL_TLS=false` to force plain TCP")
      ->type_name("POOL_TLS")
      ->envname("POOL_TLS")
      ->capture_default_str()
      ->check(kBoolWords);
  app_.add_option("--pool-tls-verify", pool_tls_verify_text_,
                  "Verify the pool TLS certificate chain. Disabled by default because some pools currently serve "
                  "self-signed certificates while still requiring TLS encryption")
      ->type_name("POOL_TLS_VERIFY")
      ->envname("POOL_TLS_VERIFY")
      ->capture_default_str()
      ->check(kBoolWords);
  app_.add_option("--pool-tls-fingerprint", args_.pool_tls_fingerprint,
                  "Accept only a pool certificate with this SHA-256 fingerprint (64 hex digits, colons allowed), "
                  "whatever --pool-tls-verify says; with failover pools, a comma list in the order of the pools "
                  "(an empty entry pins nothing)")
      ->type_name("SHA256HEX")
      ->envname("POOL_TLS_FINGERPRINT");
  app_.add_option("--pool-tls-ca", args_.pool_tls_ca,
                  "A PEM file of CA certificates trusted besides the system's when --pool-tls-verify=true")
      ->type_name("FILE")
      ->envname("POOL_TLS_CA");
  // The option is kept in `wallet_option_`, so `parse()` can lift the `required()` rule before
  // parsing for benchmark and listing runs.
  wallet_option_ = app_.add_option("--wallet", args_.wallet,
                                   "Login string: `<bech32m-addr>[=<diff>][.<worker>]`, optional `solo:` prefix")
                       ->type_name("WALLET")
                       ->envname("POOL_WALLET")
                       ->required();
  app_.add_option("--worker", args_.worker, "Worker name; overrides any `.worker` in the wallet string")
      ->type_name("WORKER")
      ->envname("POOL_WORKER");
  app_.add_option("--agent", args_.agent, "Miner software name/version reported to the pool")
      ->type_name("AGENT")
      ->envname("POOL_AGENT")
      ->capture_default_str();
  app_.add_option("--proof-compression", args_.proof_compression,
                  "Proof payload compression.\n\n`auto` chooses zstd for all supported pool protocols. A PlainProof "
                  "is highly compressible, so compressed proof submission is the default.")
      ->type_name("PROOF_COMPRESSION")
      ->envname("POOL_PROOF_COMPRESSION")
      ->capture_default_str()
      ->check(CLI::IsMember({"auto", "zstd", "gzip", "none"}));
  app_.add_option("--proof-field", args_.proof_field,
                  "JSON field name carrying the proof in mining.submit (default `plain_proof`). Compression is "
                  "negotiated via --proof-compression, not the field name; override only for a pool that renames "
                  "the field")
      ->type_name("PROOF_FIELD")
      ->envname("POOL_PROOF_FIELD")
      ->capture_default_str();
  app_.add_option("--proof-wire-format", args_.proof_wire_format,
                  "Binary layout of the proof record that the pool expects.\n\n`auto` chooses legacy-dense for "
                  "lucky/stratum and official for fortune. `legacy-dense` writes the old dense-only layout "
                  "`(m,n,k,noise_rank,a,bt)` and is compatible with existing external pools. `official` writes the "
                  "current proof record including the optional `moe` field.")
      ->type_name("PROOF_WIRE_FORMAT")
      ->envname("POOL_PROOF_WIRE_FORMAT")
      ->capture_default_str()
      ->check(CLI::IsMember({"auto", "legacy-dense", "official"}));
  app_.add_option("--zstd-level", args_.zstd_level, "zstd level used when --proof-compression=zstd")
      ->type_name("ZSTD_LEVEL")
      ->envname("POOL_ZSTD_LEVEL")
      ->capture_default_str()
      ->transform(decimal<std::int32_t>());
  app_.add_option("--gzip-level", args_.gzip_level, "gzip level used when --proof-compression=gzip")
      ->type_name("GZIP_LEVEL")
      ->envname("POOL_GZIP_LEVEL")
      ->capture_default_str()
      ->transform(decimal<std::uint32_t>());
  // `disable_flag_override` refuses a value such as `--report-hashrate=false`. The flag carries no
  // envname, so `parse()` reads `POOL_REPORT_HASHRATE` itself and `config_keys()` assigns that
  // name by hand.
  app_.add_flag("--report-hashrate", report_hashrate_flag_,
                "Report self-measured hashrate (`hs`) on submit [default: true] (Env:POOL_REPORT_HASHRATE, true or "
                "false)")
      ->disable_flag_override();
  app_.add_option("--device", args_.device,
                  "GPU device IDs, comma-separated (e.g. \"0,1,2\"). Empty = all GPUs")
      ->type_name("DEVICE")
      ->envname("GPU_MINER_DEVICE");
  app_.add_option("--matrix-m", args_.matrix_m, "Matrix dimension M (rows of A)")
      ->type_name("MATRIX_M")
      ->envname("GPU_MINER_M")
      ->capture_default_str()
      ->transform(decimal<std::size_t>());
  app_.add_option("--matrix-n", args_.matrix_n, "Matrix dimension N (cols of B)")
      ->type_name("MATRIX_N")
      ->envname("GPU_MINER_N")
      ->capture_default_str()
      ->transform(decimal<std::size_t>());
  // `matrix_k_` and `noise_rank_` are staged without a captured default and copied into `args_`
  // after parsing.
  app_.add_option("--matrix-k", matrix_k_, "Matrix dimension K (common dim). Defaults to 16384")
      ->type_name("MATRIX_K")
      ->envname("GPU_MINER_K")
      ->transform(decimal<std::size_t>());
  app_.add_option("--noise-rank", noise_rank_, "Noise rank (r, power of 2). Defaults to 1024")
      ->type_name("NOISE_RANK")
      ->envname("GPU_MINER_NOISE_RANK")
      ->transform(decimal<std::uint16_t>());
  app_.add_option("--backend", args_.backend,
                  "GPU platform: `cuda` (the NVIDIA driver) or `cpu` (an emulated device that runs the same kernels "
                  "on the host; QUARN_CPU_DEVICES sets its device count, QUARN_CPU_CC its compute capability)")
      ->type_name("BACKEND")
      ->envname("GPU_MINER_BACKEND")
      ->capture_default_str()
      ->check(CLI::IsMember({"cuda", "cpu"}));
  // Registered so the parser accepts and documents `--config`. The file itself is located by
  // `find_config_path` and applied before `app_.parse` runs.
  app_.add_option("--config", config_path_,
                  "Read options from this JSON file: an object whose keys are the long option names and whose "
                  "values are as on the command line (a list of strings for --pool). The command line and the "
                  "environment win over the file")
      ->type_name("FILE")
      ->envname(kConfigFileEnv);
  // `expected(0, 1)` lets `--benchmark` appear with or without SECONDS. The text lands in
  // `benchmark_text_` and is validated by `parse()`.
  benchmark_option_ =
      app_.add_option("--benchmark", benchmark_text_,
                      "Mine a synthetic job without a pool for SECONDS (default 10) on every selected GPU, print "
                      "each one's hash rate, per-job setup and attempt times, and exit")
          ->type_name("SECONDS")
          ->expected(0, 1);
  app_.add_flag("--benchmark-variants", args_.benchmark_variants,
                "With --benchmark (or alone), run once per K-checkpoint variant the GPU can run and print a table "
                "of their hash rates relative to the automatic choice");
  app_.add_flag("--print-config", print_config_,
                "Print the effective configuration as such a file (secrets masked) and exit");
  app_.add_option("--api-bind", args_.api_bind,
                  "Serve the read-only monitoring API (/summary, /metrics, /health, dashboard at /) on HOST:PORT "
                  "(e.g. 127.0.0.1:4068). Off when unset")
      ->type_name("HOST:PORT")
      ->envname("MINER_API_BIND");
  app_.add_option("--api-token", args_.api_token,
                  "Token the monitoring API requires as `Authorization: Bearer TOKEN`")
      ->type_name("TOKEN")
      ->envname("MINER_API_TOKEN");
  // The value is first rewritten to plain decimal int and then range-checked to 1..150.
  app_.add_option("--temp-limit", args_.temp_limit,
                  "Pause a GPU between attempts once it reaches C degrees Celsius and resume it 5 degrees below; "
                  "needs the NVIDIA management library (no effect on the cpu backend). Off when unset")
      ->type_name("C")
      ->envname("GPU_TEMP_LIMIT")
      ->transform(decimal<int>())
      ->check(CLI::Range(1, 150));
  app_.add_flag("--list-devices", args_.list_devices,
                "Print each device (name, compute capability, memory, the tile and K-checkpoint variant used for the "
                "shape, and why) and exit");
}

// A key's name is the option's first long name without dashes. Options whose names contain token,
// password or secret are marked secret, so `--api-token` is masked when printed.
ConfigKeys ArgParser::config_keys() const {
  // Keys the file may hold: every option that has an environment variable;
  // the rest are actions (help, version, printing) rather than settings.
  static const std::set<std::string, std::less<>> kIntegers = {"pool-port",  "zstd-level", "gzip-level", "matrix-m",
                                                               "matrix-n",   "matrix-k",   "noise-rank", "temp-limit"};
  static const std::set<std::string, std::less<>> kBooleans = {"pool-tls", "pool-tls-verify", "report-hashrate"};
  static const std::set<std::string, std::less<>> kLists = {"pool", "pool-tls-fingerprint"};
  ConfigKeys keys;
  for (const CLI::Option* opt : app_.get_options()) {
    if (opt->get_lnames().empty()) continue;
    const std::string name = opt->get_lnames().front();
    std::string envname = opt->get_envname();
    ConfigKey key;
    // This runs before the empty-envname skip, because otherwise the flag, which has no envname,
    // would be dropped from the file keys.
    if (name == "report-hashrate") envname = "POOL_REPORT_HASHRATE";  // read by hand: the flag takes no value
    // The alias lets `apply_config_values` leave a file's pool value unapplied when `POOL_ADDRESS`
    // is already set.
    if (name == "pool") key.aliases = {"POOL_ADDRESS"};
    if (envname.empty() || name == "config") continue;
    key.envname = std::move(envname);
    if (kIntegers.count(name) != 0) key.kind = ConfigValueKind::Integer;
    if (kBooleans.count(name) != 0) key.kind = ConfigValueKind::Boolean;
    if (kLists.count(name) != 0) key.kind = ConfigValueKind::List;
    key.secret = name.find("token") != std::string::npos || name.find("password") != std::string::npos ||
                 name.find("secret") != std::string::npos;
    keys.emplace(name, std::move(key));
  }
  return keys;
}

// For each key, it reports what the parser ended up with: the given results joined by commas, or
// else the captured default. Keys with neither are left out. report-hashrate comes from `args_`,
// because the flag's own result does not reflect the environment word.
std::map<std::string, std::string> ArgParser::effective_values(const ConfigKeys& keys) const {
  std::map<std::string, std::string> out;
  for (const auto& [name, key] : keys) {
    if (name == "report-hashrate") {
      out[name] = args_.report_hashrate ? "true" : "false";
      continue;
    }
    const CLI::Option* opt = app_.get_option_no_throw("--" + name);
    if (opt == nullptr) continue;
    if (opt->count() > 0) {
      std::string joined;
      // Several results join as one comma list; for example, `--pool a --pool b` yields "a,b", the
      // same form a single comma-list value takes.
      for (const auto& r : opt->results()) joined += (joined.empty() ? "" : ",") + r;
      out[name] = joined;
    } else if (!opt->get_default_str().empty()) {
      out[name] = opt->get_default_str();
    }
  }
  return out;
}

// Returns nothing when the program should go on to run. Otherwise it returns an exit status: 0
// after help, version or `--print-config`; 1 when the config file cannot be loaded; 2 for any
// parse or validation error.
std::optional<int> ArgParser::parse(int argc, const char* const* argv) {
  const ConfigKeys keys = config_keys();
  // The file is applied before parsing, and `apply_config_values` skips variables that are already
  // set. The result is that the command line beats the environment, which beats the file.
  if (const std::string path = find_config_path(argc, argv); !path.empty()) {
    auto values = load_config_file(path, keys);
    if (!values) {
      std::fprintf(stderr, "%s\n", values.error().render().c_str());
      return 1;
    }
    apply_config_values(*values, keys);
  }
  // A benchmark mines without a pool and a device listing mines nothing, so
  // neither needs a wallet.
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg(argv[i]);
    if (arg == "--") break;
    if (arg == "--benchmark" || arg.substr(0, 12) == "--benchmark=" || arg == "--benchmark-variants" ||
        arg == "--list-devices") {
      wallet_option_->required(false);
    }
  }
  try {
    app_.parse(argc, argv);
    // `--benchmark-variants` alone also turns on benchmark mode, with the default length.
    if (benchmark_option_->count() > 0 || args_.benchmark_variants) {
      args_.benchmark = true;
      // When `--benchmark` is given without SECONDS, `text` is empty and `benchmark_seconds` keeps
      // its starting value.
      const std::string text = benchmark_text_.empty() ? std::string() : benchmark_text_.front();
      if (!text.empty()) {
        const bool digits = text.find_first_not_of("0123456789") == std::string::npos;
        // The length cap of six digits keeps `stoull` within range. Non-digits, longer text and
        // "0" all leave `v` at 0, and "90000" exceeds 86400; each of these is rejected.
        const unsigned long long v = digits && text.size() <= 6 ? std::stoull(text) : 0;
        if (v < 1 || v > 86400) {
          // Thrown as a CLI11 parse error, so it takes the same catch and exit path as the
          // parser's own errors.
          throw CLI::ValidationError("--benchmark", "SECONDS must be a whole number from 1 to 86400, got '" + text + "'");
        }
        args_.benchmark_seconds = static_cast<double>(v);
      }
    }
    if (!pool_list_.empty()) {
      std::string joined;
      for (const auto& p : pool_list_) joined += (joined.empty() ? "" : ",") + p;
      args_.pool = joined;
    } else if (const char* env = std::getenv("POOL_ADDRESS"); env != nullptr && *env != '\0') {
      args_.pool = std::string(env);
    }
    // `kBoolWords` has already limited these to true/false, so any other text cannot reach here.
    args_.pool_tls = pool_tls_text_ == "true";
    args_.pool_tls_verify = pool_tls_verify_text_ == "true";
    args_.matrix_k = matrix_k_;
    args_.noise_rank = noise_rank_;
    // The flag forces true. Without it, a non-empty `POOL_REPORT_HASHRATE` must be exactly true or
    // false, and with neither, `args_.report_hashrate` keeps its starting value.
    if (report_hashrate_flag_) {
      args_.report_hashrate = true;
    } else if (const char* env = std::getenv("POOL_REPORT_HASHRATE"); env != nullptr && *env != '\0') {
      const std::string word(env);
      if (word != "true" && word != "false") {
        throw CLI::ValidationError("--report-hashrate",
                                   "POOL_REPORT_HASHRATE must be true or false, got '" + word + "'");
      }
      args_.report_hashrate = word == "true";
    }
  } catch (const CLI::ParseError& e) {
    // `app_.exit` prints the help, version or error text and returns 0 for help and version. Every
    // other status is reported as 2.
    const int status = app_.exit(e);
    return status == 0 ? 0 : 2;
  }
  // This is only reached after a successful parse, so the printed JSON reflects validated values.
  if (print_config_) {
    std::cout << config_json(effective_values(keys), keys).dump(2) << std::endl;
    return 0;
  }
  return std::nullopt;
}

}  // namespace kel_quarn_miner::cli
