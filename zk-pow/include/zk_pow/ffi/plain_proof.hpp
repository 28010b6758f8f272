#pragma once
// The plain proof a miner submits for a hit: the matrix shape and, for A and
// Bᵀ, the opened rows with a Merkle multi-proof. Two byte layouts exist:
// `Official` (the whole record, ending in the optional `moe` field) and
// `LegacyDense` (the same bytes without the `moe` field).

#include <quarn/error.hpp>
#include <quarn_blake3/merkle.hpp>

#include <fmt/format.h>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

namespace zk_pow::ffi {

using quarn_blake3::merkle::MerkleProof;

enum class ProofWireFormat : std::uint8_t { LegacyDense, Official };

// "LegacyDense" or "Official".
std::string_view debug_string(ProofWireFormat format);

struct MatrixMerkleProof {
  MerkleProof merkle;
  std::vector<std::uint64_t> row_indices;  // in the prover's order, not sorted or de-duplicated
  friend bool operator==(const MatrixMerkleProof&, const MatrixMerkleProof&) = default;
};

// An extension of the official layout that this miner never fills; only its
// byte layout matters here.
struct MoEProofParams {
  std::uint64_t value_a = 0;
  std::uint64_t value_b = 0;
  std::uint16_t value_c = 0;
  std::vector<std::uint32_t> u32_items;
  std::vector<std::uint64_t> u64_items;
  MerkleProof opening;
  friend bool operator==(const MoEProofParams&, const MoEProofParams&) = default;
};

struct PlainProof {
  std::uint64_t m = 0;           // rows of A
  std::uint64_t n = 0;           // rows of Bᵀ
  std::uint64_t k = 0;           // common dimension: bytes per row of A and Bᵀ
  std::uint64_t noise_rank = 0;
  MatrixMerkleProof a;
  MatrixMerkleProof bt;
  std::optional<MoEProofParams> moe;  // always absent in proofs the miner builds
  friend bool operator==(const PlainProof&, const PlainProof&) = default;
};

// Exact byte length of the proof in the given layout (the legacy layout never
// holds `moe`, whatever the record says).
std::size_t serialized_size(const PlainProof& proof, ProofWireFormat format);

// The proof's bytes, written into one buffer of exactly serialized_size bytes.
// Fails with "legacy dense proof wire format cannot encode MoE proofs" when
// `moe` is present and the layout is LegacyDense.
quarn::Result<std::vector<std::uint8_t>> serialize(const PlainProof& proof, ProofWireFormat format);

// Reads a proof written in the given layout. Untrusted input: truncation,
// trailing bytes, a leaf whose length prefix is not 1024, an option tag other
// than 0 or 1, and any list count larger than the remaining bytes could hold
// are errors; nothing is allocated beyond what the input can actually fill.
quarn::Result<PlainProof> deserialize(std::span<const std::uint8_t> bytes, ProofWireFormat format);

}  // namespace zk_pow::ffi

template <>
struct fmt::formatter<zk_pow::ffi::ProofWireFormat> : fmt::formatter<std::string_view> {
  template <class FormatContext>
  auto format(zk_pow::ffi::ProofWireFormat f, FormatContext& ctx) const {
    return fmt::formatter<std::string_view>::format(zk_pow::ffi::debug_string(f), ctx);
  }
};
