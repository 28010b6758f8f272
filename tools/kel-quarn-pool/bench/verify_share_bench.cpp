// What one share costs the pool: decoding the submitted text (base64, zstd,
// layout) and verifying the proof, at the demo shape and at the default shape,
// for the 16x16 tile and the 2x64 fragment tile. The proofs are the miner's
// own tail-mode proofs, encoded by its submission code; the target accepts
// every tile, so verification runs to the end.
#include "kel_quarn_pool/codec/proof_payload.hpp"

#include "support/share_fixture.hpp"

#include <kel_quarn_miner/pool/stratum/submission.hpp>
#include <zk_pow/verify/verify_plain_proof.hpp>

#include <benchmark/benchmark.h>

#include <spdlog/spdlog.h>

#include <map>
#include <optional>
#include <utility>
#include <string>

namespace {

using kel_quarn_pool::testing::Shape;
using kel_quarn_pool::testing::Tiling;
using zk_pow::ffi::ProofWireFormat;

const Shape kShapes[] = {
    {256, 256, 1024, 256, 16, 16, Tiling::Contiguous},           // the demo
    {2560, 131072, 16384, 1024, 16, 16, Tiling::Contiguous},     // the default
    {2560, 131072, 16384, 1024, 2, 64, Tiling::Fragment},        // the default on compute capability 9
};

struct Submission {
  kel_quarn_pool::testing::Header header;
  std::string base64;
};

const Submission& submission(std::size_t shape_index) {
  static std::map<std::size_t, Submission> made;
  auto it = made.find(shape_index);
  if (it != made.end()) return it->second;
  const Shape& shape = kShapes[shape_index];
  Submission s{kel_quarn_pool::testing::test_header(5), {}};
  const auto proof = kel_quarn_pool::testing::tail_proof(s.header, shape, 77, shape.tile_count() / 3);
  s.base64 = kel_quarn_miner::pool::stratum::encode_proof(proof, ProofWireFormat::LegacyDense,
                                                          kel_quarn_miner::pool::Compression::zstd(6))
                 .value()
                 .base64;
  return made.emplace(shape_index, std::move(s)).first->second;
}

void BM_JudgeShare(benchmark::State& state) {
  spdlog::set_level(spdlog::level::warn);  // the easy target logs "Difficulty is too easy" per verification
  const auto index = static_cast<std::size_t>(state.range(0));
  const Submission& s = submission(index);
  // A pool computes the zero root of B once per job; a share does not pay for it.
  std::optional<std::pair<zk_pow::reference::Key, zk_pow::reference::Key>> zero;
  const zk_pow::verify::ZeroRootSource zero_root = [&zero](const zk_pow::reference::Key& job_key, std::uint64_t bytes) {
    if (!zero || zero->first != job_key) zero.emplace(job_key, zk_pow::reference::zero_matrix_root(job_key, bytes));
    return zero->second;
  };
  for (auto _ : state) {
    const auto decoded = kel_quarn_pool::codec::decode_submitted_proof(s.base64, ProofWireFormat::LegacyDense, 32u << 20);
    const auto verdict = zk_pow::verify::verify_plain_proof(s.header, kel_quarn_pool::testing::kEasyNbits,
                                                            decoded.value().proof, {}, zero_root);
    if (!verdict.accepted()) state.SkipWithError(verdict.detail.c_str());
    benchmark::DoNotOptimize(verdict);
  }
  state.counters["submitted_bytes"] = static_cast<double>(s.base64.size());
  state.SetLabel(index == 0 ? "demo 256x256 k1024 r256" : index == 1 ? "default, 16x16 tile" : "default, 2x64 tile");
}
BENCHMARK(BM_JudgeShare)->DenseRange(0, 2)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
