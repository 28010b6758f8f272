/*
 * Parses the command line into exactly one of two subcommands and runs it. For verify, the parsed
 * strings fill a VerifyRequest, and the status from run_verify becomes the exit status. For serve,
 * CLI11 writes directly into ServeOptions wherever the types match. The tile, the fixed nbits, the
 * job interval and the optional paths instead go into locals of run, which are checked and
 * converted only after parsing; then serve_until_signal blocks until a stop signal. Usage errors
 * and bad converted values exit with 2, help and version with 0.
 */
#include "kel_quarn_pool/cli/command_line.hpp"

#include "kel_quarn_pool/cli/serve_until_signal.hpp"
#include "kel_quarn_pool/codec/nbits_text.hpp"
#include "kel_quarn_pool/verify_cmd/verify_command.hpp"

#include <quarn/log.hpp>

#include <CLI/CLI.hpp>

#include <cstdlib>
#include <iostream>
#include <string>

#ifndef KEL_QUARN_POOL_VERSION
// Used by --version when the build defines no version of its own.
#define KEL_QUARN_POOL_VERSION "0.0.0"
#endif

namespace kel_quarn_pool::cli {
namespace {

// Shown only as the serve subcommand's help footer; no code here evaluates these formulas.
constexpr const char* kTargetHelp = R"(Share target. Unless --share-nbits fixes it, each new job's target T is chosen
so that a login finds --share-rate shares per minute. With the shape of the
miners (m, n, k, rank, tile h x w), tiles = (m/h)*(n/w) and
tile_work = h*w*(k - k mod rank); a tile hits when its digest, a uniform
256-bit number, is at most T*tile_work, and a miner submits at most one hit per
attempt. For R shares per minute at A attempts per second:
  q = min(1, R / (60*A))                 wanted shares per attempt
  p = 1 - (1 - q)^(1/tiles)              wanted hit probability per tile
  T = p * 2^256 / tile_work              sent as 64 hex digits in mining.notify
A is --attempt-rate when given; otherwise it is measured per login: from the
hash rate the miner reports with its shares (hs, multiply-accumulates per
second), A = hs / (m*n*(k - k mod rank)), unless the shares found at known
targets show more than twice that (a login mined in short windows, such as the
developer fee, reports less than it mines at); --initial-attempt-rate until
either is known. A job is replaced early when the measured rate is off by more
than a factor of two. Miner and pool both use T in compact form (nbits), which
keeps its top 24 bits.)";

// Parsed form of --tile; its defaults match the default text "16x16".
struct TileOption {
  std::uint64_t h = 16;
  std::uint64_t w = 16;
};

// Splits at the first 'x' and requires each side to be a whole decimal number. "2x64" gives h 2
// and w 64. "16ax16" fails because stoull stops after two of the three characters, and "16x" fails
// because stoull throws on the empty right side. On failure `tile` may be partly written, and the
// caller then exits.
bool parse_tile(const std::string& text, TileOption& tile) {
  const auto x = text.find('x');
  if (x == std::string::npos) return false;
  try {
    std::size_t used = 0;
    tile.h = std::stoull(text.substr(0, x), &used);
    if (used != x) return false;
    tile.w = std::stoull(text.substr(x + 1), &used);
    // The right side must be consumed to its end and both sides must be nonzero: for "16x16", x is
    // 2 and the size 5, so `used` must be 2; "0x8" is refused because h is 0.
    return used == text.size() - x - 1 && tile.h > 0 && tile.w > 0;
  } catch (const std::exception&) {
    return false;
  }
}

// Binds each option by reference, so every variable passed here must live until app.parse has
// returned. Options that need converting after parsing go to the caller's locals instead of `o`.
void add_serve(CLI::App& app, serve::ServeOptions& o, std::string& tile_text, std::optional<double>& attempt_rate,
               std::optional<std::string>& share_nbits, double& job_interval, std::optional<std::string>& seed,
               std::optional<std::string>& cert, std::optional<std::string>& key, std::optional<std::string>& shares_file) {
  auto* s = app.add_subcommand("serve", "Run a verifying Stratum pool for miners to connect to");
  s->footer(kTargetHelp);
  s->add_option("--host", o.host, "Address to listen on")->capture_default_str();
  s->add_option("--port", o.port, "Port to listen on (0: any free port)")->capture_default_str();
  s->add_flag("--tls", o.tls, "Speak TLS; without --tls-cert/--tls-key a self-signed pair is made at start");
  // ExistingFile checks the path during parsing, so a missing file is a usage error with exit
  // status 2.
  s->add_option("--tls-cert", cert, "PEM certificate (chain) for TLS; implies --tls")->check(CLI::ExistingFile);
  s->add_option("--tls-key", key, "PEM private key of --tls-cert")->check(CLI::ExistingFile);
  s->add_option("--job-interval", job_interval, "Seconds before a login gets a new job")
      ->capture_default_str()
      ->check(CLI::PositiveNumber);
  s->add_option("--seed", seed, "Derive the headers from this text instead of random bytes (a restarted pool hands out the same jobs)");
  s->add_option("--start-height", o.jobs.start_height, "Height of each login's first job")->capture_default_str();
  s->add_option("--proof-field", o.proof_field, "mining.submit parameter that carries the proof")->capture_default_str();
  s->add_option("--matrix-m", o.target.shape.m, "Miners' M (rows of A)")->capture_default_str();
  s->add_option("--matrix-n", o.target.shape.n, "Miners' N (columns of B)")->capture_default_str();
  s->add_option("--matrix-k", o.target.shape.k, "Miners' K (common dimension)")->capture_default_str();
  s->add_option("--noise-rank", o.target.shape.rank, "Miners' noise rank")->capture_default_str();
  s->add_option("--tile", tile_text, "Miners' tile HxW (16x16, or 2x64 on compute capability 9)")->capture_default_str();
  s->add_option("--share-rate", o.target.shares_per_minute, "Wanted shares per minute per login")
      ->capture_default_str()
      ->check(CLI::PositiveNumber);
  // Left empty when not given, which leaves the attempt rate to be measured per login.
  s->add_option("--attempt-rate", attempt_rate, "Attempts per second per login to assume (default: measured from hs)")
      ->check(CLI::PositiveNumber);
  s->add_option("--initial-attempt-rate", o.target.initial_attempts_per_second,
                "Attempts per second assumed until a login reports its hash rate")
      ->capture_default_str()
      ->check(CLI::PositiveNumber);
  // Kept as text here and parsed with parse_nbits after CLI parsing, so a bad value is reported
  // with that function's message.
  s->add_option("--share-nbits", share_nbits, "Fixed share target in compact form (0x hex or decimal), instead of the rate");
  s->add_option("--shares-file", shares_file, "Append one JSON line per share to this file");
  s->add_option("--max-proof-bytes", o.limits.max_proof_bytes,
                "Largest decompressed proof accepted (lowered to what a proof of the miners' shape can need)")
      ->capture_default_str();
  s->add_option("--max-verifications", o.max_verifications,
                "Shares verified at once over all connections (0: one per hardware thread)")
      ->capture_default_str();
  s->add_option("--max-connections", o.max_connections, "Miner connections served at once")->capture_default_str();
}

}  // namespace

int run(int argc, char** argv) {
  quarn::log::init();
  // Every verification against a very easy target would log "Difficulty is
  // too easy"; the pool shows it only when asked to through SPDLOG_LEVEL.
  if (std::getenv("SPDLOG_LEVEL") == nullptr) {
    // Only this one logger is quieted; an explicit SPDLOG_LEVEL leaves every level as configured.
    quarn::log::get("zk_pow::api::sanity_checks")->set_level(spdlog::level::warn);
  }
  CLI::App app("A local Quarn pool for developing and testing kel-quarn-miner, and an offline proof checker",
               "kel-quarn-pool");
  app.set_version_flag("--version", KEL_QUARN_POOL_VERSION);
  // Running without a subcommand, or with two, ends in the ParseError handled below.
  app.require_subcommand(1);

  serve::ServeOptions serve_options;
  std::string tile_text = "16x16";
  std::optional<double> attempt_rate;
  std::optional<std::string> share_nbits, seed, cert, key, shares_file;
  double job_interval = 30;
  add_serve(app, serve_options, tile_text, attempt_rate, share_nbits, job_interval, seed, cert, key, shares_file);

  verify_cmd::VerifyRequest verify;
  // "auto" maps to no format at all, so decoding tries each layout.
  std::string format = "auto";
  std::string proof_file;
  auto* v = app.add_subcommand("verify", "Check one proof against a header and a share target");
  v->footer(
      "Prints \"accepted: ...\" or \"rejected: <reason>: <detail>\". Exit status 0 accepted, 1 rejected, 2 unusable "
      "input.\nThe proof file holds either layout, optionally zstd- or gzip-compressed, optionally as base64 text.");
  v->add_option("proof", proof_file, "Proof file (- for standard input)")->required();
  v->add_option("--header", verify.header_hex, "The job's 76-byte header as 152 hex digits")->required();
  v->add_option("--nbits", verify.nbits_text, "Share target in compact form: 0x followed by hex digits, or decimal")
      ->required();
  v->add_option("--format", format, "Proof layout")
      ->check(CLI::IsMember({"auto", "official", "legacy-dense"}))
      ->capture_default_str();

  try {
    app.parse(argc, argv);
  } catch (const CLI::ParseError& e) {
    // app.exit prints the help, version or error text and returns CLI11's code, which is zero only
    // for help and version. Every other code is folded into 2, the same status verify uses for
    // unusable input.
    const int status = app.exit(e);
    return status == 0 ? 0 : 2;  // help and version, or a usage error
  }

  // After a successful parse exactly one subcommand ran, so this branch skips all the serve
  // conversions below.
  if (v->parsed()) {
    verify.proof_file = proof_file;
    if (format == "official") verify.format = zk_pow::ffi::ProofWireFormat::Official;
    if (format == "legacy-dense") verify.format = zk_pow::ffi::ProofWireFormat::LegacyDense;
    return verify_cmd::run_verify(verify, std::cout);
  }

  TileOption tile;
  // Checked only now because the tile is bound as plain text; a bad value exits with 2 before
  // anything starts.
  if (!parse_tile(tile_text, tile)) {
    std::cerr << "--tile: expected HxW, got " << tile_text << "\n";
    return 2;
  }
  serve_options.target.shape.h = tile.h;
  serve_options.target.shape.w = tile.w;
  serve_options.target.attempts_per_second = attempt_rate;
  if (share_nbits) {
    auto nbits = codec::parse_nbits(*share_nbits);
    if (!nbits.ok()) {
      std::cerr << "--share-nbits: " << nbits.error().message() << "\n";
      return 2;
    }
    serve_options.target.share_nbits = *nbits;
  }
  // Truncated to whole milliseconds: 30 seconds gives 30000, and 0.0015 gives 1.
  serve_options.jobs.interval = std::chrono::milliseconds(static_cast<std::int64_t>(job_interval * 1000));
  serve_options.jobs.seed = seed;
  if (cert) serve_options.tls_certificate = *cert;
  if (key) serve_options.tls_key = *key;
  if (shares_file) serve_options.shares_file = *shares_file;
  // Blocks until the pool is stopped by a signal; its result becomes the exit status.
  return serve_until_signal(std::move(serve_options));
}

}  // namespace kel_quarn_pool::cli
