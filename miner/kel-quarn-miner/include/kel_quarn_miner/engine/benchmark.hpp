#pragma once
// Benchmark mode: one GPU mines a synthetic job (a fixed header, the
// configured shape, a share target no attempt can meet) without any pool,
// and the attempts it completes in a given time give its hash rate.

#include "kel_quarn_miner/config/engine_config.hpp"
#include "kel_quarn_miner/engine/clock.hpp"
#include "kel_quarn_miner/engine/device_miner.hpp"

#include <quarn/error.hpp>

#include <cstdint>

namespace kel_quarn_miner::engine {

// The synthetic job: its header bytes and its share target in compact form
// (a target of 1: practically no attempt finds a share, so no proof is built
// and the figures are those of mining alone).
pool::HeaderBytes benchmark_header();
inline constexpr std::uint32_t kBenchmarkShareNbits = 0x03000001;

struct BenchmarkResult {
  std::uint64_t attempts = 0;
  Clock::duration elapsed{};        // from the end of the job set-up to the end of the last attempt
  Clock::duration setup{};          // per-job set-up
  Clock::duration first_attempt{};  // the first attempt after the set-up
  double hashrate = 0;              // attempts × work per attempt / elapsed
};

// Opens the plan's GPU, sets the synthetic job up on the user lane and runs
// attempts until `length` has passed (at least one).
quarn::Result<BenchmarkResult> benchmark_device(const config::DevicePlan& plan, const DeviceMinerFactory& open_device,
                                                Clock& clock, Clock::duration length);

}  // namespace kel_quarn_miner::engine
