#pragma once

#include "zk_pow/api/mining_configuration.hpp"
#include "zk_pow/api/u256.hpp"

#include <cstdint>

namespace zk_pow::api::sanity_checks {

// The bound a tile's jackpot digest must not exceed: the target of `nbits`
// scaled by the multiply-accumulate work of one tile,
//   rows · cols · (k − k mod noise_rank),
// saturated at 2^256 − 1 (then logs "Difficulty is too easy: ..."). A zero
// noise rank or zero work gives 0, which no digest meets.
U256 extract_difficulty_bound(std::uint32_t nbits, const MiningConfiguration& config);

}  // namespace zk_pow::api::sanity_checks
