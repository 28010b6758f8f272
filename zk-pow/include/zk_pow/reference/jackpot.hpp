#pragma once
// The jackpot test: a keyed digest of each fingerprint against the share target.

#include "zk_pow/reference/fingerprint.hpp"
#include "zk_pow/reference/keys.hpp"
#include "zk_pow/reference/shape.hpp"

#include <cstdint>
#include <span>
#include <vector>

namespace zk_pow::reference {

// The 64 bytes of a fingerprint, each word little-endian.
std::array<std::uint8_t, 64> fingerprint_bytes(const Fingerprint& fingerprint);

// Keyed BLAKE3 of fingerprint_bytes, key attempt_key.
Key jackpot_digest(const Fingerprint& fingerprint, const Key& attempt_key);

// digest <= target as little-endian 256-bit integers (byte 31 most significant).
bool is_hit(const Key& digest, const Key& target);

// What the device reports for a hit: tile number, first row, first column, 0.
struct HitRecord {
  std::uint32_t tile_index = 0;
  std::uint32_t row_start = 0;
  std::uint32_t col_start = 0;
  std::uint32_t zero = 0;
  friend bool operator==(const HitRecord&, const HitRecord&) = default;
};
HitRecord hit_record(const Shape& shape, std::uint64_t tile);

enum class HitSearch { First, All };

// Hits among the tiles, in tile order; with HitSearch::First at most the lowest one.
std::vector<HitRecord> find_hits(const Shape& shape, std::span<const Fingerprint> fingerprints,
                                 const Key& attempt_key, const Key& target, HitSearch search);

}  // namespace zk_pow::reference
