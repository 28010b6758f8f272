#include "zk_pow/api/sanity_checks.hpp"

#include "zk_pow/api/proof_utils.hpp"

#include <quarn/log.hpp>

namespace zk_pow::api::sanity_checks {
namespace {

U256 element_count(const PeriodicPattern& p) { return U256(p.count0) * p.count1 * p.count2; }

}  // namespace

U256 extract_difficulty_bound(std::uint32_t nbits, const MiningConfiguration& config) {
  const U256 target = proof_utils::nbits_to_difficulty(nbits);
  if (config.noise_rank == 0) return 0;
  // Counted in 256 bits: rows · cols · k can pass 2^64 for patterns that are
  // valid but far larger than any mined tile, and a wrapped work would
  // silently shrink the bound.
  const U256 work = element_count(config.rows_pattern) * element_count(config.cols_pattern) *
                    (config.k - config.k % config.noise_rank);
  if (work == 0) return 0;
  if (target <= kU256Max / work) return target * work;
  quarn::log::get("zk_pow::api::sanity_checks")
      ->info("Difficulty is too easy: hardness={} h*w*k={}", (kU256Max / target).str(), work.str());
  return kU256Max;
}

}  // namespace zk_pow::api::sanity_checks
