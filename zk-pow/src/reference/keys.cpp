/*
 * Derives a job's key chain. The job key is an unkeyed digest of header and configuration. Matrix
 * roots are keyed digests of the matrix bytes, zero-padded to whole 1024-byte chunks. b_seed and
 * attempt_key are unkeyed digests of two 32-byte keys laid side by side.
 */
#include "zk_pow/reference/keys.hpp"

#include <quarn_blake3/hasher.hpp>

#include <blake3.h>

#include <algorithm>
#include <vector>

namespace zk_pow::reference {
namespace {

constexpr std::uint64_t kChunk = 1024;

// Rounds up to a chunk multiple: 1500 gives 2048, and 0 stays 0.
std::uint64_t padded_len(std::uint64_t len) { return (len + kChunk - 1) / kChunk * kChunk; }

Key digest_of_pair(const Key& first, const Key& second) {
  std::array<std::uint8_t, 64> message{};
  // The first key fills bytes 0..31 and the second bytes 32..63, so swapping the arguments changes
  // the digest.
  std::copy(first.begin(), first.end(), message.begin());
  std::copy(second.begin(), second.end(), message.begin() + 32);
  return quarn_blake3::blake3_digest(message);
}

}  // namespace

Key job_key(std::span<const std::uint8_t, kHeaderLen> header,
            std::span<const std::uint8_t, kConfigurationLen> configuration) {
  std::array<std::uint8_t, kHeaderLen + kConfigurationLen> message{};
  std::copy(header.begin(), header.end(), message.begin());
  std::copy(configuration.begin(), configuration.end(), message.begin() + kHeaderLen);
  return quarn_blake3::blake3_digest(message);
}

Key matrix_root(const Key& key, std::span<const std::uint8_t> bytes) {
  // Bytes past the input stay zero, so the root covers the input plus zero padding up to the next
  // chunk boundary.
  std::vector<std::uint8_t> padded(padded_len(bytes.size()), 0);
  std::copy(bytes.begin(), bytes.end(), padded.begin());
  return quarn_blake3::blake3_digest(padded, key);
}

Key matrix_root(const Key& key, std::span<const std::int8_t> matrix) {
  return matrix_root(key, std::span(reinterpret_cast<const std::uint8_t*>(matrix.data()), matrix.size()));
}

Key zero_matrix_root(const Key& key, std::uint64_t len) {
  // The zero B of a job is k*n bytes (2 GiB at the default shape): stream
  // zeros through the library's incremental keyed hasher instead.
  static const std::vector<std::uint8_t> zeros(64 * kChunk, 0);
  blake3_hasher hasher;
  blake3_hasher_init_keyed(&hasher, key.data());
  // Feeds exactly padded_len(len) zero bytes, at most 64 chunks per update, the same padded length
  // that matrix_root hashes.
  for (std::uint64_t left = padded_len(len); left > 0;) {
    const std::uint64_t step = std::min<std::uint64_t>(left, zeros.size());
    blake3_hasher_update(&hasher, zeros.data(), step);
    left -= step;
  }
  Key root{};
  blake3_hasher_finalize(&hasher, root.data(), root.size());
  return root;
}

// B is an all-zero k * n byte matrix, so its root needs only its size.
Key b_root(const Key& job_key, std::uint64_t k, std::uint64_t n) { return zero_matrix_root(job_key, k * n); }

Key a_root(const Key& job_key, std::span<const std::int8_t> a) { return matrix_root(job_key, a); }

Key b_seed(const Key& job_key, const Key& b_root) { return digest_of_pair(job_key, b_root); }

// attempt_key binds b_seed to A's root, so any change to A's bytes changes the attempt key.
Key attempt_key(const Key& b_seed, const Key& a_root) { return digest_of_pair(b_seed, a_root); }

}  // namespace zk_pow::reference
