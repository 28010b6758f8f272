// The miner's command line: the option parser, then every start-up step that
// reads what it produced (endpoint, devices and their shapes, compression,
// wire format, protocol, the two pool logins). The input is the argument list,
// arguments separated by NUL bytes. Run with -close_fd_mask=3: the parser
// prints its usage errors and help. An argument list that names a
// configuration file is skipped: reading it would depend on the machine's
// files, and its values go into the process environment, where they would
// outlive the input.

#include "support.hpp"

#include <kel_quarn_miner/cli/args.hpp>
#include <kel_quarn_miner/cli/config_file.hpp>
#include <kel_quarn_miner/config/device_plan.hpp>
#include <kel_quarn_miner/config/endpoint.hpp>
#include <kel_quarn_miner/config/pool_login.hpp>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

namespace cli = kel_quarn_miner::cli;
namespace config = kel_quarn_miner::config;

namespace {

// Ends every argument, the last included, with a NUL byte, the encoding LLVMFuzzerTestOneInput
// splits on.
std::vector<std::uint8_t> argv_bytes(std::initializer_list<std::string_view> args) {
  std::vector<std::uint8_t> out;
  for (auto a : args) {
    out.insert(out.end(), a.begin(), a.end());
    out.push_back(0);
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  // Runs once before any input; the variable named by cli::kConfigFileEnv is then removed, so a
  // value in the fuzzer's own environment does not reach every run.
  kel_fuzz::quiet_logs({});
  ::unsetenv(cli::kConfigFileEnv);
  if (kel_fuzz::writing_seeds()) {
    std::vector<kel_fuzz::Seed> seeds;
    // The seeds cover a device list with stray spaces and an empty entry, the fortune protocol
    // with gzip and a "--wallet=w" form, out-of-range ports, and help.
    seeds.emplace_back("typical", argv_bytes({"--wallet", "quarn1abc", "--worker", "rig", "--pool", "pool.example.org:3365",
                                              "--device", "0, 2 ,,1", "--matrix-m", "256", "--matrix-n", "256",
                                              "--matrix-k", "1024", "--noise-rank", "256"}));
    seeds.emplace_back("fortune", argv_bytes({"--protocol", "fortune", "--wallet=w", "--pool-tls=false",
                                              "--proof-compression", "gzip", "--gzip-level", "9",
                                              "--proof-wire-format", "official", "--report-hashrate"}));
    seeds.emplace_back("bad-port", argv_bytes({"--wallet", "w", "--pool", "[::1]:+70000", "--pool-port", "-1"}));
    seeds.emplace_back("help", argv_bytes({"--help"}));
    kel_fuzz::write_seeds_and_exit(seeds);
  }
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::vector<std::string> words{"kel-quarn-miner"};
  std::string word;
  // Splits on NUL bytes; the program name fills slot 0, so at most 47 arguments come from the
  // input and later bytes are ignored; two NULs in a row give an empty argument.
  for (std::size_t i = 0; i < size && words.size() < 48; ++i) {
    if (data[i] == 0) {
      words.push_back(std::move(word));
      word.clear();
    } else {
      word.push_back(static_cast<char>(data[i]));
    }
  }
  // A final argument without a trailing NUL still counts, while an input ending in NUL adds no
  // empty one.
  if (!word.empty()) words.push_back(std::move(word));
  for (const auto& w : words) {
    // Only words before "--" are checked; "--config" and "--config=..." skip the input, while a
    // longer name such as "--configx" does not.
    if (w == "--") break;
    if (w.rfind("--config", 0) == 0 && (w.size() == 8 || w[8] == '=')) return 0;
  }
  std::vector<const char*> argv;
  for (const auto& w : words) argv.push_back(w.c_str());
  // argv ends in a null pointer like a real main's, and its pointers stay valid because words is
  // not changed after this.
  argv.push_back(nullptr);

  cli::ArgParser parser;
  const auto status = parser.parse(static_cast<int>(words.size()), argv.data());
  // A status means the parser ended the run itself, as for help or a usage error; only exit codes
  // 0 and 2 are allowed.
  if (status) {
    KEL_FUZZ_CHECK(*status == 0 || *status == 2);
    return 0;
  }
  const cli::Args& args = parser.args();
  // Once parsing succeeds, the protocol must already be one of these three names.
  KEL_FUZZ_CHECK(args.protocol == "lucky" || args.protocol == "stratum" || args.protocol == "fortune");

  auto endpoint = config::resolve_pool_endpoint(args.pool, args.pool_host, args.pool_port);
  if (endpoint.ok()) {
    const auto resolved = config::apply_protocol_defaults(*endpoint, args.protocol);
    // When --pool was given and the endpoint resolves, the resolved host must begin the --pool
    // text.
    if (args.pool) KEL_FUZZ_CHECK(args.pool->rfind(endpoint->host, 0) == 0);
    (void)resolved;
  }
  // The device count comes from a callback fixed at 4, so results never depend on the machine's
  // GPUs.
  auto ordinals = config::resolve_device_list(args.device, [] { return quarn::Result<unsigned>(4u); });
  if (ordinals.ok()) {
    KEL_FUZZ_CHECK(!ordinals->empty());
    (void)config::format_device_list(*ordinals);
    (void)config::check_ordinals(*ordinals, 4);
    const config::ShapeArgs shape{args.matrix_m, args.matrix_n, args.matrix_k, args.noise_rank};
    // Plans the first ordinal with no compute capability, with 8.6 and with 9.0; any plan that
    // passes check_plan must also convert to a mining configuration.
    for (const auto& cc : {std::optional<config::ComputeCapability>(), std::optional<config::ComputeCapability>({8, 6}),
                          std::optional<config::ComputeCapability>({9, 0})}) {
      const auto plan = config::plan_device(ordinals->front(), cc, shape);
      (void)config::pattern_name(plan.shape);
      if (config::check_plan(plan).ok()) KEL_FUZZ_CHECK(plan.shape.to_mining_configuration().ok());
    }
  }
  auto compression = config::compression_from(args.proof_compression, args.zstd_level, args.gzip_level);
  // Compression, wire format and the protocol check must succeed for every argument list the
  // parser accepted.
  KEL_FUZZ_CHECK(compression.ok());
  auto wire = config::wire_format_from(args.proof_wire_format, args.protocol);
  KEL_FUZZ_CHECK(wire.ok());
  KEL_FUZZ_CHECK(config::check_protocol(args.protocol).ok());
  if (endpoint.ok()) {
    config::UserLogin login{args.protocol, *endpoint, args.pool_tls, args.pool_tls_verify, args.wallet, args.worker,
                            args.agent, *compression, *wire, args.proof_field, args.report_hashrate, false};
    const auto user = config::user_stratum_config(login);
    const auto devfee = config::devfee_stratum_config(user, true);
    // The dev-fee login derived from the user's must keep the same host and port.
    KEL_FUZZ_CHECK(devfee.host == user.host && devfee.port == user.port);
    (void)config::debug_login_type(user.login_type);
  }
  return 0;
}
