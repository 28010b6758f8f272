/*
 * Builds deterministic test operands and computes CPU reference fingerprints for several tilings
 * from a single run over the checkpoints. make_operands fills a and bt from a 64-bit linear
 * congruential generator. reference_fingerprints copies each row's K window into dense operands,
 * lets reference::checkpoint_products call back once per checkpoint, and folds every tile's XOR of
 * that checkpoint into the fingerprints of each tiling.
 */
#include "reference_fingerprints.hpp"

#include <zk_pow/reference/fingerprint.hpp>
#include <zk_pow/reference/product.hpp>

namespace zk_pow::native_test {

Operands make_operands(std::uint64_t m, std::uint64_t n, std::uint64_t gemm_k, std::uint64_t rank,
                       std::uint64_t seed, std::uint64_t lda, std::uint64_t k_begin, std::uint64_t zero_rows_from) {
  // An lda of 0 makes rows exactly gemm_k wide.
  Operands op{m, n, lda == 0 ? gemm_k : lda, k_begin, gemm_k, rank, {}, {}};
  std::uint64_t state = seed * 0x9E3779B97F4A7C15ull + 1;
  const auto next = [&state] {
    state = state * 6364136223846793005ull + 1442695040888963407ull;
    // The top byte of the state, read as a signed byte, gives values across -128..127.
    return static_cast<std::int8_t>(state >> 56);
  };
  op.a.resize(m * op.lda);
  op.bt.resize(n * op.lda);
  for (std::uint64_t i = 0; i < m; ++i) {
    // Zero rows draw nothing from the generator, so zero_rows_from also changes the values of bt,
    // which is drawn after all of a.
    for (std::uint64_t c = 0; c < op.lda; ++c) op.a[i * op.lda + c] = i >= zero_rows_from ? 0 : next();
  }
  for (auto& b : op.bt) b = next();
  return op;
}

reference::Shape shape_of(const Operands& op, const Tile& tile) {
  return reference::Shape{.m = op.m, .n = op.n, .k = op.gemm_k, .rank = op.rank, .h = tile.h, .w = tile.w};
}

std::vector<std::vector<std::uint32_t>> reference_fingerprints(const Operands& op, const std::vector<Tile>& tiles) {
  // The K window of each row, as the reference's m x gemm_k operands.
  std::vector<std::int8_t> a(op.m * op.gemm_k), bt(op.n * op.gemm_k);
  for (std::uint64_t i = 0; i < op.m; ++i) {
    for (std::uint64_t c = 0; c < op.gemm_k; ++c) a[i * op.gemm_k + c] = op.a[i * op.lda + op.k_begin + c];
  }
  for (std::uint64_t j = 0; j < op.n; ++j) {
    for (std::uint64_t c = 0; c < op.gemm_k; ++c) bt[j * op.gemm_k + c] = op.bt[j * op.lda + op.k_begin + c];
  }
  std::vector<std::vector<reference::Fingerprint>> folded(tiles.size());
  for (std::size_t i = 0; i < tiles.size(); ++i) folded[i].resize(shape_of(op, tiles[i]).tile_count());
  // Only h and w differ between tilings, so the first tiling's shape drives the checkpoints for
  // all of them; tiles must not be empty.
  reference::checkpoint_products(a, bt, shape_of(op, tiles.front()), [&](std::uint64_t q, std::span<const std::int32_t> c) {
    for (std::size_t i = 0; i < tiles.size(); ++i) {
      const reference::Shape s = shape_of(op, tiles[i]);
      for (std::uint64_t t = 0; t < s.tile_count(); ++t) reference::fold(folded[i][t], q, reference::tile_xor(c, s, t));
    }
  });
  std::vector<std::vector<std::uint32_t>> words(tiles.size());
  for (std::size_t i = 0; i < tiles.size(); ++i) {
    // Each tiling's fingerprints are laid end to end in tile order.
    for (const auto& f : folded[i]) words[i].insert(words[i].end(), f.begin(), f.end());
  }
  return words;
}

}  // namespace zk_pow::native_test
