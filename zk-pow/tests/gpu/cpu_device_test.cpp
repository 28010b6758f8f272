// The emulated device through the device interface: memory, copies, module
// lookup, launches of the module's own kernels, the runtime side and the
// environment it answers from.

#include <zk_pow/gpu/device/cpu_device.hpp>
#include <zk_pow/gpu/device/native_entry_points.hpp>
#include <zk_pow/gpu/device_handle.hpp>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "scoped_env.hpp"

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

namespace zk_pow::gpu::device {
namespace {

using ::testing::HasSubstr;
using zk_pow::gpu::testing::ScopedEnv;

TEST(CpuDevice, AllocationsArriveZeroedAndCopiesRoundTrip) {
  CpuDevice device;
  // A 300000-byte stream-ordered allocation with a null stream; the size is large enough that
  // zeroing must cover far more than one small block.
  auto ptr = device.allocate_zeroed(300000, Allocation::stream_ordered, nullptr);
  ASSERT_TRUE(ptr.ok());
  // Pre-filled with 0xFF so that any byte the copy leaves unwritten, or the device fails to zero,
  // shows up as a mismatch.
  std::vector<std::uint8_t> out(300000, 0xFF);
  ASSERT_TRUE(device.copy_to_host(out.data(), *ptr, out.size()).ok());
  EXPECT_EQ(out, std::vector<std::uint8_t>(300000, 0));

  std::vector<std::uint8_t> in = {1, 2, 3, 4, 5};
  // Copies may start at an interior address: base + 1000 lies inside the 300000-byte allocation,
  // and the same offset reads the five bytes back.
  ASSERT_TRUE(device.copy_to_device(*ptr + 1000, in.data(), in.size()).ok());
  std::vector<std::uint8_t> back(5);
  ASSERT_TRUE(device.copy_to_host(back.data(), *ptr + 1000, back.size()).ok());
  EXPECT_EQ(back, in);

  // Only the one allocation is live, and live_bytes counts its requested size of 300000.
  EXPECT_EQ(device.live_allocations(), 1u);
  EXPECT_EQ(device.live_bytes(), 300000u);
  // Freed with the same allocation kind and null stream it was made with; afterwards nothing is
  // live.
  ASSERT_TRUE(device.free(*ptr, Allocation::stream_ordered, nullptr).ok());
  EXPECT_EQ(device.live_allocations(), 0u);
}

TEST(CpuDevice, MemoryFaultsAreDriverErrors) {
  CpuDevice device;
  auto ptr = device.allocate_zeroed(64, Allocation::plain, nullptr);
  ASSERT_TRUE(ptr.ok());
  std::uint8_t bytes[65] = {};
  // 65 bytes into a 64-byte allocation runs one byte past its end, so the whole copy is refused
  // with the driver's error name.
  EXPECT_EQ(device.copy_to_device(*ptr, bytes, 65).error().message(), "CUDA_ERROR_INVALID_VALUE");
  // Offset 64 is the first byte past a 64-byte allocation, so even a one-byte read starting there
  // is out of range.
  EXPECT_EQ(device.copy_to_host(bytes, *ptr + 64, 1).error().message(), "CUDA_ERROR_INVALID_VALUE");
  // Only the base address returned by allocate_zeroed can be freed; base + 8 is rejected.
  EXPECT_EQ(device.free(*ptr + 8, Allocation::plain, nullptr).error().message(), "CUDA_ERROR_INVALID_VALUE");
  // A zero-byte request is an invalid value, not an empty allocation.
  EXPECT_EQ(device.allocate_zeroed(0, Allocation::plain, nullptr).error().message(), "CUDA_ERROR_INVALID_VALUE");

  // The limit counts the 64 bytes still held from above: 64 + 37 = 101 exceeds 100, while 64 + 36
  // = 100 fits exactly.
  device.set_memory_limit(100);
  EXPECT_EQ(device.allocate_zeroed(37, Allocation::plain, nullptr).error().message(), "CUDA_ERROR_OUT_OF_MEMORY");
  EXPECT_TRUE(device.allocate_zeroed(36, Allocation::plain, nullptr).ok());
}

TEST(CpuDevice, DeviceCountComesFromTheEnvironment) {
  struct Case {
    std::optional<std::string> value;
    std::optional<unsigned> count;  // nothing: an error
  };
  // Unset means one device and "0" is a valid count; a word, a negative number and a trailing
  // space ("2 ") are all errors.
  for (const Case& c : {Case{std::nullopt, 1u}, Case{"3", 3u}, Case{"0", 0u}, Case{"two", std::nullopt},
                        Case{"-1", std::nullopt}, Case{"2 ", std::nullopt}}) {
    // The variable is set, or unset for nullopt, only for this iteration, and the device is built
    // after it is in place.
    ScopedEnv env("QUARN_CPU_DEVICES", c.value);
    CpuDevice device;
    auto count = device.device_count();
    SCOPED_TRACE(c.value.value_or("(unset)"));
    if (c.count) {
      ASSERT_TRUE(count.ok());
      EXPECT_EQ(*count, *c.count);
    } else {
      ASSERT_FALSE(count.ok());
      // Parse errors must name the variable so a user can tell which setting is wrong.
      EXPECT_THAT(count.error().message(), HasSubstr("QUARN_CPU_DEVICES"));
    }
  }
}

TEST(CpuDevice, OpeningAnOrdinalBeyondTheCountFails) {
  ScopedEnv env("QUARN_CPU_DEVICES", "2");
  CpuDevice device;
  // With two devices ordinals 0 and 1 open; 2 is one past the last.
  EXPECT_TRUE(device.open_primary_context(1).ok());
  EXPECT_EQ(device.open_primary_context(2).error().message(), "CUDA_ERROR_INVALID_DEVICE");
}

TEST(CpuDevice, ComputeCapabilityComesFromTheEnvironment) {
  struct Case {
    std::optional<std::string> value;
    bool ok;
    int major, minor;
  };
  // Only "major.minor" with two integers parses; unlike the device count there is no default, so
  // unset, "9", "9.x" and "" all fail.
  for (const Case& c : {Case{"9.0", true, 9, 0}, Case{"8.9", true, 8, 9}, Case{"10.0", true, 10, 0},
                        Case{std::nullopt, false, 0, 0}, Case{"9", false, 0, 0}, Case{"9.x", false, 0, 0},
                        Case{"", false, 0, 0}}) {
    ScopedEnv env("QUARN_CPU_CC", c.value);
    SCOPED_TRACE(c.value.value_or("(unset)"));
    CpuDevice device;
    // Sentinel values show whether a failing call wrote its outputs.
    int major = -7;
    int minor = -7;
    EXPECT_EQ(device.compute_capability(0, &major, &minor), c.ok);
    EXPECT_EQ(major, c.ok ? c.major : -7);  // untouched on failure
    EXPECT_EQ(minor, c.ok ? c.minor : -7);
    int attribute = -7;
    // device_attribute returns 0 on success, so the capability attribute succeeds or fails
    // together with compute_capability.
    EXPECT_EQ(device.device_attribute(&attribute, DeviceAttribute::compute_capability_major, 0) == 0, c.ok);
  }
  ScopedEnv env("QUARN_CPU_CC", "9.0");
  CpuDevice device;
  // Null output pointers are accepted and the call still reports whether the device has a
  // capability.
  EXPECT_TRUE(device.compute_capability(0, nullptr, nullptr));
  // QUARN_CPU_DEVICES is unset here, so only ordinal 0 exists.
  EXPECT_FALSE(device.compute_capability(1, nullptr, nullptr));  // one device by default
}

TEST(CpuDevice, ModuleLookupFailsLikeTheDriver) {
  CpuDevice device;
  // "all" is the module the device knows by default; the image text is not needed to load it.
  auto all = device.load_module("all", "");
  ASSERT_TRUE(all.ok());
  EXPECT_TRUE(device.get_function(*all, "zero_i8_kernel").ok());
  EXPECT_EQ(device.get_function(*all, "no_such_kernel").error().message(), "CUDA_ERROR_NOT_FOUND");
  device.unload_module(*all);
  // A name with no registered module fails as an invalid image.
  EXPECT_EQ(device.load_module("other", "").error().message(), "CUDA_ERROR_INVALID_IMAGE");
}

// Launches the skeleton module's zero_i8_kernel through an opened device:
// exactly the first `count` bytes are cleared, whatever the grid.
TEST(CpuDevice, LaunchRunsAModuleKernelToCompletion) {
  // DeviceHandle::open takes the device as a shared_ptr, so it is made that way rather than on the
  // stack.
  auto device = std::make_shared<CpuDevice>();
  auto handle = DeviceHandle::open(device, 0);
  ASSERT_TRUE(handle.ok());
  DeviceHandle& gpu = **handle;
  // Launches name their module and kernel, so the module must be loaded through the handle first.
  ASSERT_TRUE(gpu.load_module("all", "").ok());

  constexpr std::size_t kBytes = 5000;
  auto buffer = gpu.allocate_zeroed(kBytes);
  ASSERT_TRUE(buffer.ok());
  // With 256-thread blocks these grids give 256, 768 and 16384 threads; the first two are fewer
  // than 4097 bytes and the last exceeds 5000, so the result must not depend on the thread count.
  for (Dim3 grid : {Dim3{1}, Dim3{3}, Dim3{64}}) {
    // Refilled on each pass so bytes cleared by an earlier grid cannot hide a miss.
    std::vector<std::uint8_t> filled(kBytes, 0x5A);
    ASSERT_TRUE(gpu.copy_to_device(*buffer, filled.data(), kBytes).ok());
    device::DevicePtr ptr = *buffer;
    // 4097 = 16 × 256 + 1, so the byte count is not a whole number of blocks.
    std::uint32_t count = 4097;
    // The kernel's argument pack: an array of pointers to each argument value, the buffer first
    // and the count second.
    void* args[] = {&ptr, &count};
    ASSERT_TRUE(gpu.launch("all", "zero_i8_kernel", grid, Dim3{256}, 0, args).ok());
    std::vector<std::uint8_t> out(kBytes);
    ASSERT_TRUE(gpu.copy_to_host(out.data(), *buffer, kBytes).ok());
    EXPECT_EQ(std::count(out.begin(), out.begin() + count, 0), count) << grid.x;
    EXPECT_EQ(std::count(out.begin() + count, out.end(), 0x5A), kBytes - count) << grid.x;
  }
  // A zero-sized grid is refused before the argument pointers are read, which is why nullptr args
  // are acceptable here.
  EXPECT_EQ(gpu.launch("all", "zero_i8_kernel", Dim3{0}, Dim3{256}, 0, nullptr).error().message(),
            "CUDA_ERROR_INVALID_VALUE");
  auto missing = gpu.launch("all", "jackpot_missing_kernel", Dim3{1}, Dim3{1}, 0, nullptr);
  // The top of the error chain names the module and kernel looked up; the driver's own error name
  // is the next link.
  EXPECT_EQ(missing.error().message(), "get_func all::jackpot_missing_kernel");
  EXPECT_EQ(missing.error().chain().at(1), "CUDA_ERROR_NOT_FOUND");
}

TEST(CpuDevice, AFailingKernelIsALaunchFailureWithItsReason) {
  CpuDevice device;
  // register_module adds a named module of host kernels; this one fails on every launch with its
  // own message.
  device.register_module("faulty", {HostKernel{"broken_kernel", [](Dim3, Dim3, std::size_t, void**) {
                                                 return quarn::Result<void>(quarn::Error("broken_kernel: deadlock"));
                                               }}});
  auto module = device.load_module("faulty", "");
  ASSERT_TRUE(module.ok());
  auto function = device.get_function(*module, "broken_kernel");
  ASSERT_TRUE(function.ok());
  auto launched = device.launch(*function, Dim3{1}, Dim3{32}, 0, nullptr, nullptr);
  ASSERT_FALSE(launched.ok());
  // The kernel's reason is kept as the second link under the driver-style launch failure.
  EXPECT_EQ(launched.error().message(), "CUDA_ERROR_LAUNCH_FAILED");
  EXPECT_EQ(launched.error().chain().at(1), "broken_kernel: deadlock");
  device.unload_module(*module);
}

// The runtime side as the native back-ends use it: the shared-memory limit is
// raised per kernel, cluster launches need whole clusters, and the last error
// is reported once.
TEST(CpuDevice, RuntimeLaunchesHonourKernelLimits) {
  CpuDevice device;
  std::size_t seen_shared = 0;
  // Captures by reference to record the dynamic shared-memory size each launch passes to the
  // kernel.
  HostKernel kernel{"probe_kernel", [&](Dim3, Dim3, std::size_t shared, void**) {
                      seen_shared = shared;
                      return quarn::Result<void>();
                    }};
  RuntimeKernel k = &kernel;
  // 73728 bytes (72 × 1024) of dynamic shared memory is refused until the kernel's limit is raised
  // below.
  EXPECT_EQ(device.launch_kernel(k, Dim3{2}, Dim3{128}, 73728, nullptr, nullptr), runtime_status::invalid_value);
  EXPECT_EQ(device.last_runtime_error(), runtime_status::invalid_value);
  // Reading the last error clears it, so a second read reports success.
  EXPECT_EQ(device.last_runtime_error(), runtime_status::success);

  EXPECT_EQ(device.set_function_attribute(k, FunctionAttribute::max_dynamic_shared_memory, 73728), 0);
  EXPECT_EQ(device.launch_kernel(k, Dim3{2}, Dim3{128}, 73728, nullptr, nullptr), runtime_status::success);
  EXPECT_EQ(seen_shared, 73728u);

  // A 4×4 grid divides into 2×2 clusters; in a 3×4 grid, x = 3 is not a multiple of 2, so that
  // launch fails.
  EXPECT_EQ(device.launch_kernel_with_cluster(k, Dim3{4, 4}, Dim3{384}, 0, nullptr, Dim3{2, 2, 1}, nullptr), 0);
  EXPECT_NE(device.launch_kernel_with_cluster(k, Dim3{3, 4}, Dim3{384}, 0, nullptr, Dim3{2, 2, 1}, nullptr), 0);
  // The failure leaves its code as the last runtime error, whose text is read here.
  EXPECT_EQ(device.runtime_error_string(device.last_runtime_error()), "invalid cluster size");

  int blocks = 0;
  // The occupancy query for 384-thread blocks with 148480 bytes of dynamic shared memory must
  // report at least one resident block.
  EXPECT_EQ(device.max_active_blocks_per_multiprocessor(&blocks, k, 384, 148480), 0);
  EXPECT_GE(blocks, 1);
  int sms = 0;
  EXPECT_EQ(device.device_attribute(&sms, DeviceAttribute::multiprocessor_count, 0), 0);
  EXPECT_GE(sms, 1);
}

// The native entries are reached through the device; a refusal prints one
// line naming the entry point and returns false, before touching memory.
TEST(CpuDevice, NativeEntryPointsReportRefusalsByName) {
  CpuDevice device;
  // natives() returns a reference to the entry-point table the device exposes.
  const NativeEntryPoints& natives = device.natives();
  ::testing::internal::CaptureStderr();
  // The hopper variant has no 16x16 tile.
  EXPECT_FALSE(natives.cutlass_gemm_int8_kcheckpoint_hopper(nullptr, nullptr, nullptr, 256, 128, 64, 0, 64, 64, 8, 16,
                                                            16, nullptr));
  // Exactly one newline means the refusal was a single line.
  std::string printed = ::testing::internal::GetCapturedStderr();
  EXPECT_THAT(printed, ::testing::StartsWith("cutlass_gemm_int8_kcheckpoint_hopper: "));
  EXPECT_EQ(std::count(printed.begin(), printed.end(), '\n'), 1) << printed;
}

}  // namespace
}  // namespace zk_pow::gpu::device
