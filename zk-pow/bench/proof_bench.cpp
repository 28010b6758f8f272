// Proof assembly at the default shape (m 2560, n 131072, k 16384, rank 1024):
// the per-job cache set-up next to the BLAKE3 library hashing the same n*k
// bytes once, and the host work after a hit.
#include "zk_pow/gpu/proof.hpp"

#include <benchmark/benchmark.h>
#include <blake3.h>
#include <tbb/global_control.h>

#include <memory>
#include <optional>
#include <vector>

namespace {

using namespace zk_pow::gpu::proof;

constexpr std::uint64_t kM = 2560, kN = 131072, kK = 16384, kRank = 1024;

Key bench_key() {
  Key key;
  for (std::size_t i = 0; i < key.size(); ++i) key[i] = static_cast<std::uint8_t>(i * 29 + 3);
  return key;
}

HitGeometry default_geometry(bool hopper) {
  return {kM, kN, kK, kRank, hopper ? 2u : 16u, hopper ? 64u : 16u, hopper, bench_key()};
}

// Argument 0: worker threads (0 = all).
std::optional<tbb::global_control> limit_threads(const benchmark::State& state) {
  if (state.range(0) == 0) return std::nullopt;
  return std::make_optional<tbb::global_control>(tbb::global_control::max_allowed_parallelism,
                                                 static_cast<std::size_t>(state.range(0)));
}

void BM_ZeroBCacheSetup(benchmark::State& state) {
  const auto threads = limit_threads(state);
  for (auto _ : state) {
    auto cache = ZeroMatrixMerkleCache::create(kN, kK, bench_key());
    benchmark::DoNotOptimize(cache.root());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kN * kK));
}
BENCHMARK(BM_ZeroBCacheSetup)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

// The library's own keyed hash of n*k zero bytes, fed from a small buffer that
// stays in cache (the library at its fastest: one thread, no memory traffic).
void BM_LibraryHashZeroB(benchmark::State& state) {
  const std::vector<std::uint8_t> zeros(1 << 16, 0);
  const Key key = bench_key();
  for (auto _ : state) {
    blake3_hasher hasher;
    blake3_hasher_init_keyed(&hasher, key.data());
    for (std::uint64_t left = kN * kK; left > 0; left -= zeros.size()) {
      blake3_hasher_update(&hasher, zeros.data(), zeros.size());
    }
    std::uint8_t out[32];
    blake3_hasher_finalize(&hasher, out, sizeof out);
    benchmark::DoNotOptimize(out);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kN * kK));
}
BENCHMARK(BM_LibraryHashZeroB)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

// The same hash over a materialised n*k buffer (2 GiB), allocation included:
// what a per-job b_root over a zero buffer costs.
void BM_LibraryHashZeroBuffer(benchmark::State& state) {
  const Key key = bench_key();
  for (auto _ : state) {
    std::vector<std::uint8_t> zeros(kN * kK, 0);
    blake3_hasher hasher;
    blake3_hasher_init_keyed(&hasher, key.data());
    blake3_hasher_update(&hasher, zeros.data(), zeros.size());
    std::uint8_t out[32];
    blake3_hasher_finalize(&hasher, out, sizeof out);
    benchmark::DoNotOptimize(out);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kN * kK));
}
BENCHMARK(BM_LibraryHashZeroBuffer)->Unit(benchmark::kMillisecond)->Iterations(2)->UseRealTime();

void BM_TailCacheSetup(benchmark::State& state) {
  for (auto _ : state) {
    auto cache = TailAMerkleCache::create(kM, kK, bench_key(), 16);
    benchmark::DoNotOptimize(cache.levels().back());
  }
}
BENCHMARK(BM_TailCacheSetup)->Unit(benchmark::kMillisecond)->UseRealTime();

struct JobCaches {
  ZeroMatrixMerkleCache zero_b = ZeroMatrixMerkleCache::create(kN, kK, bench_key());
  TailAMerkleCache tail_a = TailAMerkleCache::create(kM, kK, bench_key(), 16);
};

const JobCaches& job_caches() {
  static const JobCaches caches;
  return caches;
}

const std::uint8_t kTail[32] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};

void BM_UpdatedTailPath(benchmark::State& state) {
  const auto& caches = job_caches();
  std::uint64_t slot = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(caches.tail_a.updated_tail_path(kTail, slot));
    slot = (slot + 1) % (kM * kK / 16);
  }
}
BENCHMARK(BM_UpdatedTailPath)->Unit(benchmark::kMicrosecond);

// Argument 0: fragment tiling (1) or 16x16 tiles (0). The tail lies inside the hit rows.
void BM_TailProofAfterHit(benchmark::State& state) {
  const auto& caches = job_caches();
  const bool hopper = state.range(0) != 0;
  const HitGeometry g = default_geometry(hopper);
  const zk_pow::gpu::ProofGpuData hit{0, 1264, 65536 + (hopper ? 6u : 0u), 0};
  const std::uint64_t slot = 1264 * kK / 16 + 3;
  for (auto _ : state) {
    auto proof = caches.tail_a.build_proof(g, hit, kTail, slot, caches.zero_b);
    benchmark::DoNotOptimize(proof);
  }
}
BENCHMARK(BM_TailProofAfterHit)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

// Dense A: the device copy (here a host copy) and a whole tree over m*k bytes.
void BM_DensePlainProofAfterHit(benchmark::State& state) {
  const auto& caches = job_caches();
  std::vector<std::uint8_t> a(kM * kK);
  for (std::size_t i = 0; i < a.size(); ++i) a[i] = static_cast<std::uint8_t>(i * 131 >> 3);
  const ReadAMatrix read_a = [&](std::span<std::uint8_t> dst) -> quarn::Result<void> {
    std::copy(a.begin(), a.end(), dst.begin());
    return quarn::ok();
  };
  const zk_pow::gpu::ProofGpuData hit{0, 1264, 65536, 0};
  for (auto _ : state) {
    auto proof = build_plain_proof(default_geometry(false), hit, read_a, &caches.zero_b);
    benchmark::DoNotOptimize(proof);
  }
}
BENCHMARK(BM_DensePlainProofAfterHit)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
