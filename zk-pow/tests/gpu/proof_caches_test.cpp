// The zero-matrix and tail caches against the general builder, which hashes
// the whole matrix: same roots, same openings, same proof bytes.
#include "zk_pow/gpu/proof.hpp"

#include "zk_pow/reference/keys.hpp"
#include "zk_pow/reference/tail.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <numeric>

namespace zk_pow::gpu::proof {
namespace {

using ::testing::Contains;
using ::testing::Not;

// Fills each key byte with seed * 31 + i * 7, truncated to 8 bits, so each seed gives a fixed key
// that differs from the others. For example, seed 3 gives byte 0 = 93 and byte 1 = 100.
Key test_key(std::uint8_t seed) {
  Key key;
  for (std::size_t i = 0; i < key.size(); ++i) key[i] = static_cast<std::uint8_t>(seed * 31 + i * 7);
  return key;
}

// Returns count consecutive values starting at first. For example, run(16, 16) is rows 16..31, and
// a count of 0 gives an empty vector.
std::vector<std::uint64_t> run(std::uint64_t first, std::uint64_t count) {
  std::vector<std::uint64_t> out(count);
  std::iota(out.begin(), out.end(), first);
  return out;
}

// Comparing wire bytes instead of proof structs checks exactly what each build path would emit in
// the Official format.
std::vector<std::uint8_t> serialized(const PlainProof& proof) {
  return ffi::serialize(proof, ffi::ProofWireFormat::Official).value();
}

// The lane nonce is fixed at {7, 7, 7}, so the drawn values depend only on the key, the counter
// and tail_len.
reference::TailValues tail_of(const Key& key, std::uint64_t counter, std::uint64_t tail_len) {
  return reference::tail_values(key, reference::LaneNonce{7, 7, 7}, counter, tail_len);
}

// Views the tail values as the byte span that the caches and builders take, without copying them.
std::span<const std::uint8_t> bytes_of(const reference::TailValues& values) {
  return {reinterpret_cast<const std::uint8_t*>(values.data()), values.size()};
}

// One matrix shape and the rows to open. The name becomes the suffix of the generated test name.
struct ZeroCase {
  const char* name;
  std::uint64_t rows;
  std::uint64_t row_len;
  std::vector<std::uint64_t> open;
};

class ZeroCache : public ::testing::TestWithParam<ZeroCase> {};

TEST_P(ZeroCache, GivesTheGeneralBuildersOpeningAndRoot) {
  const ZeroCase& c = GetParam();
  const Key key = test_key(3);
  // The cache is built from the shape and key alone, while the general builder below hashes an
  // explicit all-zero buffer of rows * row_len bytes.
  const auto cache = ZeroMatrixMerkleCache::create(c.rows, c.row_len, key);
  const std::vector<std::uint8_t> zeros(c.rows * c.row_len, 0);

  // The reference zero-matrix root takes only the key and the byte length, so the cached root must
  // depend on nothing else.
  EXPECT_EQ(cache.root(), reference::zero_matrix_root(key, zeros.size()));
  // The openings must match field for field, including for row lists that are not ascending, such
  // as {6, 1}.
  EXPECT_EQ(cache.proof_for_rows(c.open).value(),
            build_matrix_proof_flat(zeros, c.rows, c.row_len, key, c.open).value());
}

// The shapes cover chunk counts that are not powers of two and row lengths that leave a partial
// last chunk. For example, 7 * 1000 = 7000 bytes is six full 1024-byte chunks plus 856 bytes. They
// also cover rows shorter than a chunk (64 * 128 = 8192 bytes, so rows 16..31 fall in chunks 2..3)
// and a single-chunk matrix.
INSTANTIATE_TEST_SUITE_P(
    Shapes, ZeroCache,
    ::testing::Values(ZeroCase{"EightChunks", 8, 1024, {3, 4}},
                      ZeroCase{"FiveChunksLastOpened", 5, 1024, {4}},
                      ZeroCase{"PartialLastChunk", 7, 1000, {6, 1}},
                      ZeroCase{"ShortRows", 64, 128, run(16, 16)},
                      ZeroCase{"ManyChunksBothEnds", 300, 100, {0, 299, 150}},
                      ZeroCase{"LongRows", 40, 2048, run(16, 16)},
                      ZeroCase{"SingleChunk", 1, 1000, {0}},
                      // Beyond one parallel block of chunk hashing, with a partial last chunk.
                      ZeroCase{"ManyBlocks", 5000, 2049, {0, 2500, 4999}}),
    [](const auto& info) { return info.param.name; });

// Row 8 is one past the last row of an 8-row matrix, and an empty list opens nothing. Both must
// come back as errors.
TEST(ZeroCache, RefusesRowsOutsideTheMatrixAndAnEmptyList) {
  const auto cache = ZeroMatrixMerkleCache::create(8, 1024, test_key(1));
  EXPECT_FALSE(cache.proof_for_rows(std::vector<std::uint64_t>{8}).ok());
  EXPECT_FALSE(cache.proof_for_rows({}).ok());
}

// m and k are the shape of A, tail_len is the tail's length in bytes, and slot is both the counter
// the values are drawn for and the place they are written.
struct TailCase {
  const char* name;
  std::uint64_t m;
  std::uint64_t k;
  std::uint64_t tail_len;
  std::uint64_t slot;
};

class TailPathRoot : public ::testing::TestWithParam<TailCase> {};

TEST_P(TailPathRoot, EndsInTheRootOfTheTailMatrix) {
  const TailCase& c = GetParam();
  const Key key = test_key(5);
  // The cache holds the Merkle levels of A without a tail. updated_tail_path recomputes only the
  // nodes on the way from the tail's chunk up to the root.
  const auto cache = TailAMerkleCache::create(c.m, c.k, key, c.tail_len);
  const auto values = tail_of(key, c.slot, c.tail_len);
  const TailPath path = cache.updated_tail_path(bytes_of(values), c.slot);

  // The reference materialises the whole tail matrix so that its root can be compared with the top
  // of the path.
  const auto a = reference::tail_matrix(c.m, c.k, c.tail_len, c.slot, values);
  EXPECT_EQ(path.back().value, reference::a_root(key, a));
  // The path needs one node per cached level, ending at the root.
  ASSERT_EQ(path.size(), cache.levels().size());
  // The first node is the leaf: the tail's byte offset divided by the 1024-byte chunk size.
  EXPECT_EQ(path.front().position, reference::tail_offset(c.slot, c.tail_len) / 1024);
  // Each level up halves the position, so the path is the chain of ancestors of the tail chunk.
  for (std::size_t j = 1; j < path.size(); ++j) EXPECT_EQ(path[j].position, path[j - 1].position / 2);
}

// The cases take the first and last slot of a 4096-byte A, a partial last chunk, levels of odd
// width, a three-chunk A, a one-byte tail and an A of a single chunk.
INSTANTIATE_TEST_SUITE_P(Slots, TailPathRoot,
                         ::testing::Values(TailCase{"FirstSlot", 32, 128, 16, 0},
                                           TailCase{"LastSlot", 32, 128, 16, 255},
                                           TailCase{"PartialLastChunk", 5, 1000, 16, 311},
                                           TailCase{"OddLevels", 48, 2048, 16, 3000},
                                           TailCase{"ThreeChunks", 3, 1024, 32, 95},
                                           TailCase{"OneByteTail", 3, 1024, 1, 2047},
                                           TailCase{"SingleChunk", 1, 1000, 16, 3}),
                         [](const auto& info) { return info.param.name; });

// A geometry, the hit to prove (its second and third fields are row_start and col_start) and the
// slot whose tail is written into A.
struct HitCase {
  const char* name;
  HitGeometry geometry;
  ProofGpuData hit;
  std::uint64_t slot;
};

// Noise rank 32, with 16x16 tiles, or 2x64 tiles with hopper_2x64 set. The job key is the seed-9
// test key.
HitGeometry geometry(std::uint64_t m, std::uint64_t n, std::uint64_t k, bool hopper) {
  return HitGeometry{m, n, k, 32, hopper ? 2u : 16u, hopper ? 64u : 16u, hopper, test_key(9)};
}

class TailProof : public ::testing::TestWithParam<HitCase> {};

// The expected proof comes from the general builder alone: A and B^T materialised and hashed whole.
TEST_P(TailProof, EqualsTheGeneralBuildersBytes) {
  const HitCase& c = GetParam();
  const HitGeometry& g = c.geometry;
  // tail_len 16 here must match the 16 passed to TailAMerkleCache::create below, or the roots
  // would differ.
  const auto values = tail_of(g.job_key, c.slot, 16);
  const auto a = reference::tail_matrix(g.m, g.k, 16, c.slot, values);
  const std::span<const std::uint8_t> a_bytes(reinterpret_cast<const std::uint8_t*>(a.data()), a.size());
  // B is all zeros, so B^T is an n x k zero buffer that the general builder hashes in full.
  const std::vector<std::uint8_t> zero_b(g.n * g.k, 0);
  // selected_indices decides which rows of A and of B^T the hit opens. The general builder opens
  // exactly those rows.
  const SelectedRows rows = selected_indices(g, c.hit.row_start, c.hit.col_start);
  const PlainProof general{g.m, g.n, g.k, g.noise_rank,
                           build_matrix_proof_flat(a_bytes, g.m, g.k, g.job_key, rows.a_rows).value(),
                           build_matrix_proof_flat(zero_b, g.n, g.k, g.job_key, rows.bt_rows).value(), std::nullopt};

  const auto tail_cache = TailAMerkleCache::create(g.m, g.k, g.job_key, 16);
  const auto zero_cache = ZeroMatrixMerkleCache::create(g.n, g.k, g.job_key);
  // Copies the materialised A into the buffer the builder hands over, which must be at least
  // a_bytes.size() bytes long, and reports success.
  const ReadAMatrix read_a = [&](std::span<std::uint8_t> dst) -> quarn::Result<void> {
    std::copy(a_bytes.begin(), a_bytes.end(), dst.begin());
    return quarn::ok();
  };

  const auto expected = serialized(general);
  // Three routes must yield identical bytes: the tail cache paired with the zero cache,
  // build_plain_proof reading A and reusing the zero cache for B^T, and build_plain_proof hashing
  // both matrices itself.
  EXPECT_EQ(serialized(tail_cache.build_proof(g, c.hit, bytes_of(values), c.slot, zero_cache).value()), expected);
  EXPECT_EQ(serialized(build_plain_proof(g, c.hit, read_a, &zero_cache).value()), expected);
  EXPECT_EQ(serialized(build_plain_proof(g, c.hit, read_a).value()), expected);
}

// With 16-byte tails a 1024-byte chunk holds 64 slots. So slot 40*64+5 lands in chunk 40, which is
// row 20 of a 2048-byte-row A and inside rows 16..31, while 90*64+63 is row 45, outside them. In
// the fragment cases the hit opens rows r and r+8. For example, 64+17 is chunk 1, which holds rows
// 8..15 of 128-byte rows, so it is row 9 when row_start is 1.
INSTANTIATE_TEST_SUITE_P(
    Hits, TailProof,
    ::testing::Values(HitCase{"TailInHitRows", geometry(32, 64, 128, false), {0, 0, 16, 0}, 10},
                      HitCase{"TailOutsideHitRows", geometry(32, 64, 128, false), {3, 16, 48, 0}, 3},
                      HitCase{"TwoChunkRowsTailInside", geometry(48, 32, 2048, false), {2, 16, 16, 0}, 40 * 64 + 5},
                      HitCase{"TwoChunkRowsTailOutside", geometry(48, 32, 2048, false), {2, 16, 16, 0}, 90 * 64 + 63},
                      HitCase{"FragmentTailInSecondRow", geometry(32, 256, 128, true), {0, 1, 2, 0}, 64 + 17},
                      HitCase{"FragmentTailAway", geometry(32, 512, 2048, true), {0, 3, 256 + 4, 0}, 0},
                      HitCase{"FragmentTailInFirstRow", geometry(32, 256, 2048, true), {0, 3, 6, 0}, 6 * 64 + 1}),
    [](const auto& info) { return info.param.name; });

TEST(TailProof, AwayFromTheTailOpensZeroLeavesAndTakesPathValuesAsSiblings) {
  // 96 chunks of A; rows 16..31 are chunks 32..63, the whole second subtree of
  // 32 leaves. The tail in chunk 90 changes node 1 of level 6, the opened
  // subtree's sibling there.
  const HitGeometry g = geometry(48, 32, 2048, false);
  // With 16-byte tails, chunk 90 is row 45, far from the opened rows 16..31.
  const std::uint64_t slot = 90 * 64 + 63;
  // The values are drawn for counter 1, not for the slot. The cache writes whatever bytes it is
  // given at the slot.
  const auto values = tail_of(g.job_key, 1, 16);
  const auto tail_cache = TailAMerkleCache::create(g.m, g.k, g.job_key, 16);
  const auto zero_cache = ZeroMatrixMerkleCache::create(g.n, g.k, g.job_key);
  const TailPath path = tail_cache.updated_tail_path(bytes_of(values), slot);
  const PlainProof proof = tail_cache.build_proof(g, {2, 16, 16, 0}, bytes_of(values), slot, zero_cache).value();

  const quarn_blake3::merkle::Chunk zero{};
  // Every opened leaf is an all-zero chunk, because the tail lies in no opened row.
  EXPECT_THAT(proof.a.merkle.leaves, ::testing::Each(zero));
  ASSERT_EQ(path[6].position, 1u);
  // The sibling at level 6 must be the node recomputed with the tail, not the cached node from
  // before the tail was written.
  EXPECT_THAT(proof.a.merkle.siblings, Contains(path[6].value));
  EXPECT_THAT(proof.a.merkle.siblings, Not(Contains(tail_cache.levels()[6][1])));
  // The proof's root is the top of the tail path, which is the root of A with the tail in place.
  EXPECT_EQ(proof.a.merkle.root, path.back().value);
}

// The error must come back as a one-entry chain holding only the copy's own message, so
// build_plain_proof adds no context to it.
TEST(BuildPlainProof, ReturnsTheDeviceCopyErrorUnchanged) {
  const ReadAMatrix failing = [](std::span<std::uint8_t>) -> quarn::Result<void> {
    return quarn::Error("CUDA_ERROR_ILLEGAL_ADDRESS");
  };
  const auto result = build_plain_proof(geometry(32, 64, 128, false), {0, 0, 0, 0}, failing);
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(result.error().chain(), std::vector<std::string>{"CUDA_ERROR_ILLEGAL_ADDRESS"});
}

TEST(BuildProof, RefusesAHitOutsideTheMatrices) {
  const HitGeometry g = geometry(32, 64, 128, false);
  const auto tail_cache = TailAMerkleCache::create(g.m, g.k, g.job_key, 16);
  const auto zero_cache = ZeroMatrixMerkleCache::create(g.n, g.k, g.job_key);
  const auto values = tail_of(g.job_key, 0, 16);
  const ReadAMatrix zeros = [](std::span<std::uint8_t> dst) -> quarn::Result<void> {
    std::fill(dst.begin(), dst.end(), 0);
    return quarn::ok();
  };
  // row_start 32 equals m, col_start 64 equals n, and col_start 56 leaves only 8 of the 16 columns
  // a 16-wide tile needs. Both builders must refuse each of these hits.
  for (const ProofGpuData hit : {ProofGpuData{0, 32, 0, 0}, ProofGpuData{0, 0, 64, 0}, ProofGpuData{0, 0, 56, 0}}) {
    EXPECT_FALSE(tail_cache.build_proof(g, hit, bytes_of(values), 0, zero_cache).ok()) << hit.row_start;
    EXPECT_FALSE(build_plain_proof(g, hit, zeros, &zero_cache).ok()) << hit.row_start;
  }
}

}  // namespace
}  // namespace zk_pow::gpu::proof
