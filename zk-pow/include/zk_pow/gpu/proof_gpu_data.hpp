#pragma once

#include <cstdint>

namespace zk_pow::gpu {

// The first hit of an attempt as the jackpot kernel writes it.
struct ProofGpuData {
  std::uint32_t tile_index = 0;
  std::uint32_t row_start = 0;
  std::uint32_t col_start = 0;
  std::uint32_t reserved = 0;  // written as 0
  friend bool operator==(const ProofGpuData&, const ProofGpuData&) = default;
};
static_assert(sizeof(ProofGpuData) == 16);

}  // namespace zk_pow::gpu
