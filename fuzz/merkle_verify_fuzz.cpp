// The Merkle multi-leaf verifier. Each input builds a small keyed tree, opens a
// set of its leaves (the genuine opening must verify), then damages the
// opening in the ways the input chooses. Whatever the verifier accepts against
// the tree's own root and leaf count must open the tree's true chunks.

#include "support.hpp"

#include <quarn_blake3/merkle.hpp>

#include <fuzzer/FuzzedDataProvider.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>

namespace merkle = quarn_blake3::merkle;

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  if (kel_fuzz::writing_seeds()) {
    std::vector<kel_fuzz::Seed> seeds;
    // Four fixed 12-byte inputs, written out as named seeds only when the harness is in
    // seed-writing mode.
    const std::uint8_t shapes[][12] = {
        {4, 0x06, 0, 0, 0, 0, 0, 0, 1, 0, 3, 7},        // 5 chunks, open 1 and 2, flip a leaf byte
        {16, 0x11, 0x80, 0, 0, 0, 0, 0, 2, 1, 0, 0},    // 17 chunks
        {0, 0x01, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0},        // one chunk
        {9, 0xff, 0x03, 0, 0, 0, 0, 0, 5, 2, 9, 1},     // 10 chunks, all open
    };
    for (std::size_t i = 0; i < std::size(shapes); ++i) {
      seeds.emplace_back("opening-" + std::to_string(i), std::vector<std::uint8_t>(shapes[i], shapes[i] + 12));
    }
    kel_fuzz::write_seeds_and_exit(seeds);
  }
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  FuzzedDataProvider in(data, size);
  // Between 1 and 32 chunks, so chunk i always has its own bit in the 32-bit mask and i % 32 never
  // wraps.
  const std::size_t chunks = 1 + in.ConsumeIntegralInRange<std::size_t>(0, 31);
  const std::uint64_t open_mask = in.ConsumeIntegral<std::uint32_t>();
  const bool partial_last = in.ConsumeBool();

  // A partial last chunk removes 100 bytes, and only when there are at least two chunks: 5 chunks
  // with partial_last gives 5 * kChunkLen - 100 bytes, while a single chunk is always full.
  std::vector<std::uint8_t> bytes(chunks * quarn_blake3::kChunkLen - (partial_last && chunks > 1 ? 100 : 0));
  // The bytes depend only on their position, so the same input always builds the same tree.
  for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<std::uint8_t>(i * 7 + i / 1024);
  quarn_blake3::Key key{};
  key[0] = 9;
  const auto tree = merkle::MerkleTree::create(bytes, key);
  // The data padded to a chunk boundary: the true chunk contents that case 7 copies from and the
  // final check compares against.
  const auto padded = merkle::pad_to_chunk_boundary(bytes);

  std::vector<std::uint64_t> indices;
  for (std::size_t i = 0; i < chunks; ++i) {
    if ((open_mask >> (i % 32)) & 1) indices.push_back(i);
  }
  // An empty mask still opens chunk 0, so there is always an opening to damage.
  if (indices.empty()) indices.push_back(0);
  auto opened = tree.get_multileaf_proof(indices);
  // A partial last chunk cannot be opened (its leaf would travel zero-extended); all else opens and verifies.
  const bool opens_partial = partial_last && chunks > 1 && indices.back() == chunks - 1;
  // Opening must fail exactly when the partial last chunk is requested; indices ascend, so back()
  // is the largest: with 5 chunks, partial_last and bit 4 set, index 4 equals chunks - 1 and
  // failure is required.
  KEL_FUZZ_CHECK(opened.ok() != opens_partial);
  if (!opened.ok()) return 0;
  merkle::MerkleProof proof = std::move(opened).value();
  // The undamaged opening must verify against the tree's own leaf count.
  KEL_FUZZ_CHECK(merkle::verify_multileaf_proof(proof, key, tree.leaf_count()).ok());

  // Damage, as the input says.
  while (in.remaining_bytes() > 0) {
    // Every pass consumes at least the selector byte, so the loop ends once the provider runs dry.
    switch (in.ConsumeIntegralInRange<int>(0, 9)) {
      case 0:
        if (!proof.leaves.empty()) {
          auto& leaf = proof.leaves[in.ConsumeIntegralInRange<std::size_t>(0, proof.leaves.size() - 1)];
          // XOR with a value from 1 to 255 always changes the chosen byte.
          leaf[in.ConsumeIntegralInRange<std::size_t>(0, leaf.size() - 1)] ^= in.ConsumeIntegralInRange<std::uint8_t>(1, 255);
        }
        break;
      case 1:
        if (!proof.leaf_indices.empty()) {
          // Indices up to 70 can point past the at most 32 real chunks.
          proof.leaf_indices[in.ConsumeIntegralInRange<std::size_t>(0, proof.leaf_indices.size() - 1)] =
              in.ConsumeIntegralInRange<std::uint64_t>(0, 70);
        }
        break;
      // The leaf count becomes either a small value near the real range or any 64-bit value.
      case 2: proof.leaf_count = in.ConsumeBool() ? in.ConsumeIntegralInRange<std::uint64_t>(0, 70) : in.ConsumeIntegral<std::uint64_t>(); break;
      case 3:
        if (!proof.siblings.empty()) proof.siblings.erase(proof.siblings.begin() + in.ConsumeIntegralInRange<std::size_t>(0, proof.siblings.size() - 1));
        break;
      case 4: {
        quarn_blake3::Hash h{};
        // The inserted sibling either repeats an existing one or is a zero hash with one chosen
        // byte set.
        if (!proof.siblings.empty() && in.ConsumeBool()) h = proof.siblings[in.ConsumeIntegralInRange<std::size_t>(0, proof.siblings.size() - 1)];
        else h[in.ConsumeIntegralInRange<std::size_t>(0, 31)] = in.ConsumeIntegral<std::uint8_t>();
        // The upper bound is siblings.size(), so the hash may also be appended at the end.
        proof.siblings.insert(proof.siblings.begin() + in.ConsumeIntegralInRange<std::size_t>(0, proof.siblings.size()), h);
        break;
      }
      case 5:
        if (proof.siblings.size() >= 2) {
          std::swap(proof.siblings[in.ConsumeIntegralInRange<std::size_t>(0, proof.siblings.size() - 1)],
                    proof.siblings[in.ConsumeIntegralInRange<std::size_t>(0, proof.siblings.size() - 1)]);
        }
        break;
      case 6:
        if (!proof.leaves.empty()) {
          const std::size_t i = in.ConsumeIntegralInRange<std::size_t>(0, proof.leaves.size() - 1);
          proof.leaves.erase(proof.leaves.begin() + i);
          // The matching index is removed only sometimes, so leaves and indices can end up
          // different lengths.
          if (in.ConsumeBool() && i < proof.leaf_indices.size()) proof.leaf_indices.erase(proof.leaf_indices.begin() + i);
        }
        break;
      case 7: {
        // Open one more chunk of the true data at some index.
        const std::uint64_t index = in.ConsumeIntegralInRange<std::uint64_t>(0, chunks - 1);
        merkle::Chunk chunk{};
        std::copy_n(padded.begin() + index * quarn_blake3::kChunkLen, chunk.size(), chunk.begin());
        const std::size_t at = in.ConsumeIntegralInRange<std::size_t>(0, proof.leaves.size());
        proof.leaves.insert(proof.leaves.begin() + at, chunk);
        // min keeps the index insertion in bounds when leaf_indices is already shorter than
        // leaves.
        proof.leaf_indices.insert(proof.leaf_indices.begin() + std::min(at, proof.leaf_indices.size()), index);
        break;
      }
      // A flipped root bit makes the final root comparison fail unless a later case 8 flips the
      // same bit back.
      case 8: proof.root[in.ConsumeIntegralInRange<std::size_t>(0, 31)] ^= 1; break;
      case 9:
        if (!proof.siblings.empty()) {
          proof.siblings[in.ConsumeIntegralInRange<std::size_t>(0, proof.siblings.size() - 1)]
                        [in.ConsumeIntegralInRange<std::size_t>(0, 31)] ^= in.ConsumeIntegralInRange<std::uint8_t>(1, 255);
        }
        break;
    }
  }

  (void)merkle::verify_multileaf_proof(proof, key);
  // Only openings accepted with the true leaf count and still carrying the tree's true root reach
  // the checks below.
  if (!merkle::verify_multileaf_proof(proof, key, tree.leaf_count()).ok() || proof.root != tree.root()) return 0;
  // Accepted against the tree's own commitment: every opened leaf is the tree's chunk.
  KEL_FUZZ_CHECK(proof.leaves.size() == proof.leaf_indices.size());
  for (std::size_t i = 0; i < proof.leaves.size(); ++i) {
    const std::uint64_t index = proof.leaf_indices[i];
    // Every accepted index lies inside the tree, and its leaf must equal the true padded chunk at
    // that index.
    KEL_FUZZ_CHECK(index < chunks);
    KEL_FUZZ_CHECK(std::equal(proof.leaves[i].begin(), proof.leaves[i].end(),
                              padded.begin() + index * quarn_blake3::kChunkLen));
    // The partial last chunk must never be accepted, just as opening it was refused.
    KEL_FUZZ_CHECK(!(partial_last && chunks > 1 && index == chunks - 1));
  }
  return 0;
}
