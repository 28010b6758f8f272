/*
 * Starts the mining engine and blocks until it stops. run checks the device plans and decides
 * whether to enable the K-checkpoint path. It then creates the shared job slots, hashrate,
 * counters and proof channels, and spawns one pool I/O thread per login, one miner thread per GPU
 * plan, and the stats, watchdog and optional thermal threads. Miner threads read jobs from the
 * slots and send proofs into the channels, while pool threads publish jobs and drain proofs. After
 * shutdown is requested, or after every miner has exited, the miners get one grace period before
 * the process is forced to exit.
 */
#include "kel_quarn_miner/engine/run.hpp"

#include "kel_quarn_miner/config/device_plan.hpp"
#include "kel_quarn_miner/engine/devfee.hpp"
#include "kel_quarn_miner/engine/device_loop.hpp"
#include "kel_quarn_miner/engine/job_slot.hpp"
#include "kel_quarn_miner/engine/pool_io.hpp"
#include "kel_quarn_miner/engine/process_exit.hpp"
#include "kel_quarn_miner/engine/proof_channel.hpp"
#include "kel_quarn_miner/engine/signals.hpp"
#include "kel_quarn_miner/engine/stats.hpp"
#include "kel_quarn_miner/engine/watchdog.hpp"

#include <quarn/log.hpp>

#include <cstdlib>

namespace kel_quarn_miner::engine {
namespace {

using Counter = std::atomic<std::uint64_t>;

// Matches only the exact 2x64 tile, which kcheckpoint_qualifies accepts even though its sides are
// not multiples of 64.
bool is_fragment_tile(const config::MatmulShape& s) { return s.h == 2 && s.w == 64; }

}  // namespace

// A shape qualifies when its tile is 2x64, 16x16 or a multiple of 64 on both sides, and when the
// other sizes divide evenly. For example, m=512, n=256, h=w=64, noise_rank=64 and k=128 passes,
// while k=100 fails because 100 % 64 is 36.
bool kcheckpoint_qualifies(const config::MatmulShape& s) {
  // Zero tile sides or a zero rank are rejected first, which also keeps the modulo operations
  // below from dividing by zero.
  if (s.h == 0 || s.w == 0 || s.noise_rank == 0) return false;
  const bool known_tile = is_fragment_tile(s) || (s.h == 16 && s.w == 16);
  if (!known_tile && (s.h % 64 != 0 || s.w % 64 != 0)) return false;
  return s.m % 256 == 0 && s.n % 128 == 0 && s.m % s.h == 0 && s.n % s.w == 0 && s.noise_rank % 64 == 0 &&
         s.k % s.noise_rank == 0;
}

// Counts only the whole noise_rank blocks of k, multiplied by m and n. For example, k=100,
// noise_rank=64 and m=n=256 gives 64*256*256 = 4194304.
double work_per_attempt(const config::MatmulShape& s) {
  const std::size_t whole_blocks = s.noise_rank == 0 ? 0 : s.k - s.k % s.noise_rank;
  return static_cast<double>(whole_blocks) * static_cast<double>(s.m) * static_cast<double>(s.n);
}

// Polls every kMainPollStep. It returns when shutdown is set elsewhere, or, once every miner
// thread has finished, it sets shutdown itself so the pool and helper threads stop too. An empty
// miner list counts as all finished.
void wait_for_shutdown(const std::vector<WorkerThread>& miners, std::atomic<bool>& shutdown, Clock& clock) {
  if (shutdown.load()) return;
  for (;;) {
    clock.sleep_for(kMainPollStep);
    const bool all_done = std::all_of(miners.begin(), miners.end(), [](const WorkerThread& t) { return t.finished(); });
    if (all_done) {
      quarn::log::get("kel_quarn_miner::engine")->warn("All GPU miner threads have exited; shutting down.");
      shutdown.store(true);
      return;
    }
    if (shutdown.load()) return;
  }
}

quarn::Result<void> run(const config::EngineConfig& config, pool::PoolClientFactory user_factory,
                        pool::PoolClientFactory devfee_factory, std::shared_ptr<std::atomic<bool>> shutdown,
                        const EngineDeps& deps) {
  const auto log = quarn::log::get("kel_quarn_miner::engine");
  Clock& clock = *deps.clock;
  // Every thread started below inherits the blocked stop signals.
  QUARN_TRY_VOID(start_signal_watcher());

  if (config.plans.empty()) return quarn::Error("no GPU devices configured");
  for (const auto& plan : config.plans) {
    // Every plan is checked before any pool or miner thread starts, so a zero rank fails the whole
    // run with no workers running.
    if (plan.shape.noise_rank == 0) return quarn::Error::format("GPU {}: noise rank must be at least 1", plan.device);
  }
  // The stats thread uses the first plan's work per attempt for all devices, while the observer
  // view below works it out for each plan.
  const double work = work_per_attempt(config.plans.front().shape);

  bool all_qualify = true;
  for (const auto& plan : config.plans) {
    const auto& s = plan.shape;
    log->debug("GPU {} shape: {}x{} × {}x{}, rank={}, pattern={}, tile={}x{}", plan.device, s.m, s.k, s.k, s.n,
               s.noise_rank, config::pattern_name(s), s.h, s.w);
    all_qualify = all_qualify && kcheckpoint_qualifies(s);
  }
  // K-checkpoint is switched on through the environment only if every shape qualifies and the
  // variable is unset; setenv's final 0 would also leave an existing value in place.
  if (!all_qualify) {
    log->warn("K-checkpoint unsupported for at least one selected GPU shape; using 16-block GEMM path");
  } else if (std::getenv("QUARN_GPU_KCHECKPOINT") == nullptr) {
    setenv("QUARN_GPU_KCHECKPOINT", "1", 0);
  }

  if (config.log_devfee) {
    log->info("Devfee enabled: {:.2f}% period={}s duration={}s", devfee::kSharePercent, devfee::kPeriodSeconds,
              devfee::kWindowSeconds);
  }

  auto user_slot = std::make_shared<JobSlot>();
  auto devfee_slot = std::make_shared<JobSlot>();
  auto hashrate = std::make_shared<SharedHashrate>();
  auto accepted_user = std::make_shared<Counter>(0);
  auto accepted_devfee = std::make_shared<Counter>(0);
  auto user_status = std::make_shared<LoginStatus>();
  auto devfee_status = std::make_shared<LoginStatus>();
  auto [user_tx, user_rx] = ProofChannel::open();
  auto [devfee_tx, devfee_rx] = ProofChannel::open();
  // The senders live in the miner threads only; engine::run drops its own at
  // the end of this scope.
  std::optional<ProofSender> own_user_tx(std::move(user_tx));
  std::optional<ProofSender> own_devfee_tx(std::move(devfee_tx));

  // The selector exists only when user failover pools are configured, and both logins share it so
  // that they move between pools together.
  std::shared_ptr<PoolSelector> selector;
  if (!deps.user_failover.empty()) selector = std::make_shared<PoolSelector>(deps.pool_names);
  PoolIoInputs user_io{devfee::kUserHashrateFraction, "", std::move(user_factory), user_slot,
                       std::make_shared<ProofReceiver>(std::move(user_rx)), accepted_user, hashrate, true,
                       config.log_shares, config.report_hashrate, shutdown};
  user_io.status = user_status;
  user_io.failover = deps.user_failover;
  user_io.selector = selector;
  // Only the user login leads failover, which means it decides when to move and probes the
  // primary; the devfee login just follows the selector.
  user_io.leads_failover = true;
  user_io.probe_interval = deps.probe_interval;
  QUARN_TRY_VOID(spawn_pool_io(std::move(user_io), clock));
  PoolIoInputs devfee_io{devfee::kDevfeeHashrateFraction, devfee::kLabel, std::move(devfee_factory), devfee_slot,
                         std::make_shared<ProofReceiver>(std::move(devfee_rx)), accepted_devfee, hashrate,
                         config.log_devfee, config.log_shares, config.report_hashrate, shutdown};
  devfee_io.status = devfee_status;
  devfee_io.failover = deps.devfee_failover;
  devfee_io.selector = selector;
  devfee_io.probe_interval = deps.probe_interval;
  QUARN_TRY_VOID(spawn_pool_io(std::move(devfee_io), clock));

  std::vector<std::shared_ptr<Counter>> attempts;
  std::vector<std::shared_ptr<Counter>> found;
  for (std::size_t i = 0; i < config.plans.size(); ++i) attempts.push_back(std::make_shared<Counter>(0));
  for (std::size_t i = 0; i < config.plans.size(); ++i) found.push_back(std::make_shared<Counter>(0));
  const auto stall_after = stall_hook_from_environment();

  std::vector<WorkerThread> miners;
  std::vector<WatchedDevice> watched;
  std::vector<ThermalDevice> thermal;
  std::vector<std::shared_ptr<std::atomic<bool>>> paused;
  const bool thermal_on = deps.temp_limit && deps.read_temperature;
  for (std::size_t i = 0; i < config.plans.size(); ++i) {
    const auto& plan = config.plans[i];
    QUARN_TRY(auto mining_config, plan.shape.to_mining_configuration());
    auto watch = std::make_shared<AttemptWatch>();
    watched.push_back(WatchedDevice{plan.device, watch});
    DeviceLoopInputs in{plan.device,       i,          config.plans.size(), plan.shape,        std::move(mining_config),
                        shutdown,          user_slot,  devfee_slot,         *own_user_tx,      *own_devfee_tx,
                        attempts[i],       config.log_devfee,               config.log_shares, std::move(watch),
                        found[i],          stall_after};
    // A pause flag is added for every device, even without thermal control, so that paused stays
    // index-aligned with plans in the observer view.
    paused.push_back(std::make_shared<std::atomic<bool>>(false));
    // Thermal limits apply only when both a limit and a temperature reader are supplied. Each
    // device then gets its own temperature cell, starting at kNoReading, which it shares with the
    // thermal thread.
    if (thermal_on) {
      auto celsius = std::make_shared<Temperature>(kNoReading);
      thermal.push_back(ThermalDevice{plan.device, celsius});
      in.temp_limit = deps.temp_limit;
      in.temperature = std::move(celsius);
      in.paused = paused.back();
    }
    QUARN_TRY(auto thread, spawn_named(fmt::format("mine-gpu{}", plan.device),
                                       [in = std::move(in), open = deps.open_device, &clock] {
                                         device_miner_thread(in, open, clock);
                                       }));
    miners.push_back(std::move(thread));
  }
  // Releasing the engine's own senders leaves the miner threads as the only senders, so each
  // receiver reports closed once those threads exit and the queue is drained.
  own_user_tx.reset();
  own_devfee_tx.reset();

  std::vector<std::size_t> ordinals;
  for (const auto& plan : config.plans) ordinals.push_back(plan.device);
  QUARN_TRY_VOID(spawn_stats(StatsInputs{std::move(ordinals), attempts, shutdown, hashrate, accepted_user,
                                         accepted_devfee, work, config.stats_detail, config.log_shares},
                             clock));

  QUARN_TRY_VOID(spawn_watchdog(std::move(watched), shutdown, clock));
  if (thermal_on) QUARN_TRY_VOID(spawn_thermal(std::move(thermal), deps.read_temperature, shutdown, clock));

  if (deps.observe) {
    RigView view;
    for (std::size_t i = 0; i < config.plans.size(); ++i) {
      view.devices.push_back(DeviceView{config.plans[i], work_per_attempt(config.plans[i].shape), attempts[i], found[i],
                                         paused[i]});
    }
    view.logins.push_back(LoginView{"", "", devfee::kUserHashrateFraction, user_slot, accepted_user, user_status});
    view.logins.push_back(
        LoginView{devfee::kLabel, "", devfee::kDevfeeHashrateFraction, devfee_slot, accepted_devfee, devfee_status});
    view.hashrate = hashrate;
    view.shutdown = shutdown;
    QUARN_TRY_VOID(deps.observe(view));
  }

  QUARN_TRY_VOID(install_signal_handlers(shutdown));
  log->debug("Signal handlers installed; press Ctrl+C to stop (twice to force).");

  wait_for_shutdown(miners, *shutdown, clock);

  log->info("Shutting down — waiting for in-flight attempts to finish…");
  // One deadline covers all miners together, not each one separately. Any thread still running at
  // that point ends the process through flush_and_exit with kExitGpuStuck, which skips
  // destructors.
  const auto deadline = clock.now() + kShutdownGrace;
  for (std::size_t index = 0; index < miners.size(); ++index) {
    while (!miners[index].finished()) {
      if (clock.now() >= deadline) {
        log->error("GPU thread index={} did not exit within {}s; forcing exit.", index, kShutdownGrace.count());
        flush_and_exit(kExitGpuStuck);
      }
      clock.sleep_for(kMainPollStep);
    }
    // join is called only after the thread reports finished.
    miners[index].join();
  }
  log->info("All miners stopped cleanly.");
  return quarn::ok();
}

}  // namespace kel_quarn_miner::engine
