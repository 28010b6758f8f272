/*
 * Encodes a PlainProof in the byte layout the reader parses: little-endian integers,
 * count-prefixed lists, and each leaf preceded by its length. The size_of overloads mirror the
 * Writer methods, so serialize can reserve the exact size up front and check afterwards that the
 * writer produced exactly that many bytes.
 */
#include "plain_proof_layout.hpp"

#include "zk_pow/ffi/plain_proof.hpp"

#include <stdexcept>

namespace zk_pow::ffi {
namespace {

using namespace layout;

std::size_t size_of(const MerkleProof& p) {
  // The order is count, leaves, count, indices, leaf_count, root, count, siblings: with 2 leaves,
  // 3 indices and 4 siblings that is 8 + 2064 + 8 + 24 + 8 + 32 + 8 + 128 = 2280 bytes.
  return kU64 + p.leaves.size() * kLeaf + kU64 + p.leaf_indices.size() * kU64 + kU64 + kHash + kU64 +
         p.siblings.size() * kHash;
}

std::size_t size_of(const MatrixMerkleProof& p) { return size_of(p.merkle) + kU64 + p.row_indices.size() * kU64; }

std::size_t size_of(const MoEProofParams& p) {
  return kU64 + kU64 + kU16 + kU64 + p.u32_items.size() * kU32 + kU64 + p.u64_items.size() * kU64 +
         size_of(p.opening);
}

// Appends into a buffer whose capacity was reserved for the exact size.
class Writer {
 public:
  explicit Writer(std::size_t size) { out_.reserve(size); }

  void u16(std::uint16_t v) { le(v, kU16); }
  void u32(std::uint32_t v) { le(v, kU32); }
  void u64(std::uint64_t v) { le(v, kU64); }
  void bytes(std::span<const std::uint8_t> b) { out_.insert(out_.end(), b.begin(), b.end()); }

  template <class T, class F>
  void list(const std::vector<T>& items, F write_one) {
    u64(items.size());
    for (const T& item : items) write_one(item);
  }

  void merkle(const MerkleProof& p) {
    list(p.leaves, [this](const auto& leaf) {
      // The length prefix is the leaf's own size, which kLeaf assumes equals kChunk.
      u64(leaf.size());
      bytes(leaf);
    });
    list(p.leaf_indices, [this](std::uint64_t i) { u64(i); });
    u64(p.leaf_count);
    bytes(p.root);
    list(p.siblings, [this](const auto& s) { bytes(s); });
  }

  void matrix(const MatrixMerkleProof& p) {
    merkle(p.merkle);
    list(p.row_indices, [this](std::uint64_t r) { u64(r); });
  }

  void moe(const MoEProofParams& p) {
    u64(p.value_a);
    u64(p.value_b);
    u16(p.value_c);
    list(p.u32_items, [this](std::uint32_t v) { u32(v); });
    list(p.u64_items, [this](std::uint64_t v) { u64(v); });
    merkle(p.opening);
  }

  std::vector<std::uint8_t> take() && { return std::move(out_); }

 private:
  void le(std::uint64_t v, std::size_t len) {
    // Keeps the low len bytes, least significant first.
    for (std::size_t i = 0; i < len; ++i) out_.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
  }
  std::vector<std::uint8_t> out_;
};

}  // namespace

std::string_view debug_string(ProofWireFormat format) {
  switch (format) {
    case ProofWireFormat::LegacyDense: return "LegacyDense";
    case ProofWireFormat::Official: return "Official";
  }
  return "ProofWireFormat(?)";
}

std::size_t serialized_size(const PlainProof& proof, ProofWireFormat format) {
  // Four u64 sizes, then both matrix openings; Official adds the tag byte and, when present, the
  // MoE block.
  std::size_t size = 4 * kU64 + size_of(proof.a) + size_of(proof.bt);
  if (format == ProofWireFormat::Official) size += kOptionTag + (proof.moe ? size_of(*proof.moe) : 0);
  return size;
}

quarn::Result<std::vector<std::uint8_t>> serialize(const PlainProof& proof, ProofWireFormat format) {
  // LegacyDense has no tag to mark MoE data, so such a proof is refused rather than written
  // without it.
  if (format == ProofWireFormat::LegacyDense && proof.moe) {
    return quarn::Error("legacy dense proof wire format cannot encode MoE proofs");
  }
  const std::size_t size = serialized_size(proof, format);
  Writer w(size);
  w.u64(proof.m);
  w.u64(proof.n);
  w.u64(proof.k);
  w.u64(proof.noise_rank);
  w.matrix(proof.a);
  w.matrix(proof.bt);
  if (format == ProofWireFormat::Official) {
    w.bytes(std::array<std::uint8_t, 1>{proof.moe ? std::uint8_t{1} : std::uint8_t{0}});
    if (proof.moe) w.moe(*proof.moe);
  }
  auto out = std::move(w).take();
  // A mismatch means size_of and Writer disagree, a programming error, so this throws instead of
  // returning an error.
  if (out.size() != size) throw std::logic_error("plain proof size rule and writer disagree");
  return out;
}

}  // namespace zk_pow::ffi
