// Start-up against the driver: its version, each GPU's compute capability
// (read once, then carried into the context), free memory before allocating,
// and the JIT compiler's log when the module does not load. The cuda device
// runs over a stand-in driver library that answers from the environment.

#include <zk_pow/gpu/context.hpp>
#include <zk_pow/gpu/device/cpu_device.hpp>
#include <zk_pow/gpu/device/cuda_device.hpp>
#include <zk_pow/gpu/device/forwarding_device.hpp>
#include <zk_pow/gpu/startup_checks.hpp>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "scoped_env.hpp"

#include <map>

namespace zk_pow::gpu {
namespace {

using device::ComputeCapability;
using zk_pow::gpu::testing::ScopedEnv;

// The cuda device is loaded over the driver library at ZK_POW_FAKE_DRIVER. Each test steers that
// library's answers through FAKE_CUDA_* variables.
std::shared_ptr<device::Device> fake_cuda() { return device::make_cuda_device(ZK_POW_FAKE_DRIVER); }

TEST(CudaVersionText, ReadsTheDriversNumber) {
  // The driver number reads as major * 1000 + minor * 10. For example, 12040 is 12.4 and 13020 is
  // 13.2.
  EXPECT_EQ(cuda_version_text(12040), "12.4");
  EXPECT_EQ(cuda_version_text(13000), "13.0");
  EXPECT_EQ(cuda_version_text(13020), "13.2");
}

TEST(CheckDriver, RefusesDriversOlderThanTheLinkedRuntimeNeeds) {
  struct Case {
    const char* version;
    const char* installed;  // null: accepted
  };
  // Versions from 13000 upward pass. 12040 and 12090 are refused, and the message quotes both the
  // readable version and the raw number.
  for (const Case& c : {Case{"13000", nullptr}, Case{"13020", nullptr}, Case{"14000", nullptr},
                        Case{"12040", "12.4 (cuDriverGetVersion 12040)"}, Case{"12090", "12.9 (cuDriverGetVersion 12090)"}}) {
    SCOPED_TRACE(c.version);
    ScopedEnv version("FAKE_CUDA_DRIVER_VERSION", c.version);
    auto checked = check_driver(*fake_cuda());
    if (c.installed == nullptr) {
      EXPECT_TRUE(checked.ok()) << checked.error().joined();
      continue;
    }
    ASSERT_FALSE(checked.ok());
    EXPECT_EQ(checked.error().message(),
              std::string("the installed NVIDIA driver supports CUDA ") + c.installed +
                  ", but this miner is built on the CUDA 13 runtime, which needs a driver for CUDA 13.0 or newer "
                  "(cuDriverGetVersion 13000): driver branch R580 (Linux 580.65.06) or later; update the NVIDIA "
                  "driver");
  }
}

TEST(CheckDriver, TheCpuDeviceEmulatesACurrentDriver) {
  device::CpuDevice cpu;
  // The CPU device reports a driver new enough for check_driver without any environment variable
  // being set.
  EXPECT_TRUE(check_driver(cpu).ok());
}

TEST(ReadComputeCapability, AFailedQueryOnCudaNamesTheGpuAndTheDriverError) {
  ScopedEnv cc("FAKE_CUDA_CC", "9.0");
  {
    // With no error configured, the query returns the configured 9.0 as {9, 0}.
    ScopedEnv fails("FAKE_CUDA_CC_ERROR", std::nullopt);
    auto read = read_compute_capability(*fake_cuda(), 0);
    ASSERT_TRUE(read.ok()) << read.error().joined();
    EXPECT_EQ(*read, (ComputeCapability{9, 0}));
  }
  // An error configured for the query turns into a message carrying the GPU ordinal, its name and
  // the driver's error name.
  ScopedEnv fails("FAKE_CUDA_CC_ERROR", "101");
  auto read = read_compute_capability(*fake_cuda(), 0);
  ASSERT_FALSE(read.ok());
  EXPECT_EQ(read.error().message(), "GPU 0 (Fake GPU 0): cannot read the compute capability: CUDA_ERROR_INVALID_DEVICE");
}

TEST(ReadComputeCapability, TheCpuDeviceWithoutACapabilityMinesAsZero) {
  device::CpuDevice cpu;
  ScopedEnv unset("QUARN_CPU_CC", std::nullopt);
  // With QUARN_CPU_CC unset the capability reads as {0, 0}, and with it set to 8.9 it reads as {8,
  // 9}.
  EXPECT_EQ(read_compute_capability(cpu, 0).value(), (ComputeCapability{0, 0}));
  ScopedEnv set("QUARN_CPU_CC", "8.9");
  EXPECT_EQ(read_compute_capability(cpu, 0).value(), (ComputeCapability{8, 9}));
}

TEST(CheckFreeMemory, RefusesWithBothFigures) {
  ScopedEnv free("FAKE_CUDA_FREE_BYTES", "1073741824");
  ScopedEnv total("FAKE_CUDA_TOTAL_BYTES", "25769803776");
  auto device = fake_cuda();
  // 1073741824 bytes (1 GiB) are free out of 24 GiB. A request of exactly the free amount passes,
  // while 3758096384 bytes (3.5 GiB) are refused with the need, the free amount and the total all
  // stated.
  EXPECT_TRUE(check_free_memory(*device, 0, 1073741824).ok());
  auto refused = check_free_memory(*device, 0, 3758096384);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().message(),
            "GPU 0 (Fake GPU 0): not enough free device memory: the shape needs 3758096384 bytes (3.50 GiB), the "
            "device has 1073741824 bytes free (1.00 GiB of 24.00 GiB); choose a smaller --matrix-n or free the GPU");
}

TEST(ContextDeviceBytes, AddsUpEveryBufferOfTheContext) {
  // The default shape on an RTX card and on an H100.
  const std::uint64_t m = 2560, n = 131072, k = 16384;
  // These are the buffers both tilings share. The rest grows with the tile count (m/h) * (n/w),
  // which is 160 * 8192 = 1310720 tiles for 16x16 and 1280 * 2048 = 2621440 for 2x64.
  const std::uint64_t common = 2 * m * k + n * k + 4 * m * n + 32 * 4 + 2 * 2 * k + 4 + 16 + 2 * (m * k / 1024) * 32;
  EXPECT_EQ(context_device_bytes(m, n, k, 1024, 16, 16, {8, 6}).value(),
            common + 4 * 16 * (m / 16) * (n / 16) + 4 + 4 * (m / 16) * (n / 16) + 16 * k);
  EXPECT_EQ(context_device_bytes(m, n, k, 1024, 2, 64, {9, 0}).value(),
            common + 4 * 16 * (m / 2) * (n / 64) + 4 + 4 * (m / 2) * (n / 64) + 2 * k);
  // 40 rows do not divide into 16-row tiles (40 % 16 = 8), so no byte count is returned.
  EXPECT_FALSE(context_device_bytes(40, 64, 256, 64, 16, 16, {8, 6}).ok());  // m % h
}

// Counts the capability queries per ordinal, through either entry.
class CountingDevice final : public device::ForwardingDevice {
 public:
  using ForwardingDevice::ForwardingDevice;
  // Queries are counted per ordinal across both capability entry points, so a read through either
  // one is seen.
  std::map<unsigned, int> queries;
  quarn::Result<ComputeCapability> query_compute_capability(unsigned ordinal) override {
    ++queries[ordinal];
    return ForwardingDevice::query_compute_capability(ordinal);
  }
  bool compute_capability(int ordinal, int* major, int* minor) override {
    ++queries[static_cast<unsigned>(ordinal)];
    return ForwardingDevice::compute_capability(ordinal, major, minor);
  }
};

TEST(PlannedCapability, IsReadOncePerDeviceAndDecidesTheContextsTiling) {
  ScopedEnv devices("QUARN_CPU_DEVICES", "2");
  ScopedEnv cc("QUARN_CPU_CC", "9.0");
  auto device = std::make_shared<CountingDevice>(std::make_shared<device::CpuDevice>());
  for (unsigned ordinal : {0u, 1u}) {
    // The capability is read once per ordinal here and passed to create, which must not query the
    // device again.
    auto planned = read_compute_capability(*device, ordinal);
    ASSERT_TRUE(planned.ok());
    auto context = GpuMinerContext::create(device, ordinal, 256, 256, 512, 256, 2, 64, *planned);
    ASSERT_TRUE(context.ok()) << context.error().joined();
    // Capability 9.0 with 2x64 tiles selects the fragment tiling.
    EXPECT_EQ((*context)->hopper_2x64(), 1u);
  }
  // Exactly one query per ordinal shows that create used the planned value instead of reading its
  // own.
  EXPECT_EQ(device->queries, (std::map<unsigned, int>{{0, 1}, {1, 1}}));

  // The plan's capability wins over what the device would say now: the
  // fingerprints follow the tiling the configuration announced.
  auto context = GpuMinerContext::create(device, 0, 256, 256, 512, 256, 2, 64, ComputeCapability{8, 9});
  ASSERT_TRUE(context.ok());
  // The planned 8.9 turns the fragment tiling off even though the device still reports 9.0. The
  // query count for ordinal 0 stays at one.
  EXPECT_EQ((*context)->hopper_2x64(), 0u);
  EXPECT_EQ((*context)->cc_major(), 8u);
  EXPECT_EQ((*context)->cc_minor(), 9u);
  EXPECT_EQ(device->queries[0], 1);
}

TEST(GpuMinerContextMemory, ARefusalComesBeforeAnyAllocation) {
  auto cpu = std::make_shared<device::CpuDevice>();
  // need is the exact byte total for this shape. A limit of need - 1 must be refused and a limit
  // of need must succeed, so free memory only has to reach need.
  const std::uint64_t need = context_device_bytes(256, 256, 512, 256, 16, 16, {8, 6}).value();
  cpu->set_memory_limit(need - 1);
  auto context = GpuMinerContext::create(cpu, 0, 256, 256, 512, 256, 16, 16, ComputeCapability{8, 6});
  ASSERT_FALSE(context.ok());
  EXPECT_EQ(context.error().message(),
            fmt::format("GPU 0 (cpu device 0): not enough free device memory: the shape needs {} bytes (0.00 GiB), "
                        "the device has {} bytes free (0.00 GiB of 0.00 GiB); choose a smaller --matrix-n or free "
                        "the GPU",
                        need, need - 1));
  // The memory log is empty, which shows the refusal happened before any buffer was allocated.
  EXPECT_TRUE(cpu->memory_log().empty());

  cpu->set_memory_limit(need);
  EXPECT_TRUE(GpuMinerContext::create(cpu, 0, 256, 256, 512, 256, 16, 16, ComputeCapability{8, 6}).ok());
}

TEST(ModuleLoad, ARefusedModuleCarriesTheJitLog) {
  // The trailing blank lines of the JIT log are trimmed, so the message ends at the log's last
  // text.
  ScopedEnv log("FAKE_CUDA_JIT_LOG", "ptxas application ptx input, line 12; error   : Unknown symbol 'x'\n\n");
  auto handle = DeviceHandle::open(fake_cuda(), 0);
  ASSERT_TRUE(handle.ok()) << handle.error().joined();
  auto loaded = load_all_kernels(**handle);
  ASSERT_FALSE(loaded.ok());
  EXPECT_EQ(loaded.error().message(),
            "load embedded all_kernels.ptx: CUDA_ERROR_INVALID_PTX: ptxas application ptx input, line 12; error   : "
            "Unknown symbol 'x'");
  ScopedEnv empty("FAKE_CUDA_JIT_LOG", "");
  // An empty JIT log leaves the message ending at the driver's error name, with no colon after it.
  EXPECT_EQ(load_all_kernels(**handle).error().message(), "load embedded all_kernels.ptx: CUDA_ERROR_INVALID_PTX");
}

}  // namespace
}  // namespace zk_pow::gpu
