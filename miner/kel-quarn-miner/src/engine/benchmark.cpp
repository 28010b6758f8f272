/*
 * Measures one device's mining speed without a pool. It sets up a user-lane job from a fixed
 * header and the kBenchmarkShareNbits target, then submits and polls attempts in the same cycle as
 * the live loop until the given length has passed. Setup time, the first attempt's time, attempt
 * count and elapsed time are recorded. Hashrate is attempts times work_per_attempt over elapsed
 * seconds.
 */
#include "kel_quarn_miner/engine/benchmark.hpp"

#include "kel_quarn_miner/engine/run.hpp"

#include <zk_pow/api/incomplete_block_header.hpp>

namespace kel_quarn_miner::engine {

// Each byte is derived from its index, so every run and every device mines the same header.
pool::HeaderBytes benchmark_header() {
  pool::HeaderBytes h{};
  for (std::size_t i = 0; i < h.size(); ++i) h[i] = static_cast<std::uint8_t>(i * 37 + 11);
  return h;
}

quarn::Result<BenchmarkResult> benchmark_device(const config::DevicePlan& plan, const DeviceMinerFactory& open_device,
                                                Clock& clock, Clock::duration length) {
  QUARN_TRY(auto mining_config, plan.shape.to_mining_configuration());
  QUARN_TRY(const auto header, zk_pow::api::IncompleteBlockHeader::from_bytes(benchmark_header()));
  QUARN_TRY(auto miner, open_device(plan));

  BenchmarkResult r;
  const auto setup_start = clock.now();
  // Setup is timed apart from the mining window, so it does not lower the hashrate.
  QUARN_TRY_VOID(miner->setup_job(Lane::User, header, mining_config, true, kBenchmarkShareNbits));
  const auto start = clock.now();
  r.setup = start - setup_start;

  auto attempt_start = start;
  do {
    QUARN_TRY_VOID(miner->submit_attempt(Lane::User));
    // The same cycle as the miner loop: a hit (not expected at this target)
    // comes out of the poll after the one that saw it.
    for (;;) {
      QUARN_TRY(auto outcome, miner->poll(Lane::User));
      // A Proof outcome belongs to an earlier attempt, so polling continues. NoProof finishes this
      // attempt and is followed by one more poll whose result is discarded. Any other kind ends
      // the cycle without counting an attempt.
      if (outcome.kind == PollOutcome::Kind::Proof) continue;
      if (outcome.kind == PollOutcome::Kind::NoProof) {
        ++r.attempts;
        QUARN_TRY(auto second, miner->poll(Lane::User));
        (void)second;
      }
      break;
    }
    const auto now = clock.now();
    // Recorded only on the pass where the count first reaches 1.
    if (r.attempts == 1) r.first_attempt = now - attempt_start;
    attempt_start = now;
  } while (clock.now() - start < length);
  r.elapsed = clock.now() - start;
  const double seconds = std::chrono::duration<double>(r.elapsed).count();
  // Without positive elapsed time the hashrate keeps its default value instead of dividing by
  // zero.
  if (seconds > 0) r.hashrate = static_cast<double>(r.attempts) * work_per_attempt(plan.shape) / seconds;
  return r;
}

}  // namespace kel_quarn_miner::engine
