// The cuda device on a machine without the NVIDIA driver: every driver
// operation is a clear error value naming the library, never a crash, and the
// runtime side reports failure.

#include <zk_pow/gpu/device/cuda_device.hpp>
#include <zk_pow/gpu/device/factory.hpp>
#include <zk_pow/gpu/device/native_entry_points.hpp>
#include <zk_pow/gpu/context.hpp>

#include <async_runtime.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <dlfcn.h>

namespace zk_pow::gpu::device {
namespace {

using ::testing::HasSubstr;

bool driver_installed() {
  void* library = ::dlopen(kDriverLibrary, RTLD_NOW | RTLD_LOCAL);
  if (library != nullptr) ::dlclose(library);
  return library != nullptr;
}

TEST(CudaDevice, AMissingDriverLibraryIsAnErrorNamingIt) {
  auto device = make_cuda_device("libcuda-not-installed.so.1");
  auto count = device->device_count();
  ASSERT_FALSE(count.ok());
  EXPECT_THAT(count.error().message(), HasSubstr("cannot load the CUDA driver library libcuda-not-installed.so.1"));
  // The failure is kept: later operations report the same error.
  EXPECT_EQ(device->open_primary_context(0).error(), count.error());
  EXPECT_EQ(device->allocate_zeroed(16, Allocation::plain, nullptr).error(), count.error());
  EXPECT_EQ(device->load_module("all", ".version 8.3\n").error(), count.error());
  EXPECT_EQ(device->error_name(500), "CUDA_ERROR_NOT_FOUND");

  auto context = GpuMinerContext::create(device, 0, 256, 256, 1024, 256, 16, 16);
  ASSERT_FALSE(context.ok());
  EXPECT_EQ(context.error(), count.error());
}

TEST(CudaDevice, WithoutADriverTheProgramStillRuns) {
  if (driver_installed()) GTEST_SKIP() << kDriverLibrary << " is installed here";
  auto device = make_device("cuda");
  ASSERT_TRUE(device.ok());
  EXPECT_EQ((*device)->backend(), "cuda");
  auto count = (*device)->device_count();
  ASSERT_FALSE(count.ok());
  EXPECT_THAT(count.error().message(), HasSubstr(kDriverLibrary));

  // The runtime linked into the program finds no driver either.
  int major = -1;
  int minor = -1;
  EXPECT_FALSE(quarn_cuda_device_compute_capability(0, &major, &minor));
  EXPECT_EQ(major, -1);
  EXPECT_EQ(minor, -1);
  EXPECT_FALSE((*device)->compute_capability(0, nullptr, nullptr));
  int sms = 0;
  int status = (*device)->device_attribute(&sms, DeviceAttribute::multiprocessor_count, 0);
  EXPECT_NE(status, runtime_status::success);
  EXPECT_FALSE((*device)->runtime_error_string(status).empty());
}

TEST(DeviceFactory, ChoosesByBackendName) {
  auto cpu = make_device("cpu");
  ASSERT_TRUE(cpu.ok());
  EXPECT_EQ((*cpu)->backend(), "cpu");
  auto unknown = make_device("gpu");
  ASSERT_FALSE(unknown.ok());
  EXPECT_EQ(unknown.error().message(), "unknown GPU backend \"gpu\" (expected cuda or cpu)");
}

}  // namespace
}  // namespace zk_pow::gpu::device
