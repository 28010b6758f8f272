// Chunk hashing throughput over 1 GiB: hash_chunks with 1 and 2 workers next to
// the reference library's own single-threaded blake3_hasher_update.

#include "quarn_blake3/hasher.hpp"

#include <benchmark/benchmark.h>
#include <blake3.h>
#include <tbb/task_arena.h>

#include <cstdint>
#include <vector>

namespace {

// 1 GiB is 2^20 chunks of 1024 bytes, so hash_chunks runs 16,384 groups of 64, and halving the
// levels ends at exactly two values.
constexpr std::size_t kBytes = std::size_t{1} << 30;

const std::vector<std::uint8_t>& buffer() {
  // Built once, on first use. Each xorshift step fills 8 bytes, taking successive low-to-high
  // slices of the state; kBytes is a multiple of 8, so the inner loop stays in bounds.
  static const std::vector<std::uint8_t> data = [] {
    std::vector<std::uint8_t> out(kBytes);
    std::uint64_t s = 0x243F6A8885A308D3ull;
    for (std::size_t i = 0; i < out.size(); i += 8) {
      s ^= s << 13;
      s ^= s >> 7;
      s ^= s << 17;
      for (std::size_t j = 0; j < 8; ++j) out[i + j] = static_cast<std::uint8_t>(s >> (8 * j));
    }
    return out;
  }();
  return data;
}

// One fixed key for all three benchmarks, so each of them measures keyed mode.
const quarn_blake3::Key kKey = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16,
                                17, 18, 19, 20, 21, 22, 23, 24, 25, 26, 27, 28, 29, 30, 31, 32};

void library_update(benchmark::State& state) {
  const auto& data = buffer();
  // A fresh hasher is initialized and finalized in every iteration, so the baseline times the
  // whole keyed hash.
  for (auto _ : state) {
    blake3_hasher hasher;
    blake3_hasher_init_keyed(&hasher, kKey.data());
    blake3_hasher_update(&hasher, data.data(), data.size());
    std::uint8_t out[32];
    blake3_hasher_finalize(&hasher, out, sizeof out);
    benchmark::DoNotOptimize(out);
  }
  // The bytes per iteration let the library report throughput per second instead of only time.
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * data.size()));
}

void hash_chunks(benchmark::State& state) {
  const auto& data = buffer();
  const auto hasher = quarn_blake3::Blake3Hasher::with_key(kKey);
  // The arena caps TBB concurrency inside execute at range(0) slots, which is 1 or 2 as registered
  // below.
  tbb::task_arena arena(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    arena.execute([&] {
      auto leaves = hasher.hash_chunks(data);
      benchmark::DoNotOptimize(leaves.data());
    });
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * data.size()));
}

// The whole tree: leaves, every parent level and the root, as MerkleTree builds it.
void tree_root(benchmark::State& state) {
  const auto& data = buffer();
  const auto hasher = quarn_blake3::Blake3Hasher::with_key(kKey);
  tbb::task_arena arena(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    arena.execute([&] {
      auto level = hasher.hash_chunks(data);
      while (level.size() >= 3) level = hasher.combine_layer(level);
      // For 1 GiB the loop stops at two values, and root_cv compresses that pair into the root.
      auto root = hasher.root_cv(level[0], level[1]);
      benchmark::DoNotOptimize(root.data());
    });
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * data.size()));
}

BENCHMARK(library_update)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(1.0);
// Wall-clock time is used because CPU time would add up both workers' time and hide any speedup.
BENCHMARK(hash_chunks)->ArgName("workers")->Arg(1)->Arg(2)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(1.0);
BENCHMARK(tree_root)->ArgName("workers")->Arg(1)->Arg(2)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(1.0);

}  // namespace

int main(int argc, char** argv) {
  buffer();  // fill and fault in the 1 GiB once, outside every timed run
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
