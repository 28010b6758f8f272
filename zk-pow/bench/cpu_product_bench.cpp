// Throughput of the fused K-checkpoint product on the CPU, beside the two
// figures it is judged against: the machine's INT8 multiply-accumulate peak on
// all cores, and oneDNN's s8 x s8 -> s32 matmul of the same m, n and k. Every
// benchmark reports MAC/s (one multiply-accumulate is one hash); compare them
// within one run, since the machine's load moves absolute figures. MAC/s is
// per second of wall time; MAC/cpu-s per second of the process's CPU time,
// which on a shared machine shows what each core does while it runs.

#include "cpu_product_peak.hpp"

#include <zk_pow/cpu_product/checkpoint_product.hpp>

#include <benchmark/benchmark.h>

#if ZK_POW_BENCH_ONEDNN
#include <oneapi/dnnl/dnnl.hpp>
#endif

#include <cstdint>
#include <ctime>
#include <thread>
#include <vector>

namespace zk_pow::cpu_product {
namespace {

struct Shape {
  std::int64_t m, n, k, rank;
};

Shape shape_of(const benchmark::State& state) { return {state.range(0), state.range(1), state.range(2), state.range(3)}; }

double macs(const Shape& s) { return static_cast<double>(s.m) * static_cast<double>(s.n) * static_cast<double>(s.k); }

// Operands of hundreds of megabytes: a splitmix64 stream, eight bytes per
// step, reduced into lo ... hi (the slight modulo bias does not matter here).
std::vector<std::int8_t> random_bytes(std::size_t count, std::uint64_t seed, int lo, int hi) {
  std::vector<std::int8_t> out(count);
  const auto span = static_cast<unsigned>(hi - lo + 1);
  std::uint64_t state = seed;
  for (std::size_t i = 0; i < count; i += 8) {
    std::uint64_t z = (state += 0x9E3779B97F4A7C15ULL);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ULL;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBULL;
    z ^= z >> 31;
    for (std::size_t b = 0; b < 8 && i + b < count; ++b, z >>= 8) {
      out[i + b] = static_cast<std::int8_t>(lo + static_cast<int>((z & 0xFF) % span));
    }
  }
  return out;
}

double process_cpu_seconds() {
  timespec t{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) * 1e-9;
}

// Process CPU time across the timed loop (set-up outside the loop is excluded).
class CpuClock {
 public:
  void start() { begin_ = process_cpu_seconds(); }
  void stop() { spent_ += process_cpu_seconds() - begin_; }
  double seconds() const { return spent_; }

 private:
  double begin_ = 0;
  double spent_ = 0;
};

void set_rates(benchmark::State& state, double per_iteration, const CpuClock& cpu) {
  state.counters["MAC/s"] = benchmark::Counter(per_iteration, benchmark::Counter::kIsIterationInvariantRate);
  if (cpu.seconds() > 0) {
    state.counters["MAC/cpu-s"] = per_iteration * static_cast<double>(state.iterations()) / cpu.seconds();
  }
}

// The yardstick is the vector instruction (vpdpbusd, or the AVX2
// sequence without it); the AMX tile product is measured beside it.
void BM_Int8Peak(benchmark::State& state) {
  const auto isa = static_cast<Isa>(state.range(0));
  if (isa == Isa::Portable || !isa_supported(isa)) {
    state.SkipWithError("this CPU cannot run the instruction");
    return;
  }
  const unsigned threads = std::max(1U, std::thread::hardware_concurrency());
  const std::uint64_t rounds = isa == Isa::Amx ? std::uint64_t{1} << 17 : std::uint64_t{1} << 20;
  std::uint64_t per_iteration = 0;
  CpuClock cpu;
  for (auto _ : state) {
    cpu.start();
    std::vector<std::uint64_t> done(threads);
    std::vector<std::thread> pool;
    for (unsigned t = 0; t < threads; ++t) pool.emplace_back([&, t] { done[t] = bench::int8_peak(isa, rounds); });
    for (auto& th : pool) th.join();
    per_iteration = 0;
    for (const std::uint64_t d : done) per_iteration += d;
    cpu.stop();
  }
  state.SetLabel(std::string(isa_name(isa)) + ", " + std::to_string(threads) + " threads");
  set_rates(state, static_cast<double>(per_iteration), cpu);
}

void BM_FusedCheckpointProduct(benchmark::State& state) {
  const Shape s = shape_of(state);
  const auto isa = static_cast<Isa>(state.range(4));
  if (!isa_supported(isa)) {
    state.SkipWithError("this CPU cannot run the kernel");
    return;
  }
  const auto a = random_bytes(static_cast<std::size_t>(s.m * s.k), 1, -127, 127);
  const auto bt = random_bytes(static_cast<std::size_t>(s.n * s.k), 2, -63, 63);
  // Packed once per job, outside the timed attempts.
  const PackedRhs packed =
      PackedRhs::pack({bt.data(), static_cast<std::uint64_t>(s.n), static_cast<std::uint64_t>(s.k)},
                      static_cast<std::uint64_t>(s.k), static_cast<std::uint64_t>(s.rank));
  const TileGrid grid{16, 16, static_cast<std::uint64_t>(s.n / 16), TileLayout::Contiguous};
  std::vector<std::uint32_t> fingerprints(static_cast<std::size_t>((s.m / 16) * (s.n / 16) * 16));
  CpuClock cpu;
  for (auto _ : state) {
    cpu.start();
    std::fill(fingerprints.begin(), fingerprints.end(), 0U);
    checkpoint_fingerprints({a.data(), static_cast<std::uint64_t>(s.m), static_cast<std::uint64_t>(s.k)}, packed,
                            grid, fingerprints.data(), isa);
    benchmark::DoNotOptimize(fingerprints.data());
    cpu.stop();
  }
  state.SetLabel(std::string(isa_name(isa)) + ", 16x16 tiles");
  set_rates(state, macs(s), cpu);
}

// Once per job: what a new job costs before its first attempt.
void BM_PackRhs(benchmark::State& state) {
  const Shape s = shape_of(state);
  const auto bt = random_bytes(static_cast<std::size_t>(s.n * s.k), 2, -63, 63);
  for (auto _ : state) {
    const PackedRhs packed =
        PackedRhs::pack({bt.data(), static_cast<std::uint64_t>(s.n), static_cast<std::uint64_t>(s.k)},
                        static_cast<std::uint64_t>(s.k), static_cast<std::uint64_t>(s.rank));
    benchmark::DoNotOptimize(packed.panel(0, 0, 0));
  }
  state.SetBytesProcessed(state.iterations() * s.n * s.k);
}

// What the cpu device's native entry point costs per attempt: the raw
// bt_noisy is handed over each time, its digest is checked and the packing
// from the first attempt is reused.
void BM_FusedCheckpointProductUnpacked(benchmark::State& state) {
  const Shape s = shape_of(state);
  const auto a = random_bytes(static_cast<std::size_t>(s.m * s.k), 1, -127, 127);
  const auto bt = random_bytes(static_cast<std::size_t>(s.n * s.k), 2, -63, 63);
  const TileGrid grid{16, 16, static_cast<std::uint64_t>(s.n / 16), TileLayout::Contiguous};
  std::vector<std::uint32_t> fingerprints(static_cast<std::size_t>((s.m / 16) * (s.n / 16) * 16));
  const auto m = static_cast<std::uint64_t>(s.m), n = static_cast<std::uint64_t>(s.n),
             k = static_cast<std::uint64_t>(s.k), rank = static_cast<std::uint64_t>(s.rank);
  checkpoint_fingerprints({a.data(), m, k}, {bt.data(), n, k}, k, rank, grid, fingerprints.data());  // the job's first attempt
  CpuClock cpu;
  for (auto _ : state) {
    cpu.start();
    std::fill(fingerprints.begin(), fingerprints.end(), 0U);
    checkpoint_fingerprints({a.data(), m, k}, {bt.data(), n, k}, k, rank, grid, fingerprints.data());
    benchmark::DoNotOptimize(fingerprints.data());
    cpu.stop();
  }
  state.SetLabel(std::string(isa_name(best_isa())) + ", 16x16 tiles, bt_noisy unpacked");
  set_rates(state, macs(s), cpu);
}

#if ZK_POW_BENCH_ONEDNN
void BM_OneDnnMatmulS8(benchmark::State& state) {
  const Shape s = shape_of(state);
  using tag = dnnl::memory::format_tag;
  using dt = dnnl::memory::data_type;
  dnnl::engine engine(dnnl::engine::kind::cpu, 0);
  dnnl::stream stream(engine);
  const auto a = random_bytes(static_cast<std::size_t>(s.m * s.k), 1, -127, 127);
  auto bt = random_bytes(static_cast<std::size_t>(s.n * s.k), 2, -63, 63);

  const dnnl::memory::desc a_md({s.m, s.k}, dt::s8, tag::ab);
  const dnnl::memory::desc b_user_md({s.k, s.n}, dt::s8, tag::ba);  // bt_noisy as stored: n x k row-major
  const dnnl::memory::desc b_any_md({s.k, s.n}, dt::s8, tag::any);
  const dnnl::memory::desc c_md({s.m, s.n}, dt::s32, tag::ab);
  const dnnl::matmul::primitive_desc pd(dnnl::matmul::desc(a_md, b_any_md, c_md), engine);

  dnnl::memory a_mem(a_md, engine, const_cast<std::int8_t*>(a.data()));
  dnnl::memory b_user(b_user_md, engine, bt.data());
  // Reordered once into oneDNN's preferred layout, as the fused product packs once per job.
  dnnl::memory b_mem(pd.weights_desc(), engine);
  dnnl::reorder(b_user, b_mem).execute(stream, b_user, b_mem);
  dnnl::memory c_mem(c_md, engine);
  const dnnl::matmul matmul(pd);
  stream.wait();
  CpuClock cpu;
  for (auto _ : state) {
    cpu.start();
    matmul.execute(stream, {{DNNL_ARG_SRC, a_mem}, {DNNL_ARG_WEIGHTS, b_mem}, {DNNL_ARG_DST, c_mem}});
    stream.wait();
    cpu.stop();
  }
  state.SetLabel(pd.impl_info_str());
  set_rates(state, macs(s), cpu);
}
#endif

// m, n, k, rank: the default miner shape with n cut to 8192, and a smaller one.
constexpr std::int64_t kLarge[] = {2560, 8192, 16384, 1024};
constexpr std::int64_t kSmall[] = {640, 2048, 4096, 1024};

void register_all() {
  // vpdpbusd, or the AVX2 sequence where it is missing; and AMX where present.
  const Isa vector_isa = isa_supported(Isa::Avx512Vnni) ? Isa::Avx512Vnni : Isa::Avx2;
  for (const Isa isa : {vector_isa, Isa::Amx}) {
    if (!isa_supported(isa)) continue;
    benchmark::RegisterBenchmark("BM_Int8Peak", BM_Int8Peak)
        ->Arg(static_cast<std::int64_t>(isa))
        ->UseRealTime()
        ->Unit(benchmark::kMillisecond);
  }
  for (const auto* s : {kSmall, kLarge}) {
    const bool large = s == kLarge;
#if ZK_POW_BENCH_ONEDNN
    auto* onednn = benchmark::RegisterBenchmark("BM_OneDnnMatmulS8", BM_OneDnnMatmulS8);
    onednn->Args({s[0], s[1], s[2], s[3]})->UseRealTime()->Unit(benchmark::kMillisecond);
    if (large) onednn->Iterations(2);
#endif
    benchmark::RegisterBenchmark("BM_PackRhs", BM_PackRhs)
        ->Args({s[0], s[1], s[2], s[3]})
        ->UseRealTime()
        ->Unit(benchmark::kMillisecond);
    for (const Isa isa : {Isa::Amx, Isa::Avx512Vnni, Isa::Avx2}) {
      if (large && isa == Isa::Avx2) continue;  // the slowest kernel only on the small shape
      auto* ours = benchmark::RegisterBenchmark("BM_FusedCheckpointProduct", BM_FusedCheckpointProduct);
      ours->Args({s[0], s[1], s[2], s[3], static_cast<std::int64_t>(isa)})->UseRealTime()->Unit(benchmark::kMillisecond);
      if (large) ours->Iterations(2);
    }
    auto* unpacked = benchmark::RegisterBenchmark("BM_FusedCheckpointProductUnpacked", BM_FusedCheckpointProductUnpacked);
    unpacked->Args({s[0], s[1], s[2], s[3]})->UseRealTime()->Unit(benchmark::kMillisecond);
    if (large) unpacked->Iterations(2);
  }
}

}  // namespace
}  // namespace zk_pow::cpu_product

int main(int argc, char** argv) {
  zk_pow::cpu_product::register_all();
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
