#pragma once
// Keyed BLAKE3 chunk trees over the reference C library: leaf chaining values,
// parent and root compressions, parallel chunk hashing, one-shot digests.

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace quarn_blake3 {

using Hash = std::array<std::uint8_t, 32>;  // chaining values, node values, roots, keys
using Key = Hash;

inline constexpr std::size_t kChunkLen = 1024;
inline constexpr std::size_t kChunksPerGroup = 64;  // one parallel task of hash_chunks

// Standard BLAKE3 hash of the bytes, keyed when a key is given.
Hash blake3_digest(std::span<const std::uint8_t> data, const std::optional<Key>& key = std::nullopt);

class Blake3Hasher {
 public:
  enum class Platform { Portable, Sse2, Sse41, Avx2, Avx512 };

  Blake3Hasher();                                // plain mode
  static Blake3Hasher with_key(const Key& key);  // keyed mode

  bool keyed() const { return keyed_; }
  Platform platform() const { return platform_; }

  // Non-root chaining value of one chunk (at most 1024 bytes) at chunk counter `index`.
  Hash chunk_cv(std::span<const std::uint8_t> chunk, std::uint64_t index) const;
  // Non-root parent node of two chaining values.
  Hash parent_cv(const Hash& left, const Hash& right) const;
  // Root value of a parent node (ROOT flag).
  Hash root_cv(const Hash& left, const Hash& right) const;

  // Leaf chaining values of every chunk of `data`, in chunk order (groups of
  // 64 chunks in parallel). Empty input gives an empty list.
  std::vector<Hash> hash_chunks(std::span<const std::uint8_t> data) const;
  // The next tree level: pairs become parents, an odd last node is carried.
  std::vector<Hash> combine_layer(std::span<const Hash> level) const;

 private:
  std::uint8_t mode_flag() const;  // KEYED_HASH in keyed mode, 0 in plain mode

  std::array<std::uint32_t, 8> key_words_{};  // chaining-value IV: the key words, or the standard IV
  bool keyed_ = false;
  Platform platform_ = Platform::Portable;
};

}  // namespace quarn_blake3
