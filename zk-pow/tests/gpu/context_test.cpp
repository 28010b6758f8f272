// GpuMinerContext on the emulated device: tiling by compute capability, buffer
// sizes, shape errors that allocate nothing, clean-up on failure,
// and kernel loading.

#include <zk_pow/gpu/context.hpp>
#include <zk_pow/gpu/device/cpu_device.hpp>
#include <zk_pow/gpu/device/forwarding_device.hpp>
#include <zk_pow/gpu/embedded_ptx.hpp>
#include <zk_pow/gpu/kernel_names.hpp>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "scoped_env.hpp"

#include <algorithm>
#include <vector>

namespace zk_pow::gpu {
namespace {

using device::CpuDevice;
using device::MemoryEvent;
using zk_pow::gpu::testing::ScopedEnv;

// The six sizes in the order GpuMinerContext::create takes them.
struct Shape {
  std::uint64_t m, n, k, rank, h, w;
};

// Device ordinal 0 unless the test passes another.
quarn::Result<std::unique_ptr<GpuMinerContext>> create(const std::shared_ptr<CpuDevice>& device, Shape s,
                                                       std::uint64_t ordinal = 0) {
  return GpuMinerContext::create(device, ordinal, s.m, s.n, s.k, s.rank, s.h, s.w);
}

TEST(GpuMinerContext, TilingFollowsTheComputeCapability) {
  struct Case {
    std::optional<std::string> cc;
    Shape shape;
    std::uint64_t tiles_m, tiles_n;
    std::uint32_t hopper_2x64, cc_major, cc_minor;
  };
  // With 9.0 and 2x64 tiles the fragment tiling applies: 1000/16 = 62 whole slabs give 992 rows,
  // 496 tiles of 2; 1024/256 = 4 blocks give 16 tiles of 64. With 8.9 or no capability the plain
  // 1000/2 = 500 is used. The 16x16 and 64x128 shapes get hopper_2x64 = 0 even on 9.0.
  const Case cases[] = {
      // The fragment tiling counts per 16-row slab and 256-column block, rounded down.
      {"9.0", {1000, 1024, 256, 64, 2, 64}, 496, 16, 1, 9, 0},
      {"8.9", {1000, 1024, 256, 64, 2, 64}, 500, 16, 0, 8, 9},
      {std::nullopt, {1000, 1024, 256, 64, 2, 64}, 500, 16, 0, 0, 0},
      {"9.0", {96, 96, 256, 64, 16, 16}, 6, 6, 0, 9, 0},
      {"9.0", {256, 512, 256, 64, 64, 128}, 4, 4, 0, 9, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.cc.value_or("unset") + " h=" + std::to_string(c.shape.h));
    // The device is made inside this scope, so each case's CpuDevice sees that case's compute
    // capability.
    ScopedEnv cc("QUARN_CPU_CC", c.cc);
    auto device = std::make_shared<CpuDevice>();
    auto context = create(device, c.shape);
    ASSERT_TRUE(context.ok()) << context.error().joined();
    const GpuMinerContext& ctx = **context;
    EXPECT_EQ(ctx.tiles_m(), c.tiles_m);
    EXPECT_EQ(ctx.tiles_n(), c.tiles_n);
    EXPECT_EQ(ctx.tile_count(), c.tiles_m * c.tiles_n);
    EXPECT_EQ(ctx.hopper_2x64(), c.hopper_2x64);
    EXPECT_EQ(ctx.cc_major(), c.cc_major);
    EXPECT_EQ(ctx.cc_minor(), c.cc_minor);
    // k/rank, for example 256/64 = 4 checkpoints.
    EXPECT_EQ(ctx.checkpoint_count(), c.shape.k / c.shape.rank);
    // 16 entries per tile of the chosen tiling: 496 * 16 * 16 in the first case. tile_xor_acc
    // stays 500 * 16 there, since it ignores the fragment tiling.
    EXPECT_EQ(ctx.buffers().tile_fingerprints.len, 16 * c.tiles_m * c.tiles_n);
    // The generic XOR path's accumulator always counts m/h x n/w tiles.
    EXPECT_EQ(ctx.buffers().tile_xor_acc.len, (c.shape.m / c.shape.h) * (c.shape.n / c.shape.w));
  }
}

TEST(GpuMinerContext, NativePartialsGrowOnlyForExactlyOneOnHopper16x16) {
  struct Case {
    std::optional<std::string> partial16;
    std::string cc;
    Shape shape;
    std::uint64_t len;
  };
  // Only the exact string "1" with cc 9.0 and 16x16 tiles grows the buffer, to m * 32 * (n/16): 96
  // * 32 * 6 or 1024 * 32 * 16. A trailing space, "true", unset, cc 8.9 or 2x64 tiles leave a
  // single element.
  const Case cases[] = {
      {"1", "9.0", {96, 96, 256, 64, 16, 16}, 96 * 32 * 6},
      {"1", "9.0", {1024, 256, 256, 64, 16, 16}, 1024 * 32 * 16},
      {"1 ", "9.0", {96, 96, 256, 64, 16, 16}, 1},
      {"true", "9.0", {96, 96, 256, 64, 16, 16}, 1},
      {std::nullopt, "9.0", {96, 96, 256, 64, 16, 16}, 1},
      {"1", "8.9", {96, 96, 256, 64, 16, 16}, 1},
      {"1", "9.0", {1024, 1024, 256, 64, 2, 64}, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE("\"" + c.partial16.value_or("unset") + "\" cc " + c.cc);
    ScopedEnv partial("QUARN_NATIVE_PARTIAL16", c.partial16);
    ScopedEnv cc("QUARN_CPU_CC", c.cc);
    auto device = std::make_shared<CpuDevice>();
    auto context = create(device, c.shape);
    ASSERT_TRUE(context.ok()) << context.error().joined();
    EXPECT_EQ((*context)->buffers().native_partials.len, c.len);
    // Four bytes per element.
    EXPECT_EQ((*context)->buffers().native_partials.bytes(), 4 * c.len);
  }
}

// The 18 buffers with their sizes, zero-filled; dropping the context frees
// each of them, the last allocated first. The order of allocation is free.
TEST(GpuMinerContext, AllocatesEveryBufferZeroedAndFreesThemAll) {
  ScopedEnv cc("QUARN_CPU_CC", "8.6");
  auto device = std::make_shared<CpuDevice>();
  const Shape s{32, 64, 1040, 208, 16, 16};  // m*k = 33280: 33 chunks, the last partial
  auto context = create(device, s);
  ASSERT_TRUE(context.ok()) << context.error().joined();
  const GpuMinerContext& ctx = **context;
  const ContextBuffers& b = ctx.buffers();
  EXPECT_EQ(ctx.chunk_count(), 33u);

  // Bytes per buffer for m=32, n=64, k=1040: A and its noisy copy m*k, Bt n*k, c_acc 4*m*n, the
  // fingerprints 4*16 per tile of (32/16)*(64/16) = 8 tiles, one 4-byte partial because the shape
  // is not on Hopper, and 32 bytes per chunk in each chunk buffer.
  const std::vector<std::pair<device::DevicePtr, std::uint64_t>> expected = {
      {b.a_matrix.ptr, 32 * 1040},        {b.a_noisy.ptr, 32 * 1040},        {b.bt_noisy.ptr, 64 * 1040},
      {b.c_acc.ptr, 4 * 32 * 64},         {b.tile_fingerprints.ptr, 4 * 16 * 8}, {b.native_partials.ptr, 4},
      {b.tile_xor_acc.ptr, 4 * 8},        {b.a_root.ptr, 32},                {b.attempt_key.ptr, 32},
      {b.target_bound.ptr, 32},           {b.noise_pair_a.ptr, 2 * 1040},    {b.noise_pair_b.ptr, 2 * 1040},
      {b.hit_flag.ptr, 4},                {b.hit_record.ptr, 16},            {b.hit_rows.ptr, 16 * 1040},
      {b.tail_bytes.ptr, 32},             {b.chunk_cvs_ping.ptr, 33 * 32},   {b.chunk_cvs_pong.ptr, 33 * 32},
  };
  // Before reset the log holds only the 18 allocations.
  std::vector<MemoryEvent> log = device->memory_log();
  ASSERT_EQ(log.size(), expected.size());
  std::vector<MemoryEvent> allocated;
  for (const auto& [ptr, bytes] : expected) allocated.push_back({MemoryEvent::allocate, ptr, bytes});
  // Unordered, since the test fixes only what is allocated, not in what order.
  EXPECT_THAT(log, ::testing::UnorderedElementsAreArray(allocated));
  for (std::size_t i = 0; i < expected.size(); ++i) {
    // Pre-filled with 0xEE, so a copy that leaves the host buffer untouched cannot pass the zero
    // count.
    std::vector<std::uint8_t> contents(expected[i].second, 0xEE);
    ASSERT_TRUE(ctx.device().copy_to_host(contents.data(), expected[i].first, contents.size()).ok());
    EXPECT_EQ(std::count(contents.begin(), contents.end(), 0), static_cast<long>(contents.size())) << i;
  }

  // The host-side job state also starts empty: zero keys, zero counters, no cached zero tree.
  const HostJobState& job = ctx.job();
  EXPECT_EQ(job.job_key, Bytes32{});
  EXPECT_EQ(job.b_seed, Bytes32{});
  EXPECT_EQ(job.bound, Bytes32{});
  EXPECT_EQ(job.zeroed_a_key, Bytes32{});
  EXPECT_EQ(job.nbits, 0u);
  EXPECT_EQ(job.gemm_fallbacks, 0u);
  EXPECT_EQ(job.a_zeroed, 0);
  EXPECT_TRUE(job.zero_tree_cache.values.empty());

  // Dropping the context frees each buffer, appending one free event per allocation.
  context->reset();
  const std::vector<MemoryEvent> all = device->memory_log();
  ASSERT_EQ(all.size(), 2 * expected.size());
  for (std::size_t i = 0; i < expected.size(); ++i) {
    // Free i pairs with allocation 17 - i, matching both pointer and size, so the last allocated
    // is freed first.
    EXPECT_EQ(all[expected.size() + i],
              (MemoryEvent{MemoryEvent::free, log[expected.size() - 1 - i].ptr, log[expected.size() - 1 - i].bytes}));
  }
  EXPECT_EQ(device->live_allocations(), 0u);
}

TEST(GpuMinerContext, ChunkBuffersHoldOneValuePerStartedChunk) {
  auto device = std::make_shared<CpuDevice>();
  // m*k = 1025 is one whole 1024-byte chunk plus 1 byte; each started chunk gets 32 bytes, so 64
  // here.
  auto context = create(device, {1, 16, 1025, 25, 1, 16});  // m*k = 1025: two chunks
  ASSERT_TRUE(context.ok()) << context.error().joined();
  EXPECT_EQ((*context)->chunk_count(), 2u);
  EXPECT_EQ((*context)->buffers().chunk_cvs_ping.len, 64u);
  EXPECT_EQ((*context)->buffers().chunk_cvs_pong.len, 64u);
}

TEST(GpuMinerContext, ShapeErrorsAllocateNothing) {
  struct Case {
    std::optional<std::string> cc;
    Shape shape;
    std::string message;
  };
  // The checks run in a fixed order: divisibility of m, then n, then k, each reporting the
  // remainder against 0 (40 % 16 = 8, 1000 % 64 = 40). Then zero h, w or rank; then A and B must
  // each exceed 1024 bytes, so 4*256 = 1024 fails; m*n = 2^80 cannot fit 64 bits; on 9.0 with 2x64
  // tiles, m=8 gives no 16-row slab.
  const Case cases[] = {
      {std::nullopt, {40, 64, 256, 64, 16, 16}, "Condition failed: `m % h == 0` (8 vs 0)"},
      {std::nullopt, {48, 1000, 256, 64, 16, 16}, "Condition failed: `n % w == 0` (8 vs 0)"},
      {std::nullopt, {48, 64, 1000, 64, 16, 16}, "Condition failed: `k % rank == 0` (40 vs 0)"},
      {std::nullopt, {40, 1000, 1000, 64, 16, 16}, "Condition failed: `m % h == 0` (8 vs 0)"},  // m first
      {std::nullopt, {48, 64, 256, 64, 0, 16},
       "invalid shape: tile height, tile width and rank must be non-zero (h=0, w=16, rank=64)"},
      {std::nullopt, {48, 64, 256, 64, 16, 0},
       "invalid shape: tile height, tile width and rank must be non-zero (h=16, w=0, rank=64)"},
      {std::nullopt, {48, 64, 256, 0, 16, 16},
       "invalid shape: tile height, tile width and rank must be non-zero (h=16, w=16, rank=0)"},
      {std::nullopt, {4, 64, 256, 64, 2, 16},
       "shape too small: A (m*k = 1024) and B (n*k = 16384) must each span more than one 1024-byte chunk"},
      {std::nullopt, {64, 4, 256, 64, 16, 2},
       "shape too small: A (m*k = 16384) and B (n*k = 1024) must each span more than one 1024-byte chunk"},
      {std::nullopt, {0, 64, 256, 64, 16, 16},
       "shape too small: A (m*k = 0) and B (n*k = 16384) must each span more than one 1024-byte chunk"},
      {std::nullopt, {1ull << 40, 1ull << 40, 1ull << 20, 64, 16, 16},
       "shape too large: m=1099511627776, n=1099511627776, k=1048576 overflow the buffer sizes"},
      {"9.0", {8, 256, 256, 64, 2, 64},
       "shape has no whole tile: m=8, n=256 with 2x64 tiles (the 2x64 fragment tiling needs m >= 16, n >= 256)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    ScopedEnv cc("QUARN_CPU_CC", c.cc);
    auto device = std::make_shared<CpuDevice>();
    auto context = create(device, c.shape);
    ASSERT_FALSE(context.ok());
    EXPECT_EQ(context.error().message(), c.message);
    // Every rejection comes before the first allocation.
    EXPECT_TRUE(device->memory_log().empty());
  }
}

TEST(GpuMinerContext, AnOrdinalBeyondTheDevicesIsADriverError) {
  // Two emulated devices, so ordinals 0 and 1 exist and 2 is refused by the driver.
  ScopedEnv devices("QUARN_CPU_DEVICES", "2");
  auto device = std::make_shared<CpuDevice>();
  EXPECT_TRUE(create(device, {32, 64, 256, 64, 16, 16}, 1).ok());
  auto context = create(device, {32, 64, 256, 64, 16, 16}, 2);
  ASSERT_FALSE(context.ok());
  EXPECT_EQ(context.error().message(), "CUDA_ERROR_INVALID_DEVICE");
  // The context from ordinal 1 was a temporary, freed at the end of its statement, so nothing is
  // left live.
  EXPECT_EQ(device->live_allocations(), 0u);
}

// A device whose free memory looked sufficient but that runs out part way
// (another process took memory meanwhile): what was allocated is freed, the
// last first, and the driver error is returned.
class OverstatedMemory final : public device::ForwardingDevice {
 public:
  using ForwardingDevice::ForwardingDevice;
  // A full terabyte free and total, so the memory figure never stops create early and the failure
  // comes from the CpuDevice limit while allocating.
  quarn::Result<device::MemoryInfo> memory_info(unsigned) override {
    return device::MemoryInfo{std::size_t{1} << 40, std::size_t{1} << 40};
  }
};

TEST(GpuMinerContext, AFailedAllocationFreesWhatWasAllocated) {
  auto cpu = std::make_shared<CpuDevice>();
  auto device = std::make_shared<OverstatedMemory>(cpu);
  const Shape s{32, 64, 256, 64, 16, 16};
  // One byte below the total of A, its noisy copy, Bt and c_acc: 16384 + 16384 + 8192 - 1 = 40959.
  cpu->set_memory_limit(32 * 256 * 2 + 64 * 256 + 4 * 32 * 64 - 1);  // less than the buffers need
  auto context = GpuMinerContext::create(device, 0, s.m, s.n, s.k, s.rank, s.h, s.w);
  ASSERT_FALSE(context.ok());
  EXPECT_EQ(context.error().message(), "CUDA_ERROR_OUT_OF_MEMORY");
  std::vector<MemoryEvent> log = cpu->memory_log();
  ASSERT_GE(log.size(), 2u);
  ASSERT_EQ(log.size() % 2, 0u);
  // The log is the successful allocations followed by their frees; log[i] is freed by log[size - 1
  // - i], the last made first.
  const std::size_t made = log.size() / 2;
  for (std::size_t i = 0; i < made; ++i) {
    EXPECT_EQ(log[i].kind, MemoryEvent::allocate);
    EXPECT_EQ(log[log.size() - 1 - i], (MemoryEvent{MemoryEvent::free, log[i].ptr, log[i].bytes}));
  }
  EXPECT_EQ(cpu->live_allocations(), 0u);
}

TEST(GpuMinerContext, TailSlotsLieWhollyInsideA) {
  auto device = std::make_shared<CpuDevice>();
  // Accepted lengths give floor(1040 / tail_len) slots: 16 gives 65, 32 gives 32 (1024 of the 1040
  // bytes), 1 gives 1040; 24, 0 and 64 are refused with one message.
  auto context = create(device, {1, 16, 1040, 16, 1, 16});  // m*k = 1040: 65 slots of 16 (not 2 * 64)
  ASSERT_TRUE(context.ok()) << context.error().joined();
  struct Case {
    std::uint64_t tail_len;
    std::optional<std::uint64_t> slots;
    std::string error;
  };
  for (const Case& c : {Case{16, 65, ""}, Case{32, 32, ""}, Case{1, 1040, ""}, Case{24, std::nullopt, "invalid tail_len"},
                        Case{0, std::nullopt, "invalid tail_len"}, Case{64, std::nullopt, "invalid tail_len"}}) {
    auto slots = (*context)->tail_slot_count(c.tail_len);
    if (c.slots) {
      ASSERT_TRUE(slots.ok()) << c.tail_len;
      EXPECT_EQ(*slots, *c.slots);
    } else {
      ASSERT_FALSE(slots.ok()) << c.tail_len;
      EXPECT_EQ(slots.error().message(), c.error);
    }
  }
}

TEST(InitGpu, LoadsTheModuleAndResolvesItsKernels) {
  auto device = std::make_shared<CpuDevice>();
  auto context = create(device, {32, 64, 256, 64, 16, 16});
  ASSERT_TRUE(context.ok());
  // init_gpu loads module "all"; its kernels can then be looked up by module and name.
  ASSERT_TRUE(init_gpu(**context).ok());
  EXPECT_TRUE((*context)->device().function("all", "reset_buffers_kernel").ok());
  // A failed lookup names the module and kernel as "get_func module::name".
  EXPECT_EQ((*context)->device().function("all", "no_such_kernel").error().message(), "get_func all::no_such_kernel");
}

TEST(InitGpu, AModuleThatCannotLoadIsReportedWithTheDriverError) {
  auto device = std::make_shared<CpuDevice>();
  // Creation still succeeds without the module, since it is first needed by init_gpu, whose error
  // names the embedded PTX file.
  device->unregister_module("all");
  auto context = create(device, {32, 64, 256, 64, 16, 16});
  ASSERT_TRUE(context.ok());
  auto loaded = init_gpu(**context);
  ASSERT_FALSE(loaded.ok());
  EXPECT_EQ(loaded.error().message(), "load embedded all_kernels.ptx: CUDA_ERROR_INVALID_IMAGE");
}

// The host module lacking a kernel that the PTX module defines: the lookup
// fails with the kernel's name, as a GPU module without it would.
TEST(InitGpu, AMissingKernelIsNamed) {
  std::vector<device::HostKernel> kernels;
  // Every PTX entry except zero_i8_kernel is registered as a host kernel that does nothing and
  // succeeds.
  for (const std::string& name : ptx_entry_names(embedded_all_kernels_ptx())) {
    if (name == "zero_i8_kernel") continue;
    kernels.push_back({name, [](device::Dim3, device::Dim3, std::size_t, void**) { return quarn::Result<void>(); }});
  }
  auto device = std::make_shared<CpuDevice>();
  device->register_module("all", std::move(kernels));
  auto context = create(device, {32, 64, 256, 64, 16, 16});
  ASSERT_TRUE(context.ok());
  auto loaded = init_gpu(**context);
  ASSERT_FALSE(loaded.ok());
  EXPECT_EQ(loaded.error().message(), "get_func all::zero_i8_kernel");
}

}  // namespace
}  // namespace zk_pow::gpu
