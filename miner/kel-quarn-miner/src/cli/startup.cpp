/*
 * Drives the program from parsed arguments to mining. `run_program` parses the arguments and
 * handles `--list-devices` and `--benchmark` as early exits. Otherwise it calls `prepare`, which
 * opens the backend device, plans every selected GPU, and builds the stratum configs for the user
 * and devfee logins, primary and failover alike, into a `Startup`. It then optionally opens the
 * monitoring API, assembles `EngineDeps` (failover client factories, probe interval, temperature
 * reader) and hands everything to `engine::run`. Any error before that point prints one message
 * and exits with status 1.
 */
#include "kel_quarn_miner/cli/startup.hpp"

#include "kel_quarn_miner/cli/args.hpp"
#include "kel_quarn_miner/cli/benchmark.hpp"
#include "kel_quarn_miner/config/device_plan.hpp"
#include "kel_quarn_miner/config/endpoint.hpp"
#include "kel_quarn_miner/config/env_bool.hpp"
#include "kel_quarn_miner/config/pool_login.hpp"
#include "kel_quarn_miner/config/text.hpp"
#include "kel_quarn_miner/engine/devfee.hpp"
#include "kel_quarn_miner/engine/gpu_device_miner.hpp"
#include "kel_quarn_miner/engine/run.hpp"
#include "kel_quarn_miner/monitor/device_info.hpp"
#include "kel_quarn_miner/monitor/monitor.hpp"
#include "kel_quarn_miner/pool/stratum/stratum_client.hpp"
#include "kel_quarn_miner/pool/stratum/tls_client.hpp"

#include <zk_pow/gpu/device/factory.hpp>
#include <zk_pow/gpu/startup_checks.hpp>

#include <quarn/log.hpp>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <map>
#include <string_view>

namespace kel_quarn_miner::cli {
namespace {

// The device pointer is shared by the monitoring API description and the miner factory.
struct Startup {
  config::EngineConfig engine;
  pool::StratumConfig user;
  pool::StratumConfig devfee;
  // The failover pools after the primary, in order, for each login.
  std::vector<pool::StratumConfig> user_failover;
  std::vector<pool::StratumConfig> devfee_failover;
  std::shared_ptr<zk_pow::gpu::device::Device> device;
};

// Any failed check aborts the whole list, so mining starts only when every selected GPU has a
// valid plan and enough free memory.
quarn::Result<std::vector<config::DevicePlan>> plan_devices(const Args& args, zk_pow::gpu::device::Device& device,
                                                            spdlog::logger& log) {
  // The linked CUDA runtime refuses older drivers at its first call; say so
  // before anything else touches the GPU.
  QUARN_TRY_VOID(zk_pow::gpu::check_driver(device));
  // The device count is passed as a callable for resolving the list; it is queried again below for
  // the ordinal bounds check.
  QUARN_TRY(const auto ordinals, config::resolve_device_list(args.device, [&] { return device.device_count(); }));
  log.info("Mining on {} GPU(s): {}", ordinals.size(), config::format_device_list(ordinals));
  QUARN_TRY(const unsigned count, device.device_count());
  QUARN_TRY_VOID(config::check_ordinals(ordinals, count));
  const config::ShapeArgs shape{args.matrix_m, args.matrix_n, args.matrix_k, args.noise_rank};
  std::vector<config::DevicePlan> plans;
  for (const std::size_t ordinal : ordinals) {
    // The one capability query of this GPU: the plan carries it to the miner
    // thread's context, so the tiling is decided once.
    const auto gpu = static_cast<unsigned>(ordinal);
    QUARN_TRY(const auto cc, zk_pow::gpu::read_compute_capability(device, gpu));
    auto plan = config::plan_device(ordinal, config::ComputeCapability{cc.major, cc.minor}, shape);
    const auto& s = plan.shape;
    log.debug("GPU {}: cc {}.{}, pattern={}, tile={}x{}", ordinal, s.cc_major, s.cc_minor, config::pattern_name(s),
              s.h, s.w);
    QUARN_TRY_VOID(config::check_plan(plan));
    // The memory needed for this GPU's context is derived from its shape, tile and capability, and
    // compared with free memory before any miner starts.
    QUARN_TRY(const std::uint64_t need,
              zk_pow::gpu::context_device_bytes(s.m, s.n, s.k, s.noise_rank, s.h, s.w, cc));
    QUARN_TRY_VOID(zk_pow::gpu::check_free_memory(device, gpu, need));
    plans.push_back(std::move(plan));
  }
  return plans;
}

// The pinned fingerprint of each pool, in pool order.
quarn::Result<std::vector<std::optional<std::array<std::uint8_t, 32>>>> pool_fingerprints(const Args& args,
                                                                                        std::size_t pools) {
  std::vector<std::optional<std::array<std::uint8_t, 32>>> out(pools);
  if (args.pool_tls_fingerprint.empty()) return out;
  std::size_t index = 0;
  std::size_t start = 0;
  for (;;) {
    const std::size_t comma = args.pool_tls_fingerprint.find(',', start);
    const std::string entry(config::trim(std::string_view(args.pool_tls_fingerprint).substr(
        start, comma == std::string::npos ? std::string::npos : comma - start)));
    if (index >= pools) {
      return quarn::Error::format("--pool-tls-fingerprint has more entries than there are pools ({})", pools);
    }
    if (!entry.empty()) {
      QUARN_TRY(out[index], pool::stratum::parse_fingerprint(entry));
    }
    ++index;
    if (comma == std::string::npos) break;
    start = comma + 1;
  }
  return out;
}

// Start-up steps 3 to 14; nothing runs yet when this fails.
quarn::Result<Startup> prepare(const Args& args, spdlog::logger& log) {
  // `targets` is the resolved pool list with the primary first; its order sets the index of every
  // fingerprint and failover config.
  QUARN_TRY(auto targets, config::resolve_pool_list(args.pool, args.pool_host, args.pool_port));
  auto endpoint = targets.front().endpoint;
  log.info("{} v{} starting", kProgramName, kVersion);

  Startup out;
  QUARN_TRY(out.device, zk_pow::gpu::device::make_device(args.backend));
  QUARN_TRY(out.engine.plans, plan_devices(args, *out.device, log));

  endpoint = config::apply_protocol_defaults(std::move(endpoint), args.protocol);
  QUARN_TRY(const auto compression,
            config::compression_from(args.proof_compression, args.zstd_level, args.gzip_level));
  QUARN_TRY(const auto wire_format, config::wire_format_from(args.proof_wire_format, args.protocol));

  out.engine.report_hashrate = args.report_hashrate;
  out.engine.log_devfee = config::env_bool("KEL_MINER_LOG_DEVFEE", false);
  out.engine.log_shares = config::env_bool("KEL_MINER_LOG_SHARES", false);
  out.engine.stats_detail = config::env_bool("KEL_MINER_LOG_STATS_DETAIL", true);
  QUARN_TRY_VOID(config::check_protocol(args.protocol));

  out.user = config::user_stratum_config(config::UserLogin{
      args.protocol, endpoint, args.pool_tls, args.pool_tls_verify, args.wallet, args.worker, args.agent, compression,
      wire_format, args.proof_field, args.report_hashrate, out.engine.log_shares});

  QUARN_TRY(const auto pins, pool_fingerprints(args, targets.size()));
  // The CA file is only opened and closed here, so a missing or unreadable file stops start-up
  // with the OS error.
  if (!args.pool_tls_ca.empty()) {
    if (std::FILE* f = std::fopen(args.pool_tls_ca.c_str(), "rb")) {
      std::fclose(f);
    } else {
      return quarn::Error(std::strerror(errno)).context(fmt::format("cannot read --pool-tls-ca {}", args.pool_tls_ca));
    }
  }
  auto secure = [&](pool::StratumConfig c, std::size_t index) -> quarn::Result<pool::StratumConfig> {
    if (targets[index].tls) c.tls = *targets[index].tls;
    c.tls_fingerprint = pins[index];
    c.tls_ca_file = args.pool_tls_ca;
    if (c.tls_fingerprint && !c.tls) {
      return quarn::Error::format("--pool-tls-fingerprint pins {}:{}, which is not a TLS pool", c.host, c.port);
    }
    return c;
  };
  QUARN_TRY(out.user, secure(std::move(out.user), 0));
  log.info("Pool: {} {}:{} tls={} tls_verify={} (proof_field={}, compression={}, auth_type={}, wire={})", args.protocol,
           out.user.host, out.user.port, out.user.tls, out.user.tls_verify, out.user.proof_field,
           out.user.compression, config::debug_login_type(out.user.login_type), out.user.wire_format);

  // The devfee config is derived from the finished user config, after its TLS settings are
  // applied.
  out.devfee = config::devfee_stratum_config(out.user, out.engine.log_devfee);
  if (out.engine.log_devfee) {
    log.info("Devfee: {:.2f}% to {} via {}:{} tls={} tls_verify={}", engine::devfee::kSharePercent, out.devfee.wallet,
             out.devfee.host, out.devfee.port, out.devfee.tls, out.devfee.tls_verify);
  }
  // Failover index i pairs `targets[i]` with `user_failover[i-1]` and `devfee_failover[i-1]`.
  for (std::size_t i = 1; i < targets.size(); ++i) {
    auto c = out.user;
    const auto ep = config::apply_protocol_defaults(targets[i].endpoint, args.protocol);
    c.host = ep.host;
    c.port = ep.port;
    // The copy carries the primary's per-pool TLS choice, so it is reset to the global setting
    // before `secure` applies this pool's own prefix.
    c.tls = args.pool_tls;
    QUARN_TRY(c, secure(std::move(c), i));
    log.info("Failover pool {}: {}:{} tls={} tls_verify={}", i, c.host, c.port, c.tls, c.tls_verify);
    out.devfee_failover.push_back(config::devfee_stratum_config(c, out.engine.log_devfee));
    out.user_failover.push_back(std::move(c));
  }
  return out;
}

// The login as the pool sees it: the wallet, and the worker when one is sent.
std::string login_name(const pool::StratumConfig& c) {
  // Wallet "addr" with worker "rig1" gives "addr.rig1". An absent or empty worker gives just
  // "addr".
  return c.worker && !c.worker->empty() ? c.wallet + "." + *c.worker : c.wallet;
}

int fail(const quarn::Error& error) {
  std::fprintf(stderr, "%s\n", error.render().c_str());
  return 1;
}

}  // namespace

// Returns the process exit status. A status from `parse()` (help, version, print-config or an
// error) is returned as is.
int run_program(int argc, const char* const* argv) {
  quarn::log::init();
  ArgParser parser;
  if (const auto status = parser.parse(argc, argv)) return *status;
  const Args& args = parser.args();
  const auto log = quarn::log::get("kel_quarn_miner");

  // Checked before benchmark, so giving both flags produces only the listing.
  if (args.list_devices) {
    auto device = zk_pow::gpu::device::make_device(args.backend);
    if (!device) return fail(device.error());
    std::string listing;
    if (auto listed = monitor::list_devices(**device, args.device, args.matrix_m, args.matrix_n, args.matrix_k,
                                            args.noise_rank, listing);
        !listed) {
      return fail(listed.error());
    }
    std::fputs(listing.c_str(), stdout);
    return 0;
  }
  // Benchmarks plan devices directly and skip `prepare`, so no pool, wallet or TLS setting is
  // needed.
  if (args.benchmark) {
    auto device = zk_pow::gpu::device::make_device(args.backend);
    if (!device) return fail(device.error());
    auto plans = plan_devices(args, **device, *log);
    if (!plans) return fail(plans.error());
    auto open_device = engine::gpu_device_miner_factory(*device);
    if (!open_device) return fail(open_device.error());
    return run_benchmark(args, *plans, *open_device, std::cout);
  }

  auto startup = prepare(args, *log);
  if (!startup) return fail(startup.error());

  std::unique_ptr<monitor::Monitor> api;
  if (args.api_bind) {
    monitor::RigDescription rig{kVersion,
                                {args.protocol, startup->user.host, startup->user.port, startup->user.tls},
                                {login_name(startup->user), login_name(startup->devfee)},
                                startup->device};
    auto opened = monitor::Monitor::open(monitor::ApiOptions{*args.api_bind, args.api_token}, std::move(rig));
    if (!opened) return fail(opened.error());
    api = std::move(*opened);
  }

  auto open_device = engine::gpu_device_miner_factory(startup->device);
  if (!open_device) return fail(open_device.error());

  // Created unset and handed to `engine::run` as its shared stop flag.
  auto shutdown = std::make_shared<std::atomic<bool>>(false);
  engine::EngineDeps deps;
  deps.open_device = std::move(*open_device);
  if (api) deps.observe = api->observer();
  // Failover data is set only when there are extra pools. `pool_names` lists the primary first and
  // then each failover, in the order of the factory lists, and the probe interval is set only in
  // this case.
  if (!startup->user_failover.empty()) {
    deps.pool_names.push_back(fmt::format("{}:{}", startup->user.host, startup->user.port));
    for (std::size_t i = 0; i < startup->user_failover.size(); ++i) {
      const auto& c = startup->user_failover[i];
      deps.pool_names.push_back(fmt::format("{}:{}", c.host, c.port));
      deps.user_failover.push_back(pool::stratum::make_stratum_client_factory(c));
      deps.devfee_failover.push_back(pool::stratum::make_stratum_client_factory(startup->devfee_failover[i]));
    }
    deps.probe_interval = engine::primary_probe_interval();
  }
  if (args.temp_limit) {
    std::string why;
    std::shared_ptr<const monitor::Nvml> nvml;
    // KEL_MINER_NVML_LIBRARY names the library to load instead of the
    // driver's (a non-standard install, or a stand-in on any backend).
    const char* library = std::getenv("KEL_MINER_NVML_LIBRARY");
    if (library != nullptr && *library != '\0') {
      nvml = monitor::Nvml::load(why, library);
    } else if (startup->device->backend() == std::string_view("cuda")) {
      nvml = monitor::Nvml::load(why);
    } else {
      why = fmt::format("the {} backend has no GPU telemetry", startup->device->backend());
    }
    if (nvml) {
      // PCI bus IDs are keyed by the device ordinal of each plan and given to the temperature
      // reader.
      std::map<std::size_t, std::optional<std::string>> bus_ids;
      for (const auto& plan : startup->engine.plans) {
        bus_ids[plan.device] = monitor::identify(*startup->device, static_cast<unsigned>(plan.device)).pci_bus_id;
      }
      deps.temp_limit = args.temp_limit;
      deps.read_temperature = monitor::nvml_temperature_reader(std::move(nvml), std::move(bus_ids));
      // The logged resume point is the limit minus `kThermalHysteresis`.
      log->info("Temperature limit: {} °C (a GPU pauses there and resumes at {} °C)", *args.temp_limit,
                *args.temp_limit - engine::kThermalHysteresis);
    } else {
      log->warn("--temp-limit {} °C cannot be enforced: no GPU telemetry ({}); mining without a temperature limit",
                *args.temp_limit, why);
    }
  }
  // The result of `engine::run` decides the exit status: an error is printed with status 1, and
  // success returns 0.
  auto ran = engine::run(startup->engine, pool::stratum::make_stratum_client_factory(startup->user),
                         pool::stratum::make_stratum_client_factory(startup->devfee), shutdown, deps);
  if (!ran) return fail(ran.error());
  return 0;
}

}  // namespace kel_quarn_miner::cli
