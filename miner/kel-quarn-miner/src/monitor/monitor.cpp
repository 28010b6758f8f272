/*
 * Runs the miner's monitoring side: an HTTP API that serves rig figures, a background thread that
 * samples them, and a device listing for the command line. Monitor::open binds the server first.
 * Monitor::start, usually reached through observer() once the engine has a RigView, builds the
 * fixed per-device description, optionally loads the GPU management library, publishes a first
 * snapshot, starts the sampling thread and only then begins serving. The sampling thread and the
 * request handler share the snapshot board. Each request reads the board's latest snapshot, so
 * requests never wait for a sample.
 */
#include "kel_quarn_miner/monitor/monitor.hpp"

#include "kel_quarn_miner/config/device_plan.hpp"
#include "kel_quarn_miner/engine/run.hpp"
#include "kel_quarn_miner/monitor/device_info.hpp"

#include <zk_pow/gpu/device/device.hpp>

#include <quarn/log.hpp>

#include <fmt/format.h>

#include <cmath>
#include <cstdlib>

namespace kel_quarn_miner::monitor {
namespace {

// Converts bytes to binary gigabytes with one decimal, e.g. 8589934592 → "8.0 GiB"; an absent size
// prints "unknown".
std::string memory_text(const std::optional<std::uint64_t>& bytes) {
  if (!bytes) return "unknown";
  return fmt::format("{:.1f} GiB", static_cast<double>(*bytes) / (1024.0 * 1024.0 * 1024.0));
}

}  // namespace

quarn::Result<std::unique_ptr<Monitor>> Monitor::open(const ApiOptions& options, RigDescription rig) {
  QUARN_TRY(const Endpoint at, parse_bind(options.bind));
  QUARN_TRY(auto server, ApiServer::bind(at));
  const auto log = quarn::log::get("kel_quarn_miner::monitor");
  // A token-less API is still opened on a non-loopback address; the only effect is the warning.
  if (!server->loopback() && !options.token) {
    log->warn("API on {} has no --api-token: anyone who can reach it reads the rig's figures", server->address());
  }
  return std::unique_ptr<Monitor>(new Monitor(options, std::move(rig), std::move(server)));
}

Monitor::Monitor(ApiOptions options, RigDescription rig, std::unique_ptr<ApiServer> server)
    : options_(std::move(options)), rig_(std::move(rig)), server_(std::move(server)) {}

// Tells the sampling thread to leave its loop and waits for it; the thread checks the flag at
// least every 200 ms, so the join is bounded by that plus one tick.
Monitor::~Monitor() {
  stop_->store(true);
  if (sampler_.joinable()) sampler_.join();
}

// Must run after open(); each device in view becomes one entry of fixed.devices in the same order,
// which the Sampler indexes in parallel with view.devices.
quarn::Result<void> Monitor::start(const engine::RigView& view) {
  const auto log = quarn::log::get("kel_quarn_miner::monitor");
  RigFixed fixed;
  fixed.version = rig_.version;
  fixed.backend = rig_.device ? std::string(rig_.device->backend()) : "";
  fixed.pool = rig_.pool;
  fixed.login_users = rig_.login_users;
  fixed.watchdog = watchdog_from_environment();
  // Read after the engine decided the K-checkpoint switch for the process.
  const bool switch_on = std::getenv("QUARN_GPU_KCHECKPOINT") != nullptr;
  for (const auto& d : view.devices) {
    DeviceFixed f;
    // Without a device handle, name, memory and bus id stay empty; the kernel path is still
    // derived from the plan.
    if (rig_.device) {
      const DeviceIdentity id = identify(*rig_.device, static_cast<unsigned>(d.plan.device));
      f.name = id.name;
      f.memory_bytes = id.memory_bytes;
      f.pci_bus_id = id.pci_bus_id;
    }
    // A cc_major of 0 means the capability is unknown, so it is left unset rather than reported as
    // 0.x.
    if (d.plan.shape.cc_major > 0) f.compute_capability = std::pair{d.plan.shape.cc_major, d.plan.shape.cc_minor};
    f.path = kernel_path(d.plan.shape, switch_on);
    fixed.devices.push_back(std::move(f));
  }

  std::shared_ptr<const Nvml> nvml;
  // Telemetry is only attempted on the cuda backend; a failed load just leaves nvml null and the
  // sampler runs without telemetry.
  if (fixed.backend == "cuda") {
    std::string why;
    nvml = Nvml::load(why, rig_.nvml_library);
    if (!nvml) log->debug("GPU telemetry not available: {}", why);
  }

  auto sampler = std::make_shared<Sampler>(view, std::move(fixed), nvml, std::chrono::steady_clock::now());
  // Publishing one snapshot synchronously before serving means every request handled after start
  // finds a snapshot on the board.
  board_->publish(std::make_shared<const RigSnapshot>(sampler->tick(std::chrono::steady_clock::now())));

  try {
    // The lambda copies the sampler, board and stop flag rather than capturing this, so it keeps
    // using them on its own copies while the destructor joins it.
    sampler_ = std::thread([sampler, board = board_, stop = stop_, shutdown = view.shutdown] {
      pthread_setname_np(pthread_self(), "monitor");
      auto next = std::chrono::steady_clock::now() + kSampleStep;
      while (!stop->load() && !(shutdown && shutdown->load())) {
        // Sleeping in slices of at most 200 ms lets the stop and shutdown flags end the loop
        // promptly. Advancing next by a fixed step keeps the cadence steady, and if a tick
        // overruns, the following iterations fire immediately until next catches up.
        std::this_thread::sleep_until(std::min(next, std::chrono::steady_clock::now() + std::chrono::milliseconds(200)));
        if (std::chrono::steady_clock::now() < next) continue;
        next += kSampleStep;
        try {
          board->publish(std::make_shared<const RigSnapshot>(sampler->tick(std::chrono::steady_clock::now())));
        } catch (...) {
          // A failed sample leaves the previous snapshot in place.
        }
      }
    });
  } catch (const std::system_error& e) {
    // Thread creation failure is reported before the server starts serving, so no request is ever
    // answered without a sampler behind it.
    return quarn::Error::format("cannot start the monitor thread: {}", e.what());
  }

  const std::optional<std::string> token = options_.token;
  // The token is copied into the handler, so later changes to options_ do not affect
  // authorization.
  QUARN_TRY_VOID(server_->serve([board = board_, token](const HttpRequest& request) {
    return route(request, board->latest(), token);
  }));
  log->info("API listening on http://{}/ (/summary, /metrics, /health)", server_->address());
  return quarn::ok();
}

engine::RigObserver Monitor::observer() {
  // The callback captures this, so the Monitor must outlive every call the engine makes to it.
  return [this](const engine::RigView& view) { return start(view); };
}

// Maps an engine device ordinal to its core temperature. A bus id from bus_ids is used when one
// exists, otherwise the ordinal is used as the index. The value is rounded with lround, and an
// unreachable device or an unread temperature yields nullopt. nvml is dereferenced on every call,
// so it must be non-null.
engine::TemperatureReader nvml_temperature_reader(std::shared_ptr<const Nvml> nvml,
                                                  std::map<std::size_t, std::optional<std::string>> bus_ids) {
  return [nvml = std::move(nvml), bus_ids = std::move(bus_ids)](std::size_t ordinal) -> std::optional<int> {
    const auto found = bus_ids.find(ordinal);
    const std::optional<std::string> bus = found == bus_ids.end() ? std::nullopt : found->second;
    const Telemetry t = nvml->sample(bus, static_cast<unsigned>(ordinal));
    if (!t.available || !t.temperature_c) return std::nullopt;
    return static_cast<int>(std::lround(*t.temperature_c));
  };
}

quarn::Result<void> list_devices(zk_pow::gpu::device::Device& device, const std::string& device_list, std::size_t m,
                                 std::size_t n, std::optional<std::size_t> k, std::optional<std::uint16_t> noise_rank,
                                 std::string& out) {
  // The device count is passed as a callback so resolve_device_list only queries it when the list
  // needs it.
  QUARN_TRY(const auto ordinals, config::resolve_device_list(device_list, [&] { return device.device_count(); }));
  QUARN_TRY(const unsigned count, device.device_count());
  QUARN_TRY_VOID(config::check_ordinals(ordinals, count));
  const config::ShapeArgs shape{m, n, k, noise_rank};
  std::vector<config::DevicePlan> plans;
  for (const std::size_t ordinal : ordinals) {
    int major = 0;
    int minor = 0;
    std::optional<config::ComputeCapability> cc;
    // A failed capability query leaves cc empty and plan_device decides the shape without it.
    if (device.compute_capability(static_cast<int>(ordinal), &major, &minor)) cc = config::ComputeCapability{major, minor};
    plans.push_back(config::plan_device(ordinal, cc, shape));
  }
  // The engine turns the fused product on for the process when every plan qualifies.
  bool all_qualify = true;
  // For an empty plan list this stays true, so switch_on is set even with no devices.
  for (const auto& p : plans) all_qualify = all_qualify && engine::kcheckpoint_qualifies(p.shape);
  const bool switch_on = std::getenv("QUARN_GPU_KCHECKPOINT") != nullptr || all_qualify;

  out += fmt::format("{} device(s) on the {} backend; shape m={} n={} k={} rank={}\n", plans.size(), device.backend(),
                     m, n, k.value_or(config::kDefaultMatrixK), noise_rank.value_or(config::kDefaultNoiseRank));
  for (const auto& p : plans) {
    const DeviceIdentity id = identify(device, static_cast<unsigned>(p.device));
    const KernelPath path = kernel_path(p.shape, switch_on);
    const auto& s = p.shape;
    out += fmt::format("GPU {}: {}\n", p.device, id.name);
    out += fmt::format("  compute capability: {}\n",
                       s.cc_major > 0 ? fmt::format("{}.{}", s.cc_major, s.cc_minor) : std::string("unknown"));
    out += fmt::format("  memory: {}\n", memory_text(id.memory_bytes));
    if (id.pci_bus_id) out += fmt::format("  pci bus id: {}\n", *id.pci_bus_id);
    out += fmt::format("  tile: {} ({})\n", path.tile, config::pattern_name(s));
    if (path.variant) {
      out += fmt::format("  product: fused K-checkpoint, variant {} ({})\n", *path.variant,
                         path.variant_reason.value_or(""));
    } else {
      out += fmt::format("  product: per-checkpoint ({})\n", path.per_checkpoint_reason.value_or("fused path off"));
    }
    // A plan that fails its check is reported inline and the listing continues; list_devices still
    // returns ok.
    if (auto checked = config::check_plan(p); !checked) {
      out += fmt::format("  cannot mine this shape: {}\n", checked.error().message());
    }
  }
  return quarn::ok();
}

}  // namespace kel_quarn_miner::monitor
