#include "kel_quarn_miner/cli/args.hpp"

#include <fmt/format.h>

#include <cstdint>
#include <cstdlib>
#include <limits>
#include <string_view>
#include <type_traits>

namespace kel_quarn_miner::cli {
namespace {

const CLI::IsMember kBoolWords({"true", "false"});

// Integers are decimal: an optional sign, then digits, leading zeros allowed
// ("010" is ten), within the range of the field the value lands in. The text
// is rewritten to its plain decimal form before the parser converts it,
// because the parser's own conversion detects the base from the prefix
// ("010" would be eight, "0x10" sixteen) and saturates on overflow.
template <class T>
CLI::Validator decimal() {
  constexpr bool is_signed = std::is_signed_v<T>;
  constexpr auto lo = static_cast<__int128>(std::numeric_limits<T>::min());
  constexpr auto hi = static_cast<__int128>(std::numeric_limits<T>::max());
  const std::string kind = is_signed ? "integer" : "unsigned integer";
  return CLI::Validator(
      [kind](std::string& text) -> std::string {
        std::string_view digits(text);
        bool negative = false;
        if (!digits.empty() && (digits.front() == '+' || (is_signed && digits.front() == '-'))) {
          negative = digits.front() == '-';
          digits.remove_prefix(1);
        }
        if (digits.empty() || digits.find_first_not_of("0123456789") != std::string_view::npos) {
          return "not a decimal " + kind + ": " + text;
        }
        __int128 value = 0;
        for (const char c : digits) {
          value = value * 10 + (c - '0');
          if (value > hi + 1) break;  // far enough out of range; stop before the accumulator overflows
        }
        if (negative) value = -value;
        if (value < lo || value > hi) {
          return fmt::format("{} is out of range ({} to {})", text, std::numeric_limits<T>::min(),
                             std::numeric_limits<T>::max());
        }
        text = std::to_string(static_cast<T>(value));
        return std::string();
      },
      "", is_signed ? "decimal integer" : "decimal unsigned integer");
}

}  // namespace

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
  app_.add_option("--pool-port", args_.pool_port, "Pool port")
      ->type_name("POOL_PORT")
      ->envname("POOL_PORT")
      ->capture_default_str()
      ->transform(decimal<std::uint16_t>());
  app_.add_option("--pool", args_.pool,
                  "Pool endpoint as host:port (e.g. pool.example.org:3365). Overrides --pool-host / --pool-port when "
                  "set")
      ->type_name("POOL")
      ->envname("POOL");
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
  app_.add_option("--wallet", args_.wallet,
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
  app_.add_option("--api-bind", args_.api_bind,
                  "Serve the read-only monitoring API (/summary, /metrics, /health, dashboard at /) on HOST:PORT "
                  "(e.g. 127.0.0.1:4068). Off when unset")
      ->type_name("HOST:PORT")
      ->envname("MINER_API_BIND");
  app_.add_option("--api-token", args_.api_token,
                  "Token the monitoring API requires as `Authorization: Bearer TOKEN`")
      ->type_name("TOKEN")
      ->envname("MINER_API_TOKEN");
  app_.add_flag("--list-devices", args_.list_devices,
                "Print each device (name, compute capability, memory, the tile and K-checkpoint variant used for the "
                "shape, and why) and exit");
}

std::optional<int> ArgParser::parse(int argc, const char* const* argv) {
  // A device listing mines nothing, so it needs no login.
  for (int i = 1; i < argc; ++i) {
    if (std::string_view(argv[i]) == "--list-devices") app_.get_option("--wallet")->required(false);
  }
  try {
    app_.parse(argc, argv);
    args_.pool_tls = pool_tls_text_ == "true";
    args_.pool_tls_verify = pool_tls_verify_text_ == "true";
    args_.matrix_k = matrix_k_;
    args_.noise_rank = noise_rank_;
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
    const int status = app_.exit(e);
    return status == 0 ? 0 : 2;
  }
  return std::nullopt;
}

}  // namespace kel_quarn_miner::cli
