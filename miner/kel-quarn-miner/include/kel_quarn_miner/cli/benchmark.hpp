#pragma once
// --benchmark and --benchmark-variants: mining figures per GPU without a pool.

#include "kel_quarn_miner/cli/args.hpp"
#include "kel_quarn_miner/config/engine_config.hpp"
#include "kel_quarn_miner/engine/device_miner.hpp"

#include <ostream>
#include <vector>

namespace kel_quarn_miner::cli {

// Runs the benchmark the arguments ask for on every plan, in order, and
// prints its figures on `out`. Returns the exit status (0, or 1 after an
// error of a device, which is printed as start-up errors are).
int run_benchmark(const Args& args, const std::vector<config::DevicePlan>& plans,
                  const engine::DeviceMinerFactory& open_device, std::ostream& out);

}  // namespace kel_quarn_miner::cli
