#pragma once
// The keys of a job and of an attempt: job key, the commitments to B and A,
// and the seeds that key the noise.

#include <array>
#include <cstdint>
#include <span>

namespace zk_pow::reference {

using Key = std::array<std::uint8_t, 32>;  // also digests and roots

inline constexpr std::size_t kHeaderLen = 76;
inline constexpr std::size_t kConfigurationLen = 52;

// Unkeyed BLAKE3 of the header bytes followed by the configuration bytes.
Key job_key(std::span<const std::uint8_t, kHeaderLen> header,
            std::span<const std::uint8_t, kConfigurationLen> configuration);

// Keyed BLAKE3 of the bytes zero-extended to a multiple of 1024: the root of
// the matrix's chunk tree (for two or more chunks).
Key matrix_root(const Key& key, std::span<const std::uint8_t> bytes);
Key matrix_root(const Key& key, std::span<const std::int8_t> matrix);

// matrix_root of `len` zero bytes, streamed rather than materialised.
Key zero_matrix_root(const Key& key, std::uint64_t len);

// Root of the all-zero k x n matrix B.
Key b_root(const Key& job_key, std::uint64_t k, std::uint64_t n);
// Root of A (m x k, row-major).
Key a_root(const Key& job_key, std::span<const std::int8_t> a);

// Unkeyed BLAKE3 of job_key || b_root: the key of the noise of B.
Key b_seed(const Key& job_key, const Key& b_root);
// Unkeyed BLAKE3 of b_seed || a_root: the key of the noise of A and of the jackpot digest.
Key attempt_key(const Key& b_seed, const Key& a_root);

}  // namespace zk_pow::reference
