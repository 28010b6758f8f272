// Host-side cost of the attempt pipeline at the engine's default shape
// (m 2560, n 131072, k 16384, rank 1024) on the cpu device: per attempt the
// tail slot, tail values, A root from the cached tree, attempt key and their
// uploads; per job the zero-B and tail trees with b_seed and the bound,
// next to hashing n*k bytes once with the BLAKE3 library; and the proof of a
// hit from the caches.

#include <zk_pow/ffi/mine_gpu_async2.hpp>
#include <zk_pow/gpu/context.hpp>
#include <zk_pow/gpu/device/cpu_device.hpp>
#include <zk_pow/gpu/precompute.hpp>
#include <zk_pow/gpu/proof.hpp>

#include <quarn_blake3/hasher.hpp>

#include <benchmark/benchmark.h>

#include <cstring>
#include <memory>
#include <stdexcept>
#include <vector>

namespace {

using namespace zk_pow;

constexpr std::uint64_t kM = 2560, kN = 131072, kK = 16384, kRank = 1024;
const gpu::Bytes32 kJobKey = [] {
  gpu::Bytes32 key{};
  for (std::size_t i = 0; i < key.size(); ++i) key[i] = static_cast<std::uint8_t>(3 * i + 1);
  return key;
}();

template <class T>
T value_or_throw(quarn::Result<T> r) {
  if (!r) throw std::runtime_error(r.error().joined());
  return std::move(r).value();
}

std::unique_ptr<gpu::GpuMinerContext> default_context() {
  // The emulated device maps its buffers lazily, so the 3 GiB of B and C cost nothing untouched.
  auto ctx = value_or_throw(
      gpu::GpuMinerContext::create(std::make_shared<gpu::device::CpuDevice>(), 0, kM, kN, kK, kRank, 16, 16));
  ctx->job().job_key = kJobKey;
  ctx->job().b_seed = quarn_blake3::blake3_digest(kJobKey);
  return ctx;
}

void BM_TailAttemptHostSide(benchmark::State& state) {
  auto ctx = default_context();
  ffi::mine_gpu_async2::AsyncGpuMiner2 miner(*ctx, true);
  auto lane = miner.new_lane_state(0);
  lane.tail_len = ffi::mine_gpu_async2::kTailLen;
  lane.tail_cache = std::make_shared<const gpu::proof::TailAMerkleCache>(
      gpu::proof::TailAMerkleCache::create(kM, kK, kJobKey, lane.tail_len));
  for (auto _ : state) {
    auto step = miner.stage_tail(lane);
    if (!step) state.SkipWithError(step.error().joined().c_str());
    ++lane.attempt_counter;
    benchmark::DoNotOptimize(step);
  }
}
BENCHMARK(BM_TailAttemptHostSide)->Unit(benchmark::kMicrosecond);

void BM_JobSetupHostSide(benchmark::State& state) {
  auto ctx = default_context();
  for (auto _ : state) {
    const auto zero_b = gpu::proof::ZeroMatrixMerkleCache::create(kN, kK, kJobKey);
    const auto tail = gpu::proof::TailAMerkleCache::create(kM, kK, kJobKey, 16);
    std::array<std::uint8_t, 64> seed_input{};
    std::memcpy(seed_input.data(), kJobKey.data(), 32);
    std::memcpy(seed_input.data() + 32, zero_b.root().data(), 32);
    benchmark::DoNotOptimize(quarn_blake3::blake3_digest(seed_input));
    benchmark::DoNotOptimize(value_or_throw(gpu::precompute::difficulty_bound(*ctx, 0x1d00ffff)));
    benchmark::DoNotOptimize(tail.levels().size());
  }
}
BENCHMARK(BM_JobSetupHostSide)->Unit(benchmark::kMillisecond)->Iterations(3);

void BM_Blake3HashOfNkBytes(benchmark::State& state) {
  const std::vector<std::uint8_t> zeros(kN * kK, 0);
  for (auto _ : state) benchmark::DoNotOptimize(quarn_blake3::blake3_digest(zeros, kJobKey));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * zeros.size()));
}
BENCHMARK(BM_Blake3HashOfNkBytes)->Unit(benchmark::kMillisecond)->Iterations(3);

void BM_TailProofAfterAHit(benchmark::State& state) {
  const auto zero_b = gpu::proof::ZeroMatrixMerkleCache::create(kN, kK, kJobKey);
  const auto tail = gpu::proof::TailAMerkleCache::create(kM, kK, kJobKey, 16);
  gpu::proof::HitGeometry geometry{kM, kN, kK, kRank, 16, 16, false, kJobKey};
  const gpu::ProofGpuData hit{5000, 32, 1024, 0};
  std::array<std::uint8_t, 32> values{};
  for (std::size_t i = 0; i < 16; ++i) values[i] = static_cast<std::uint8_t>(i * 9);
  for (auto _ : state) {
    auto proof = tail.build_proof(geometry, hit, values, 520 * 64 + 3, zero_b);
    if (!proof) state.SkipWithError(proof.error().joined().c_str());
    benchmark::DoNotOptimize(proof);
  }
}
BENCHMARK(BM_TailProofAfterAHit)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
