/*
 * Runs one GPU's mining loop on its own thread. Each pass mines the devfee lane if its window is
 * open and a devfee job exists, and the user lane otherwise. The pass reads that lane's job slot
 * and sets the device up when the job changes or the lane was never set up. It then submits one
 * attempt, polls for proofs, tags each proof with its job and sends it to the lane's proof sender.
 * Each lane keeps its own job book. Thermal pauses, a watchdog, a growing wait for the first job
 * and fatal exits wrap this cycle.
 */
#include "kel_quarn_miner/engine/device_loop.hpp"

#include "kel_quarn_miner/engine/devfee.hpp"
#include "kel_quarn_miner/engine/process_exit.hpp"

#include <zk_pow/gpu/device/faults.hpp>

#include <quarn/log.hpp>

#include <algorithm>
#include <charconv>
#include <cstdlib>
#include <cstring>
#include <optional>

namespace kel_quarn_miner::engine {
namespace {

using pool::Job;
using namespace std::chrono_literals;

// The wait for a missing job starts at 100 ms, grows by 100 ms each empty pass, is capped at 5000
// ms and resets after every attempt.
constexpr std::uint64_t kFirstWaitMs = 100;
constexpr std::uint64_t kMaxWaitMs = 5000;
constexpr auto kWaitSleepStep = 100ms;

// One per lane, indexed by the lane's integer value; previous keeps the replaced job so a proof
// from an attempt begun before the change can still be attributed.
struct LaneBook {
  std::optional<Job> current;
  std::optional<Job> previous;
  bool set_up = false;  // setup_job has run once on this lane
};

const std::shared_ptr<spdlog::logger>& logger() {
  static const auto log = quarn::log::get("kel_quarn_miner::engine");
  return log;
}

bool made_for(const Job& job, const PolledProof& p) {
  // Only proofs carrying a difficulty override can match, and the header must be equal in both
  // length and bytes.
  return p.use_override && p.nbits_override == job.share_nbits &&
         std::equal(p.header.begin(), p.header.end(), job.header.begin(), job.header.end());
}

// The job a proof belongs to: the lane's current job, else its previous one,
// else one rebuilt from the proof's own header and difficulty.
Job tag_proof(const PolledProof& p, const LaneBook& book, const Job& attempt_job) {
  if (book.current && made_for(*book.current, p)) return *book.current;
  if (book.previous && made_for(*book.previous, p)) return *book.previous;
  // Fallback: height and job id come from the attempt's job, the header is copied from the proof
  // only when the lengths agree, and the difficulty comes from the override when present.
  Job job;
  job.height = attempt_job.height;
  job.job_id = attempt_job.job_id;
  if (p.header.size() == job.header.size()) std::copy(p.header.begin(), p.header.end(), job.header.begin());
  job.share_nbits = p.use_override ? p.nbits_override : attempt_job.share_nbits;
  return job;
}

quarn::Result<void> set_up_lane(DeviceMiner& miner, Lane lane, const Job& job,
                                const zk_pow::api::MiningConfiguration& config) {
  // A header that fails to parse returns an error before the device is touched.
  QUARN_TRY(const auto header, zk_pow::api::IncompleteBlockHeader::from_bytes(job.header));
  return miner.setup_job(lane, header, config, true, job.share_nbits);
}

// Waits while the device is at or above the temperature limit, outside any
// attempt (the watchdog times attempts only); true when the shutdown flag
// ended the wait.
bool cool_down(const DeviceLoopInputs& in, Clock& clock, const std::atomic<bool>& shutdown) {
  const auto& log = logger();
  const int limit = *in.temp_limit;
  bool paused = false;
  for (;;) {
    const int raw = in.temperature->load();
    const std::optional<int> celsius = raw == kNoReading ? std::nullopt : std::optional<int>(raw);
    // The previous state is passed in so the decision can depend on whether the device is already
    // paused; the kNoReading sentinel becomes no reading.
    const bool next = thermal_paused(paused, celsius, limit);
    // Logs and flags are updated only on transitions, not on every step of a pause.
    if (next && !paused) {
      log->warn("GPU {}: {} °C reached the limit of {} °C; pausing", in.ordinal, *celsius, limit);
      if (in.paused) in.paused->store(true);
    } else if (!next && paused) {
      log->info("GPU {}: {} °C; resuming", in.ordinal, *celsius);
      if (in.paused) in.paused->store(false);
    }
    paused = next;
    if (!paused) return false;
    // After each pause step the temperature is read again; on shutdown the shared paused flag is
    // cleared so it does not stay set after the loop ends.
    if (sleep_unless(clock, kThermalPauseStep, kThermalPauseStep, shutdown)) {
      if (in.paused) in.paused->store(false);
      return true;
    }
  }
}

}  // namespace

quarn::Result<void> run_device_miner(const DeviceLoopInputs& in, const DeviceMinerFactory& open_device, Clock& clock) {
  const auto& log = logger();
  QUARN_TRY(auto miner, open_device(config::DevicePlan{in.ordinal, in.shape}));
  const auto start = clock.now();
  // The devfee offset comes from this device's position among the plans, so devices enter their
  // windows at different times.
  const std::uint64_t offset = devfee::phase_offset_seconds(in.position, in.plan_count);

  LaneBook books[2];
  std::optional<Lane> active;
  std::uint64_t wait_ms = kFirstWaitMs;
  const std::atomic<bool>& shutdown = *in.shutdown;

  while (!shutdown.load()) {
    // Thermal pausing runs only when both a limit and a temperature source are configured; true
    // means shutdown arrived while paused.
    if (in.temp_limit && in.temperature && cool_down(in, clock, shutdown)) break;
    const bool window = devfee::window_open(clock.now() - start, offset);
    const bool devfee_job = in.devfee_slot->has_job();
    // Notes the case where the window is open but the user lane is mined because no devfee job has
    // arrived yet.
    if (in.log_devfee && window && !devfee_job && (!active || *active == Lane::Devfee)) {
      log->debug("GPU {}: devfee window active but no devfee job yet; mining user lane", in.ordinal);
    }

    const Lane lane = window && devfee_job ? Lane::Devfee : Lane::User;
    // Also true on the first pass, when no lane is active yet.
    const bool changed = !active || *active != lane;
    // Devfee-lane messages appear only with devfee logging enabled; user-lane messages always do.
    const bool lane_logging = lane == Lane::User || in.log_devfee;
    if (lane_logging && changed) {
      log->debug("GPU {}: switching {} -> {} (requested={}, devfee_job={})", in.ordinal,
                 active ? lane_label(*active) : "none", lane_label(lane), window ? devfee::kLabel : "", devfee_job);
    }

    LaneBook& book = books[static_cast<int>(lane)];
    const std::optional<Job> slot_job = (lane == Lane::User ? in.user_slot : in.devfee_slot)->read();
    // Re-reading the same work from the slot is not a new job, so the device is not set up again.
    const bool new_job = slot_job && (!book.current || !same_work(*slot_job, *book.current));
    if (new_job) {
      if (lane_logging) {
        log->debug("GPU {}: activating {} job id={} share_nbits=0x{:08x}", in.ordinal, lane_label(lane),
                   slot_job->job_id, slot_job->share_nbits);
      }
      book.previous = std::move(book.current);
      book.current = slot_job;
    }

    if (!book.current) {
      if (changed) log->debug("GPU {}: waiting for {} pool job; pool not fully authorized yet", in.ordinal, lane_label(lane));
      // Marking the lane active keeps the waiting message from repeating on later empty passes.
      active = lane;
      if (sleep_unless(clock, std::chrono::milliseconds(std::min(wait_ms, kMaxWaitMs)), kWaitSleepStep, shutdown)) break;
      // Saturating increment; the actual sleep is already capped by the min above.
      wait_ms = wait_ms > UINT64_MAX - 100 ? UINT64_MAX : wait_ms + 100;
      continue;
    }

    // A copy, so proofs from this attempt are tagged against the job it was started with even if
    // the book moves on.
    const Job attempt_job = *book.current;
    // The watch starts before any setup, so a hanging setup is timed as part of the attempt.
    if (in.watch) in.watch->begin(clock.now());
    // Full setup is needed for a new job or a first visit to a lane. Returning to a lane whose job
    // is unchanged only reactivates it and keeps its earlier setup.
    if (new_job || (changed && !book.set_up)) {
      QUARN_TRY_VOID(set_up_lane(*miner, lane, attempt_job, in.mining_config));
      book.set_up = true;
    } else if (changed) {
      QUARN_TRY_VOID(miner->activate_lane(lane));
    }

    active = lane;
    // Once the shared attempt count reaches the hook's value, the loop sleeps until shutdown
    // without submitting, and the watch begun above is never ended.
    if (in.stall_after_attempts && in.attempts->load() >= *in.stall_after_attempts) {
      while (!sleep_unless(clock, kWaitSleepStep, kWaitSleepStep, shutdown)) {
      }
      break;
    }
    QUARN_TRY_VOID(miner->submit_attempt(lane));
    if (shutdown.load()) break;

    const bool proof_logging = lane_logging && in.log_shares;
    const ProofSender& proofs = lane == Lane::User ? in.user_proofs : in.devfee_proofs;
    // Each sent proof is tagged with its job and the time it was found, and it bumps the shared
    // found counter when one is supplied.
    auto send = [&](const PolledProof& p, const char* how) {
      if (proof_logging) log->debug("GPU {}: found {} proof ({})", in.ordinal, lane_label(lane), how);
      proofs.send(FoundProof{p.proof, tag_proof(p, book, attempt_job), clock.now()});
      if (in.found) in.found->fetch_add(1);
    };
    for (;;) {
      QUARN_TRY(auto outcome, miner->poll(lane));
      // A Proof outcome comes from an earlier attempt. It is sent, and polling continues for this
      // attempt's result.
      if (outcome.kind == PollOutcome::Kind::Proof) {
        send(*outcome.proof, "double-buffered");
        if (shutdown.load()) break;
        continue;
      }
      // NoProof closes this attempt. It is counted, and one more poll is made because a proof may
      // still be pending from it.
      if (outcome.kind == PollOutcome::Kind::NoProof) {
        in.attempts->fetch_add(1);
        QUARN_TRY(auto second, miner->poll(lane));
        if (second.kind == PollOutcome::Kind::Proof) send(*second.proof, "pending");
      }
      break;
    }
    // Breaks taken on shutdown skip this, leaving the attempt open to the watch.
    if (in.watch) in.watch->end(clock.now());
    wait_ms = kFirstWaitMs;
  }

  log->debug("GPU {} mining loop exited", in.ordinal);
  return quarn::ok();
}

std::optional<std::uint64_t> stall_hook_from_environment() {
  const char* raw = std::getenv("KEL_MINER_TEST_STALL_AFTER_ATTEMPTS");
  // Unset or empty means no hook. from_chars then rejects signs, spaces and trailing characters,
  // so only plain decimal digits are accepted.
  if (raw == nullptr || *raw == '\0') return std::nullopt;
  std::uint64_t value = 0;
  const char* end = raw + std::strlen(raw);
  const auto [ptr, ec] = std::from_chars(raw, end, value);
  if (ec != std::errc() || ptr != end) return std::nullopt;
  return value;
}

void die_on_gpu_fault(std::size_t ordinal) {
  logger()->error(
      "GPU {} hit an unrecoverable CUDA fault (likely NVIDIA Xid); terminating the whole process for a clean "
      "restart. Check `dmesg | grep -i xid`; the card may need `nvidia-smi --gpu-reset -i {}` or a reboot.",
      ordinal, ordinal);
  // The process ends here with kExitGpuFault; this function does not return.
  flush_and_exit(kExitGpuFault);
}

// A driver, module, shape or memory problem: no device fault, so no advice
// about resets; the process still ends for the supervisor, as for any failed
// miner loop.
[[noreturn]] void die_on_gpu_setup_error(std::size_t ordinal) {
  logger()->error(
      "GPU {}: the miner stopped on a driver, configuration or resource problem, not a device fault; terminating "
      "the whole process. A restart fails the same way until the cause above is fixed.",
      ordinal);
  // The same exit code as a device fault, so a supervisor treats both alike.
  flush_and_exit(kExitGpuFault);
}

// Thread entry point. A clean return from the loop, on shutdown, just ends the thread. Any error
// ends the process, with reset advice only for errors classed as device faults. Any exception is
// handled as a device fault.
void device_miner_thread(const DeviceLoopInputs& in, const DeviceMinerFactory& open_device, Clock& clock) {
  try {
    auto result = run_device_miner(in, open_device, clock);
    if (!result) {
      logger()->error("GPU {} miner exited with error: {}", in.ordinal, result.error().joined());
      if (zk_pow::gpu::device::is_device_fault(result.error())) die_on_gpu_fault(in.ordinal);
      die_on_gpu_setup_error(in.ordinal);
    }
  } catch (...) {
    die_on_gpu_fault(in.ordinal);
  }
}

// The user lane has an empty label, so log messages name only the devfee lane explicitly.
const char* lane_label(Lane lane) { return lane == Lane::User ? "" : devfee::kLabel; }

}  // namespace kel_quarn_miner::engine
