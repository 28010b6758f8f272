// Encoding one proof of the default shape for mining.submit: layout, zstd
// level 6 (gzip level 6 for comparison) and base64.
//
// Default shape: m 2560, n 131072, k 16384, rank 1024, a 16 x 16 tile. The
// proof opens 16 rows of A (256 chunks, zero but for the attempt's short tail
// run) and 16 rows of the all-zero Bᵀ (256 zero chunks).

#include "kel_quarn_miner/pool/stratum/submission.hpp"

#include <benchmark/benchmark.h>

#include <random>

namespace {

using namespace kel_quarn_miner::pool;
using namespace kel_quarn_miner::pool::stratum;

constexpr std::uint64_t kM = 2560, kN = 131072, kK = 16384, kRank = 1024, kTile = 16;
constexpr std::uint64_t kChunksPerRow = kK / 1024;

zk_pow::ffi::MatrixMerkleProof opened_rows(std::uint64_t rows, std::uint64_t first_row, int siblings,
                                           std::mt19937_64& rng) {
  zk_pow::ffi::MatrixMerkleProof p;
  auto& merkle = p.merkle;
  merkle.leaf_count = rows * kK / 1024;
  for (std::uint64_t r = 0; r < kTile; ++r) {
    p.row_indices.push_back(first_row + r);
    for (std::uint64_t c = 0; c < kChunksPerRow; ++c) merkle.leaf_indices.push_back((first_row + r) * kChunksPerRow + c);
  }
  merkle.leaves.resize(merkle.leaf_indices.size());
  for (auto& b : merkle.root) b = static_cast<std::uint8_t>(rng());
  merkle.siblings.resize(static_cast<std::size_t>(siblings));
  for (auto& s : merkle.siblings)
    for (auto& b : s) b = static_cast<std::uint8_t>(rng());
  return p;
}

zk_pow::ffi::PlainProof default_shape_proof() {
  std::mt19937_64 rng(7);
  zk_pow::ffi::PlainProof proof;
  proof.m = kM;
  proof.n = kN;
  proof.k = kK;
  proof.noise_rank = kRank;
  // 16 aligned rows: 256 leaves of 40960 in A, of 2097152 in Bᵀ; the siblings
  // are the levels above the opened block.
  proof.a = opened_rows(kM, 1024, 8, rng);
  proof.bt = opened_rows(kN, 4096, 13, rng);
  for (std::size_t i = 0; i < 256; ++i) proof.a.merkle.leaves[0][i] = static_cast<std::uint8_t>(rng());  // the tail run
  return proof;
}

void encode(benchmark::State& state, Compression compression) {
  const auto proof = default_shape_proof();
  EncodedProof encoded;
  for (auto _ : state) {
    encoded = encode_proof(proof, ProofWireFormat::Official, compression).value();
    benchmark::DoNotOptimize(encoded.base64.data());
  }
  state.counters["raw_B"] = static_cast<double>(encoded.raw_bytes);
  state.counters["compressed_B"] = static_cast<double>(encoded.compressed_bytes);
  state.counters["base64_B"] = static_cast<double>(encoded.base64.size());
  state.counters["base64_pct_of_raw"] = 100.0 * static_cast<double>(encoded.base64.size()) / static_cast<double>(encoded.raw_bytes);
}

BENCHMARK_CAPTURE(encode, zstd6, Compression::zstd(6))->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(encode, gzip6, Compression::gzip(6))->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
