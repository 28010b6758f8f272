/*
 * Folds the checkpointed product C into one fingerprint per tile: after each checkpoint, every
 * tile's cells are XORed together and mixed into a 16-word state.
 */
#include "zk_pow/reference/fingerprint.hpp"

#include "zk_pow/reference/product.hpp"

#include "require.hpp"

#include <bit>

namespace zk_pow::reference {

std::uint32_t tile_xor(std::span<const std::int32_t> c, const Shape& shape, std::uint64_t tile) {
  require(c.size() == shape.m * shape.n, "C must hold m*n words");
  std::uint32_t x = 0;
  for (const std::uint64_t row : tile_rows(shape, tile)) {
    // C is row-major with n words per row, and cells are reinterpreted as unsigned before the XOR.
    for (const std::uint64_t col : tile_cols(shape, tile)) x ^= static_cast<std::uint32_t>(c[row * shape.n + col]);
  }
  return x;
}

void fold(Fingerprint& fingerprint, std::uint64_t q, std::uint32_t tile_xor_value) {
  std::uint32_t& slot = fingerprint[q % 16];
  // Checkpoint q mixes into slot q % 16 after rotating that slot left 13 bits, so checkpoints 1
  // and 17 share slot 1 and their order matters.
  slot = std::rotl(slot, 13) ^ tile_xor_value;
}

std::vector<Fingerprint> attempt_fingerprints(std::span<const std::int8_t> a_noisy,
                                              std::span<const std::int8_t> bt_noisy, const Shape& shape) {
  std::vector<Fingerprint> fingerprints(shape.tile_count(), Fingerprint{});
  checkpoint_products(a_noisy, bt_noisy, shape, [&](std::uint64_t q, std::span<const std::int32_t> c) {
    // Every tile is folded at every checkpoint, in checkpoint order.
    for (std::uint64_t t = 0; t < fingerprints.size(); ++t) fold(fingerprints[t], q, tile_xor(c, shape, t));
  });
  return fingerprints;
}

}  // namespace zk_pow::reference
