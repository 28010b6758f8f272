/*
 * Hashes a tile's fingerprint into a jackpot digest under the attempt key and compares digests
 * with a target to find hit tiles.
 */
#include "zk_pow/reference/jackpot.hpp"

#include "require.hpp"

#include <quarn_blake3/hasher.hpp>

namespace zk_pow::reference {

std::array<std::uint8_t, 64> fingerprint_bytes(const Fingerprint& fingerprint) {
  std::array<std::uint8_t, 64> bytes{};
  for (std::size_t s = 0; s < 16; ++s) {
    // Word s goes to bytes 4s..4s + 3, least significant byte first.
    for (std::size_t b = 0; b < 4; ++b) bytes[4 * s + b] = static_cast<std::uint8_t>(fingerprint[s] >> (8 * b));
  }
  return bytes;
}

Key jackpot_digest(const Fingerprint& fingerprint, const Key& attempt_key) {
  return quarn_blake3::blake3_digest(fingerprint_bytes(fingerprint), attempt_key);
}

bool is_hit(const Key& digest, const Key& target) {
  // Digest and target are compared as little-endian 256-bit numbers from byte 31 down, and the
  // first differing byte decides.
  for (int b = 31; b >= 0; --b) {
    if (digest[b] != target[b]) return digest[b] < target[b];
  }
  return true;  // equal to the target
}

HitRecord hit_record(const Shape& shape, std::uint64_t tile) {
  const TileOrigin origin = tile_origin(shape, tile);
  // The tile index and origin are narrowed to 32 bits, and the last field is left 0.
  return {static_cast<std::uint32_t>(tile), static_cast<std::uint32_t>(origin.row),
          static_cast<std::uint32_t>(origin.col), 0};
}

std::vector<HitRecord> find_hits(const Shape& shape, std::span<const Fingerprint> fingerprints,
                                 const Key& attempt_key, const Key& target, HitSearch search) {
  require(fingerprints.size() == shape.tile_count(), "one fingerprint per tile");
  std::vector<HitRecord> hits;
  for (std::uint64_t t = 0; t < fingerprints.size(); ++t) {
    if (!is_hit(jackpot_digest(fingerprints[t], attempt_key), target)) continue;
    hits.push_back(hit_record(shape, t));
    // HitSearch::First stops at the lowest hit tile; otherwise every hit is listed in tile order.
    if (search == HitSearch::First) break;
  }
  return hits;
}

}  // namespace zk_pow::reference
