/*
 * Parses a PlainProof from bytes laid out as the writer lays them: four little-endian u64 sizes,
 * the A and bt matrix openings, and, in the Official format only, a one-byte tag followed by
 * optional MoE parameters. A Reader cursor hands out fields in order, and every failure reports
 * the field name and byte offset. Lists are count-prefixed, and each count is checked against the
 * bytes left before anything is reserved. Parsing fails unless the input is consumed exactly.
 */
#include "plain_proof_layout.hpp"

#include "zk_pow/ffi/plain_proof.hpp"

#include <algorithm>
#include <string>

namespace zk_pow::ffi {
namespace {

using namespace layout;

// Reads fields from untrusted bytes; every failure names the field and offset.
class Reader {
 public:
  explicit Reader(std::span<const std::uint8_t> bytes) : bytes_(bytes) {}

  // Never underflows: pos_ advances only in take, after the length has been checked.
  std::size_t remaining() const { return bytes_.size() - pos_; }

  quarn::Result<std::uint64_t> uint(std::size_t len, const std::string& what) {
    QUARN_TRY(auto field, take(len, what));
    std::uint64_t v = 0;
    // Little-endian, built from the last byte down: bytes 01 02 read as 0x0201. len must be at
    // most 8.
    for (std::size_t i = len; i-- > 0;) v = v << 8 | field[i];
    return v;
  }

  template <std::size_t N>
  quarn::Result<std::array<std::uint8_t, N>> array(const std::string& what) {
    QUARN_TRY(auto field, take(N, what));
    std::array<std::uint8_t, N> out;
    std::copy(field.begin(), field.end(), out.begin());
    return out;
  }

  // A list count, refused when even the smallest encoding of that many
  // elements could not fit in what is left, so a lying count never drives an
  // allocation.
  quarn::Result<std::size_t> count(std::size_t element_size, const std::string& what) {
    const std::size_t at = pos_;
    QUARN_TRY(std::uint64_t n, uint(kU64, what + " count"));
    // Dividing avoids overflow in n times element_size; for example, with 2000 bytes left and
    // 1032-byte leaves, a count of 2 is refused.
    if (n > remaining() / element_size) {
      return quarn::Error::format("{} count {} at offset {} exceeds what the remaining {} bytes can hold", what, n,
                                  at, remaining());
    }
    return static_cast<std::size_t>(n);
  }

  std::size_t offset() const { return pos_; }

 private:
  quarn::Result<std::span<const std::uint8_t>> take(std::size_t len, const std::string& what) {
    if (remaining() < len) {
      return quarn::Error::format("proof truncated: {} needs {} bytes at offset {}, only {} remain", what, len, pos_,
                                  remaining());
    }
    auto field = bytes_.subspan(pos_, len);
    pos_ += len;
    return field;
  }

  std::span<const std::uint8_t> bytes_;
  std::size_t pos_ = 0;
};

template <class T>
quarn::Result<std::vector<T>> read_uints(Reader& r, std::size_t len, const std::string& what) {
  // len doubles as the element size for the count check, since each element is exactly len bytes.
  QUARN_TRY(std::size_t n, r.count(len, what));
  std::vector<T> out;
  out.reserve(n);
  for (std::size_t i = 0; i < n; ++i) {
    QUARN_TRY(std::uint64_t v, r.uint(len, fmt::format("{}[{}]", what, i)));
    out.push_back(static_cast<T>(v));
  }
  return out;
}

quarn::Result<MerkleProof> read_merkle(Reader& r, const std::string& what) {
  MerkleProof p;
  // Each leaf takes at least its 8-byte length plus a 1024-byte chunk.
  QUARN_TRY(std::size_t leaves, r.count(kLeaf, what + ".leaves"));
  p.leaves.reserve(leaves);
  for (std::size_t i = 0; i < leaves; ++i) {
    const std::string leaf = fmt::format("{}.leaves[{}]", what, i);
    const std::size_t at = r.offset();
    QUARN_TRY(std::uint64_t len, r.uint(kU64, leaf + " length"));
    // Only full chunks are accepted; any other length prefix is an error, not a shorter leaf.
    if (len != kChunk) {
      return quarn::Error::format("{} at offset {} has length prefix {}, expected {}", leaf, at, len, kChunk);
    }
    QUARN_TRY(auto chunk, r.array<kChunk>(leaf));
    p.leaves.push_back(chunk);
  }
  QUARN_TRY(p.leaf_indices, read_uints<std::uint64_t>(r, kU64, what + ".leaf_indices"));
  QUARN_TRY(p.leaf_count, r.uint(kU64, what + ".leaf_count"));
  QUARN_TRY(p.root, r.array<kHash>(what + ".root"));
  QUARN_TRY(std::size_t siblings, r.count(kHash, what + ".siblings"));
  p.siblings.reserve(siblings);
  for (std::size_t i = 0; i < siblings; ++i) {
    QUARN_TRY(auto sibling, r.array<kHash>(fmt::format("{}.siblings[{}]", what, i)));
    p.siblings.push_back(sibling);
  }
  return p;
}

quarn::Result<MatrixMerkleProof> read_matrix(Reader& r, const std::string& what) {
  MatrixMerkleProof p;
  QUARN_TRY(p.merkle, read_merkle(r, what + ".merkle"));
  QUARN_TRY(p.row_indices, read_uints<std::uint64_t>(r, kU64, what + ".row_indices"));
  return p;
}

quarn::Result<MoEProofParams> read_moe(Reader& r) {
  MoEProofParams p;
  QUARN_TRY(p.value_a, r.uint(kU64, "moe.value_a"));
  QUARN_TRY(p.value_b, r.uint(kU64, "moe.value_b"));
  QUARN_TRY(auto value_c, r.uint(kU16, "moe.value_c"));
  // The field is read as two bytes, so the narrowing cast loses nothing.
  p.value_c = static_cast<std::uint16_t>(value_c);
  QUARN_TRY(p.u32_items, read_uints<std::uint32_t>(r, kU32, "moe.u32_items"));
  QUARN_TRY(p.u64_items, read_uints<std::uint64_t>(r, kU64, "moe.u64_items"));
  QUARN_TRY(p.opening, read_merkle(r, "moe.opening"));
  return p;
}

}  // namespace

quarn::Result<PlainProof> deserialize(std::span<const std::uint8_t> bytes, ProofWireFormat format) {
  Reader r(bytes);
  PlainProof proof;
  QUARN_TRY(proof.m, r.uint(kU64, "m"));
  QUARN_TRY(proof.n, r.uint(kU64, "n"));
  QUARN_TRY(proof.k, r.uint(kU64, "k"));
  QUARN_TRY(proof.noise_rank, r.uint(kU64, "noise_rank"));
  QUARN_TRY(proof.a, read_matrix(r, "a"));
  QUARN_TRY(proof.bt, read_matrix(r, "bt"));
  // LegacyDense carries no tag, so nothing after bt is read for it.
  if (format == ProofWireFormat::Official) {
    const std::size_t at = r.offset();
    QUARN_TRY(std::uint64_t tag, r.uint(kOptionTag, "moe tag"));
    if (tag > 1) return quarn::Error::format("moe tag at offset {} is {}, expected 0 or 1", at, tag);
    if (tag == 1) {
      QUARN_TRY(proof.moe, read_moe(r));
    }
  }
  // Leftover bytes make the whole proof invalid.
  if (r.remaining() != 0) {
    return quarn::Error::format("{} trailing bytes after the proof at offset {}", r.remaining(), r.offset());
  }
  return proof;
}

}  // namespace zk_pow::ffi
