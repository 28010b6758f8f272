#pragma once
// Test operands and the CPU reference's fingerprints for several tilings of
// one product, computed from a single pass over the checkpoints.

#include <zk_pow/reference/shape.hpp>

#include <cstdint>
#include <vector>

namespace zk_pow::native_test {

struct Tile {
  std::uint64_t h = 0;
  std::uint64_t w = 0;
};

// a (m x lda) and bt (n x lda), row-major; the product reads gemm_k columns
// from column k_begin.
struct Operands {
  std::uint64_t m = 0;
  std::uint64_t n = 0;
  std::uint64_t lda = 0;
  std::uint64_t k_begin = 0;
  std::uint64_t gemm_k = 0;
  std::uint64_t rank = 0;
  std::vector<std::int8_t> a;
  std::vector<std::int8_t> bt;
};

// Deterministic operands in the full signed-byte range; rows of A from
// zero_rows_from on are zero (their tiles XOR to zero at every checkpoint).
Operands make_operands(std::uint64_t m, std::uint64_t n, std::uint64_t gemm_k, std::uint64_t rank,
                       std::uint64_t seed, std::uint64_t lda = 0, std::uint64_t k_begin = 0,
                       std::uint64_t zero_rows_from = ~0ull);

// Fingerprint words (16 per tile, contiguous tiling) for each tile, in order.
std::vector<std::vector<std::uint32_t>> reference_fingerprints(const Operands& op, const std::vector<Tile>& tiles);

reference::Shape shape_of(const Operands& op, const Tile& tile);

}  // namespace zk_pow::native_test
