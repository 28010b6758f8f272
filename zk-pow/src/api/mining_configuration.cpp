/*
 * Writes a mining configuration as its wire record: k in 4 little-endian bytes at offset 0,
 * noise_rank in 2 at offset 4, and the row and column pattern encodings at 8 and 14.
 */
#include "zk_pow/api/mining_configuration.hpp"

#include <algorithm>

namespace zk_pow::api {
namespace {

void write_le(std::uint8_t* p, std::uint64_t v, int len) {
  for (int i = 0; i < len; ++i) p[i] = static_cast<std::uint8_t>(v >> (8 * i));
}

}  // namespace

std::array<std::uint8_t, MiningConfiguration::kWireLen> MiningConfiguration::to_bytes() const {
  std::array<std::uint8_t, kWireLen> out{};
  write_le(&out[0], k, 4);
  write_le(&out[4], noise_rank, 2);
  auto rows = rows_pattern.to_bytes();
  auto cols = cols_pattern.to_bytes();
  std::copy(rows.begin(), rows.end(), &out[8]);
  std::copy(cols.begin(), cols.end(), &out[14]);
  // Without an aux pair, bytes 20 to 23 stay zero.
  if (aux_pair) {
    write_le(&out[20], aux_pair->first, 2);
    write_le(&out[22], aux_pair->second, 2);
  }
  return out;
}

}  // namespace zk_pow::api
