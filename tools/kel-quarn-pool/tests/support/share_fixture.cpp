/*
 * Builds genuine tail-mode proofs for tests. The mining configuration of a shape comes from tile
 * 0's row and column lists, turned into periodic patterns. A job key binds the header to that
 * configuration's bytes, and from it come the tail values, the tail and zero-matrix Merkle caches
 * and the tile's geometry. The tail cache then assembles the proof, and layout_bytes serializes it
 * in one wire format.
 */
#include "share_fixture.hpp"

#include <zk_pow/gpu/proof.hpp>
#include <zk_pow/reference/keys.hpp>
#include <zk_pow/reference/tail.hpp>

namespace kel_quarn_pool::testing {
namespace {

// The same length sizes both the tail values and the tail Merkle cache, so the two agree.
constexpr std::uint64_t kTailLen = 16;

// Offsets from the first entry, e.g. {32, 33, 34} becomes {0, 1, 2}. The list must not be empty,
// since front() is read.
std::vector<std::uint32_t> relative(const std::vector<std::uint64_t>& list) {
  std::vector<std::uint32_t> out;
  for (const auto v : list) out.push_back(static_cast<std::uint32_t>(v - list.front()));
  return out;
}

}  // namespace

Header test_header(std::uint8_t seed) {
  Header h;
  // Deterministic bytes seed + 13 i (mod 256), e.g. seed 3 gives 3, 16, 29, ...; neighbouring
  // seeds give headers that differ in every byte.
  for (std::size_t i = 0; i < h.size(); ++i) h[i] = static_cast<std::uint8_t>(seed + i * 13);
  return h;
}

zk_pow::api::MiningConfiguration configuration_of(const Shape& shape) {
  zk_pow::api::MiningConfiguration c;
  c.rows_pattern = zk_pow::api::PeriodicPattern::from_list(relative(zk_pow::reference::tile_rows(shape, 0))).value();
  c.cols_pattern = zk_pow::api::PeriodicPattern::from_list(relative(zk_pow::reference::tile_cols(shape, 0))).value();
  c.k = static_cast<std::uint32_t>(shape.k);
  c.noise_rank = static_cast<std::uint16_t>(shape.rank);
  return c;
}

PlainProof tail_proof(std::span<const std::uint8_t, 76> header, const Shape& shape, std::uint64_t slot,
                      std::uint64_t tile, std::uint64_t attempt_counter) {
  namespace proof = zk_pow::gpu::proof;
  // The header enters only through the job key, so a proof built here fails against any other
  // header.
  const auto job_key = zk_pow::reference::job_key(header, configuration_of(shape).to_bytes());
  // The lane nonce is fixed, so the values vary only with the job key and attempt_counter.
  const auto values = zk_pow::reference::tail_values(job_key, zk_pow::reference::LaneNonce{7, 8, 9}, attempt_counter, kTailLen);
  const auto tail_cache = proof::TailAMerkleCache::create(shape.m, shape.k, job_key, kTailLen);
  const auto zero_b = proof::ZeroMatrixMerkleCache::create(shape.n, shape.k, job_key);
  const auto origin = zk_pow::reference::tile_origin(shape, tile);
  const proof::HitGeometry geometry{shape.m, shape.n, shape.k, shape.rank, shape.h, shape.w,
                                    shape.tiling == Tiling::Fragment, job_key};
  const zk_pow::gpu::ProofGpuData hit{static_cast<std::uint32_t>(tile), static_cast<std::uint32_t>(origin.row),
                                      static_cast<std::uint32_t>(origin.col), 0};
  const std::span<const std::uint8_t> tail(reinterpret_cast<const std::uint8_t*>(values.data()), values.size());
  return tail_cache.build_proof(geometry, hit, tail, slot, zero_b).value();
}

std::vector<std::uint8_t> layout_bytes(const PlainProof& proof, ProofWireFormat format) {
  return zk_pow::ffi::serialize(proof, format).value();
}

}  // namespace kel_quarn_pool::testing
