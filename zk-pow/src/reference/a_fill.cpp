/*
 * Fills total signed bytes with pseudo-random values in lo..hi, in groups of 16. Each group seeds
 * its two state words only from its index, total and the seeds, so any group can be produced on
 * its own.
 */
#include "zk_pow/reference/a_fill.hpp"

#include "require.hpp"

namespace zk_pow::reference {

std::vector<std::int8_t> a_fill(std::uint64_t total, std::uint32_t seed0, std::uint32_t seed1, std::int8_t lo,
                                std::int8_t hi) {
  require(lo <= hi, "a_fill needs lo <= hi");
  // range is 1..256 and is computed in int, so hi - lo cannot overflow.
  const auto range = static_cast<std::uint32_t>(hi - lo + 1);
  std::vector<std::int8_t> out(total);
  for (std::uint64_t g = 0; g * 16 < total; ++g) {
    std::uint32_t s0 = static_cast<std::uint32_t>(g) ^ seed0;
    std::uint32_t s1 = static_cast<std::uint32_t>(total + g) ^ seed1;
    for (std::uint64_t i = 16 * g; i < total && i < 16 * g + 16; ++i) {
      const std::uint64_t p = static_cast<std::uint64_t>(s0) * 0xD2511F53u;
      s0 = static_cast<std::uint32_t>(p >> 32) ^ s1 ^ 0x9E3779B9u;
      s1 = static_cast<std::uint32_t>(p) ^ s0 ^ 0xBB67AE85u;
      // s0 % range lies in 0..range - 1; adding lo through uint32 and uint8 wraps back into
      // lo..hi, e.g. lo -2 and hi 2 give -2..2.
      out[i] = static_cast<std::int8_t>(static_cast<std::uint8_t>(s0 % range + static_cast<std::uint32_t>(lo)));
    }
  }
  return out;
}

}  // namespace zk_pow::reference
