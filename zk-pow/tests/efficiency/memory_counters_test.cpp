// The emulated device's memory counters: the bank and sector model on probe
// kernels with known answers, the grouping of lanes' operations into warp
// requests, and the figures that the warp-MMA K-checkpoint kernels must keep
// (conflict-free ldmatrix and cp.async writes, whole-sector cp.async reads).

#include "kernel_runs.hpp"

#include <quarn_cuda/platform.cuh>
#include <quarn_cuda/mem_access.cuh>

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <functional>
#include <ostream>
#include <string>

namespace zk_pow::efficiency {
namespace {

namespace counters = quarn_cuda::emu::counters;
using counters::Op;
using counters::Space;

// One warp-wide block runs `body` with the counters on; the figures of that launch.
counters::KernelStats count_warp(const std::function<void()>& body, unsigned threads = 32) {
  const KernelRun run = counted("probe", 0, [&] {
    return static_cast<bool>(quarn_cuda::emu::run_grid("probe", dim3(1), dim3(threads), 0, body));
  });
  return run.stats;
}

alignas(256) std::uint8_t g_global[1 << 16];

struct SharedCase {
  const char* what;
  unsigned bytes;   // per lane: 4, 8 or 16
  unsigned stride;  // bytes between lanes' addresses
  std::uint64_t wavefronts;
  std::uint64_t ideal;
};
void PrintTo(const SharedCase& c, std::ostream* os) { *os << c.what; }

class SharedModel : public testing::TestWithParam<SharedCase> {};

TEST_P(SharedModel, CountsWavefrontsPerRequest) {
  const SharedCase c = GetParam();
  const auto stats = count_warp([&] {
    alignas(128) static thread_local std::uint8_t shared[32 * 512];
    std::uint8_t* p = shared + threadIdx.x * c.stride;
    if (c.bytes == 4) quarn_cuda::st_shared(reinterpret_cast<std::uint32_t*>(p), 1u);
    if (c.bytes == 8) quarn_cuda::st_shared(reinterpret_cast<uint2*>(p), make_uint2(1, 2));
    if (c.bytes == 16) quarn_cuda::st_shared(reinterpret_cast<uint4*>(p), make_uint4(1, 2, 3, 4));
  });
  const auto& s = stats.at(Op::store, Space::shared);
  EXPECT_EQ(s.requests, 1u);
  EXPECT_EQ(s.partial, 0u);
  EXPECT_EQ(s.wavefronts, c.wavefronts);
  EXPECT_EQ(s.ideal_wavefronts, c.ideal);
  EXPECT_EQ(s.histogram[c.wavefronts], 1u);
}

INSTANTIATE_TEST_SUITE_P(
    Banks, SharedModel,
    testing::Values(SharedCase{"words in a row", 4, 4, 1, 1}, SharedCase{"one word for all (broadcast)", 4, 0, 1, 1},
                    SharedCase{"every other word: 2-way", 4, 8, 2, 1}, SharedCase{"stride 128: 32-way", 4, 128, 32, 1},
                    SharedCase{"stride 132: conflict-free", 4, 132, 1, 1},
                    SharedCase{"8 bytes in a row: two half-warps", 8, 8, 2, 2},
                    SharedCase{"16 bytes in a row: four quarter-warps", 16, 16, 4, 4},
                    SharedCase{"16 bytes, stride 64: 4-way in each quarter", 16, 64, 16, 4}),
    [](const auto& info) { return "Case" + std::to_string(info.index); });

struct GlobalCase {
  const char* what;
  unsigned offset;  // of lane 0 from a 256-byte boundary
  unsigned stride;
  unsigned bytes;
  std::uint64_t sectors;
  std::uint64_t min_sectors;
  std::uint64_t lines;
};
void PrintTo(const GlobalCase& c, std::ostream* os) { *os << c.what; }

class GlobalModel : public testing::TestWithParam<GlobalCase> {};

TEST_P(GlobalModel, CountsSectorsAndLines) {
  const GlobalCase c = GetParam();
  const auto stats = count_warp([&] {
    const std::uint8_t* p = g_global + c.offset + threadIdx.x * c.stride;
    if (c.bytes == 4) (void)quarn_cuda::ld_global(reinterpret_cast<const std::uint32_t*>(p));
    if (c.bytes == 16) (void)quarn_cuda::ld_global(reinterpret_cast<const uint4*>(p));
  });
  const auto& s = stats.at(Op::load, Space::global);
  EXPECT_EQ(s.requests, 1u);
  EXPECT_EQ(s.sectors, c.sectors);
  EXPECT_EQ(s.min_sectors, c.min_sectors);
  EXPECT_EQ(s.lines, c.lines);
}

INSTANTIATE_TEST_SUITE_P(Sectors, GlobalModel,
                         testing::Values(GlobalCase{"aligned words", 0, 4, 4, 4, 4, 1},
                                         GlobalCase{"words off by 16 bytes", 16, 4, 4, 5, 4, 2},
                                         GlobalCase{"one word per sector", 0, 32, 4, 32, 4, 8},
                                         GlobalCase{"aligned 16-byte vectors", 0, 16, 16, 16, 16, 4},
                                         GlobalCase{"the same word in every lane", 0, 0, 4, 1, 1, 1}),
                         [](const auto& info) { return "Case" + std::to_string(info.index); });

// The n-th operation of each lane between two synchronisation points is one
// request; a lane that skips its last operation is left out of that request.
TEST(Requests, FollowTheLanesOrderBetweenSynchronisationPoints) {
  const auto stats = count_warp([] {
    const auto* words = reinterpret_cast<const std::uint32_t*>(g_global);
    (void)quarn_cuda::ld_global(words + threadIdx.x);        // request 1
    (void)quarn_cuda::ld_global(words + 32 + threadIdx.x);   // request 2
    __syncwarp();
    (void)quarn_cuda::ld_global(words + 64 + threadIdx.x);   // request 3
    if (threadIdx.x % 2 == 0) (void)quarn_cuda::ld_global(words + 128 + 32 * threadIdx.x);  // request 4, 16 lanes
    __syncthreads();
    (void)quarn_cuda::ld_global(words + 2048 + threadIdx.x);  // request 5
  }, 64);
  const auto& s = stats.at(Op::load, Space::global);
  EXPECT_EQ(s.requests, 10u);  // two warps
  EXPECT_EQ(s.partial, 2u);
  EXPECT_EQ(s.lane_ops, 2u * (4 * 32 + 16));
  EXPECT_EQ(s.sectors, 2u * (4 * 4 + 16));
  EXPECT_EQ(s.min_sectors, 2u * (4 * 4 + 2));
}

TEST(Requests, AreNotCountedWhenTheCountersAreOff) {
  if (std::getenv("QUARN_EMU_MEMORY_COUNTERS") != nullptr) GTEST_SKIP() << "the environment turns them on";
  counters::reset();
  counters::set_enabled(false);
  ASSERT_TRUE(quarn_cuda::emu::run_grid("probe", dim3(2), dim3(64), 0, [] {
    (void)quarn_cuda::ld_global(reinterpret_cast<const std::uint32_t*>(g_global) + threadIdx.x);
  }));
  EXPECT_TRUE(counters::snapshot().empty());
}

// ldmatrix reads eight 16-byte rows per phase: rows 128 bytes apart all sit
// in the same four banks.
TEST(Requests, MeasureLdmatrixPerEightAddressPhase) {
  for (const unsigned pitch : {16u, 128u}) {
    const auto stats = count_warp([pitch] {
      alignas(128) static thread_local std::uint8_t shared[32 * 128];
      std::uint32_t regs[4];
      quarn_cuda::emu::ldmatrix(regs, shared + pitch * threadIdx.x, 4, false);
    });
    const auto& s = stats.at(Op::ldmatrix, Space::shared);
    EXPECT_EQ(s.requests, 1u);
    EXPECT_EQ(s.ideal_wavefronts, 4u);
    EXPECT_EQ(s.wavefronts, pitch == 16 ? 4u : 32u) << "pitch " << pitch;
  }
}

// A wmma fragment is shared memory when it lies in the block's thread-local
// storage, global memory otherwise; 16 rows of 16 bytes are 256 contiguous bytes.
TEST(Requests, PlaceWmmaFragmentsInTheirAddressSpace) {
  using Fragment = nvcuda::wmma::fragment<nvcuda::wmma::matrix_a, 16, 16, 16, signed char, nvcuda::wmma::row_major>;
  const auto stats = count_warp([] {
    alignas(256) static thread_local signed char shared[256];
    Fragment f;
    nvcuda::wmma::load_matrix_sync(f, shared, 16);
    nvcuda::wmma::load_matrix_sync(f, reinterpret_cast<const signed char*>(g_global), 16);
  });
  const auto& sh = stats.at(Op::wmma_load, Space::shared);
  EXPECT_EQ(sh.requests, 1u);
  EXPECT_EQ(sh.wavefronts, 2u);
  EXPECT_EQ(sh.ideal_wavefronts, 2u);
  const auto& gl = stats.at(Op::wmma_load, Space::global);
  EXPECT_EQ(gl.requests, 1u);
  EXPECT_EQ(gl.sectors, 8u);
  EXPECT_EQ(gl.min_sectors, 8u);
}

// The warp-MMA K-checkpoint kernels: per block and K step each warp makes 16
// ldmatrix.x4 and 6 cp.async copies; every one must be served without a bank
// conflict, and every global read must use whole sectors.
class WarpMmaFigures : public testing::TestWithParam<WarpMma> {};

TEST_P(WarpMmaFigures, AreConflictFreeAndReadWholeSectors) {
  const ProductShape s{512, 256, 1024, 256, 64, 64};
  const KernelRun run = run_warp_mma(GetParam(), s);
  const std::uint64_t block_steps = (s.m / 256) * (s.n / 128) * (s.k / 64);

  const auto& ld = run.stats.at(Op::ldmatrix, Space::shared);
  EXPECT_EQ(ld.requests, block_steps * 8 * 16);
  EXPECT_EQ(ld.wavefronts, 4 * ld.requests) << "ldmatrix.x4: one wavefront per 8-address phase";
  EXPECT_EQ(ld.ideal_wavefronts, 4 * ld.requests);

  const auto& cs = run.stats.at(Op::cp_async, Space::shared);
  EXPECT_EQ(cs.requests, block_steps * 8 * 6);
  EXPECT_EQ(cs.partial, 0u);
  EXPECT_EQ(cs.wavefronts, 4 * cs.requests) << "cp.async writes: one wavefront per quarter-warp";

  const auto& cg = run.stats.at(Op::cp_async, Space::global);
  EXPECT_EQ(cg.requests, cs.requests);
  EXPECT_EQ(cg.sectors, cg.min_sectors) << "cp.async reads: whole sectors";
  EXPECT_EQ(cg.sectors, 16 * cg.requests);
  // Each operand byte is read once per block that needs it.
  EXPECT_EQ(cg.bytes, std::uint64_t{s.m} * s.k * (s.n / 128) + std::uint64_t{s.n} * s.k * (s.m / 256));
}

INSTANTIATE_TEST_SUITE_P(Variants, WarpMmaFigures, testing::Values(WarpMma::ampere, WarpMma::ada_v2, WarpMma::hopper),
                         [](const auto& info) { return std::string(name_of(info.param)); });

}  // namespace
}  // namespace zk_pow::efficiency
