/*
 * Implements the Device interface over the CUDA driver API, loaded from a named library, and
 * forwards the runtime-side calls to cuda::runtime. Each driver-side method first gets the API
 * through driver(), which loads it once and caches either the success or the failure. check() then
 * turns each CUresult into an error that carries the driver's name for the code. Static assertions
 * tie the driver_errors codes and the DevicePtr size to the driver's, so codes that the cpu
 * emulation returns mean the same thing here.
 */
#include <zk_pow/gpu/device/cuda_device.hpp>

#include <zk_pow/gpu/device/native_entry_points.hpp>

#include "../driver_errors.hpp"
#include "cuda_natives.hpp"
#include "driver_api.hpp"
#include "runtime_calls.hpp"

#include <cuda_runtime_api.h>

#include <cstdint>
#include <mutex>
#include <optional>
#include <utility>

namespace zk_pow::gpu::device {
namespace {

// Size of the JIT error log buffer handed to the driver when loading PTX.
constexpr std::size_t kJitLogBytes = 16 * 1024;

// CUDART_VERSION is major*1000 plus minor*10, so dropping the last three digits leaves only the
// major part.
static_assert(CUDART_VERSION / 1000 * 1000 == kRequiredDriverVersion,
              "the driver requirement follows the major version of the linked CUDA runtime");

// "CUDA_ERROR_INVALID_PTX" and, when the JIT compiler left one, its log.
std::string with_jit_log(std::string error, const std::string& log) {
  // Copying through c_str stops at the first NUL, which cuts the unused tail of the fixed-size
  // buffer before trailing whitespace is stripped.
  const std::string text(log.c_str());
  std::size_t end = text.find_last_not_of(" \t\r\n");
  // An empty or all-blank log leaves the error name as it is.
  if (end == std::string::npos) return error;
  return error + ": " + text.substr(0, end + 1);
}

static_assert(driver_errors::invalid_value == CUDA_ERROR_INVALID_VALUE);
static_assert(driver_errors::out_of_memory == CUDA_ERROR_OUT_OF_MEMORY);
static_assert(driver_errors::no_device == CUDA_ERROR_NO_DEVICE);
static_assert(driver_errors::invalid_device == CUDA_ERROR_INVALID_DEVICE);
static_assert(driver_errors::invalid_image == CUDA_ERROR_INVALID_IMAGE);
static_assert(driver_errors::invalid_ptx == CUDA_ERROR_INVALID_PTX);
static_assert(driver_errors::invalid_handle == CUDA_ERROR_INVALID_HANDLE);
static_assert(driver_errors::not_found == CUDA_ERROR_NOT_FOUND);
static_assert(driver_errors::launch_failed == CUDA_ERROR_LAUNCH_FAILED);
// The static_casts between DevicePtr and CUdeviceptr rely on the two having the same size.
static_assert(sizeof(DevicePtr) == sizeof(CUdeviceptr));

class CudaDevice final : public Device {
 public:
  explicit CudaDevice(std::string library) : library_(std::move(library)) {}

  std::string_view backend() const override { return "cuda"; }

  quarn::Result<unsigned> device_count() override {
    QUARN_TRY(const cuda::DriverApi* api, driver());
    int count = 0;
    QUARN_TRY_VOID(check(api->cuDeviceGetCount(&count)));
    return static_cast<unsigned>(count);
  }

  quarn::Result<ContextHandle> open_primary_context(unsigned ordinal) override {
    QUARN_TRY(const cuda::DriverApi* api, driver());
    CUdevice device = 0;
    QUARN_TRY_VOID(check(api->cuDeviceGet(&device, static_cast<int>(ordinal))));
    CUcontext context = nullptr;
    QUARN_TRY_VOID(check(api->cuDevicePrimaryCtxRetain(&context, device)));
    // If the context cannot be made current, the retain is undone so the primary context's
    // reference count stays balanced.
    if (auto made_current = check(api->cuCtxSetCurrent(context)); !made_current.ok()) {
      api->cuDevicePrimaryCtxRelease(device);
      return std::move(made_current).error();
    }
    return ContextHandle{ordinal, context, nullptr};
  }

  // Looks the device up again by ordinal; if the driver never loaded or the lookup fails, nothing
  // is released.
  void release_primary_context(const ContextHandle& context) override {
    auto api = driver();
    if (!api.ok()) return;
    CUdevice device = 0;
    if ((*api)->cuDeviceGet(&device, static_cast<int>(context.ordinal)) == CUDA_SUCCESS) {
      (*api)->cuDevicePrimaryCtxRelease(device);
    }
  }

  quarn::Result<bool> supports_memory_pools(unsigned ordinal) override {
    QUARN_TRY(const cuda::DriverApi* api, driver());
    CUdevice device = 0;
    QUARN_TRY_VOID(check(api->cuDeviceGet(&device, static_cast<int>(ordinal))));
    int supported = 0;
    QUARN_TRY_VOID(check(api->cuDeviceGetAttribute(&supported, CU_DEVICE_ATTRIBUTE_MEMORY_POOLS_SUPPORTED, device)));
    return supported != 0;
  }

  quarn::Result<DevicePtr> allocate_zeroed(std::size_t bytes, Allocation kind, Stream stream) override {
    QUARN_TRY(const cuda::DriverApi* api, driver());
    CUdeviceptr ptr = 0;
    // Stream-ordered memory is allocated and zeroed on the stream, so it is ready only in stream
    // order. If the memset fails, the block is freed the same way it was allocated.
    if (kind == Allocation::stream_ordered) {
      QUARN_TRY_VOID(check(api->cuMemAllocAsync(&ptr, bytes, stream)));
      if (auto zeroed = check(api->cuMemsetD8Async(ptr, 0, bytes, stream)); !zeroed.ok()) {
        api->cuMemFreeAsync(ptr, stream);
        return std::move(zeroed).error();
      }
    } else {
      QUARN_TRY_VOID(check(api->cuMemAlloc(&ptr, bytes)));
      if (auto zeroed = check(api->cuMemsetD8(ptr, 0, bytes)); !zeroed.ok()) {
        api->cuMemFree(ptr);
        return std::move(zeroed).error();
      }
    }
    return static_cast<DevicePtr>(ptr);
  }

  // The kind must match the way the pointer was allocated.
  quarn::Result<void> free(DevicePtr ptr, Allocation kind, Stream stream) override {
    QUARN_TRY(const cuda::DriverApi* api, driver());
    return check(kind == Allocation::stream_ordered ? api->cuMemFreeAsync(ptr, stream) : api->cuMemFree(ptr));
  }

  quarn::Result<void> copy_to_device(DevicePtr dst, const void* src, std::size_t bytes) override {
    QUARN_TRY(const cuda::DriverApi* api, driver());
    return check(api->cuMemcpyHtoD(dst, src, bytes));
  }

  quarn::Result<void> copy_to_host(void* dst, DevicePtr src, std::size_t bytes) override {
    QUARN_TRY(const cuda::DriverApi* api, driver());
    return check(api->cuMemcpyDtoH(dst, src, bytes));
  }

  quarn::Result<Module> load_module(std::string_view, const std::string& ptx) override {
    QUARN_TRY(const cuda::DriverApi* api, driver());
    // The JIT compiler says why it refused the PTX only in its error log.
    std::string log(kJitLogBytes, '\0');
    // The size option is passed by value in the pointer slot, as the driver's JIT options expect.
    CUjit_option options[] = {CU_JIT_ERROR_LOG_BUFFER, CU_JIT_ERROR_LOG_BUFFER_SIZE_BYTES};
    void* values[] = {log.data(), reinterpret_cast<void*>(static_cast<std::uintptr_t>(log.size()))};
    CUmodule module = nullptr;
    const CUresult loaded = api->cuModuleLoadDataEx(&module, ptx.c_str(), 2, options, values);
    // The error text is the driver's name for the code plus the trimmed log.
    if (loaded != CUDA_SUCCESS) return quarn::Error(with_jit_log(error_name(loaded), log));
    return Module{module};
  }

  void unload_module(Module module) override {
    auto api = driver();
    // A null module and a driver that failed to load are both ignored.
    if (api.ok() && module.raw != nullptr) (*api)->cuModuleUnload(static_cast<CUmodule>(module.raw));
  }

  quarn::Result<Function> get_function(Module module, const std::string& name) override {
    QUARN_TRY(const cuda::DriverApi* api, driver());
    CUfunction function = nullptr;
    QUARN_TRY_VOID(check(api->cuModuleGetFunction(&function, static_cast<CUmodule>(module.raw), name.c_str())));
    return Function{function};
  }

  quarn::Result<void> launch(Function function, Dim3 grid, Dim3 block, unsigned shared_bytes, Stream stream,
                             void** args) override {
    QUARN_TRY(const cuda::DriverApi* api, driver());
    // The launch is asynchronous on the given stream; a fault inside the kernel may surface only
    // at a later call such as synchronize.
    return check(api->cuLaunchKernel(static_cast<CUfunction>(function.raw), grid.x, grid.y, grid.z, block.x, block.y,
                                     block.z, shared_bytes, stream, args, nullptr));
  }

  std::string error_name(int driver_code) override {
    auto api = driver();
    const char* name = nullptr;
    // Falls back to driver_errors' own names when the driver is missing or does not know the code.
    if (api.ok() && (*api)->cuGetErrorName(static_cast<CUresult>(driver_code), &name) == CUDA_SUCCESS &&
        name != nullptr) {
      return name;
    }
    return driver_errors::name(driver_code);
  }

  quarn::Result<void> synchronize() override {
    QUARN_TRY(const cuda::DriverApi* api, driver());
    return check(api->cuCtxSynchronize());
  }

  quarn::Result<int> driver_version() override {
    QUARN_TRY(const cuda::DriverApi* api, driver());
    int version = 0;
    QUARN_TRY_VOID(check(api->cuDriverGetVersion(&version)));
    return version;
  }

  quarn::Result<std::string> device_name(unsigned ordinal) override {
    QUARN_TRY(const cuda::DriverApi* api, driver());
    CUdevice device = 0;
    QUARN_TRY_VOID(check(api->cuDeviceGet(&device, static_cast<int>(ordinal))));
    char name[256] = {};
    // One byte less than the buffer is passed, so the zero-filled array stays terminated.
    QUARN_TRY_VOID(check(api->cuDeviceGetName(name, static_cast<int>(sizeof name) - 1, device)));
    return std::string(name);
  }

  quarn::Result<ComputeCapability> query_compute_capability(unsigned ordinal) override {
    QUARN_TRY(const cuda::DriverApi* api, driver());
    CUdevice device = 0;
    QUARN_TRY_VOID(check(api->cuDeviceGet(&device, static_cast<int>(ordinal))));
    ComputeCapability cc;
    QUARN_TRY_VOID(check(api->cuDeviceGetAttribute(&cc.major, CU_DEVICE_ATTRIBUTE_COMPUTE_CAPABILITY_MAJOR, device)));
    QUARN_TRY_VOID(check(api->cuDeviceGetAttribute(&cc.minor, CU_DEVICE_ATTRIBUTE_COMPUTE_CAPABILITY_MINOR, device)));
    return cc;
  }

  quarn::Result<MemoryInfo> memory_info(unsigned ordinal) override {
    QUARN_TRY(const cuda::DriverApi* api, driver());
    CUdevice device = 0;
    QUARN_TRY_VOID(check(api->cuDeviceGet(&device, static_cast<int>(ordinal))));
    CUcontext context = nullptr;
    // Retains the primary context and pushes it only for cuMemGetInfo, which needs a current
    // context. It then pops and releases the context whatever the outcome, and checks the result
    // only afterwards.
    QUARN_TRY_VOID(check(api->cuDevicePrimaryCtxRetain(&context, device)));
    MemoryInfo info;
    CUresult result = api->cuCtxPushCurrent(context);
    if (result == CUDA_SUCCESS) {
      result = api->cuMemGetInfo(&info.free, &info.total);
      CUcontext popped = nullptr;
      api->cuCtxPopCurrent(&popped);
    }
    api->cuDevicePrimaryCtxRelease(device);
    QUARN_TRY_VOID(check(result));
    return info;
  }

  // The runtime-side calls pass straight to cuda::runtime, which returns raw status codes rather
  // than Results.
  bool compute_capability(int ordinal, int* major, int* minor) override {
    return cuda::runtime::compute_capability(ordinal, major, minor);
  }
  int device_attribute(int* value, DeviceAttribute attribute, int ordinal) override {
    return cuda::runtime::device_attribute(value, attribute, ordinal);
  }
  int set_function_attribute(RuntimeKernel kernel, FunctionAttribute attribute, int value) override {
    return cuda::runtime::set_function_attribute(kernel, attribute, value);
  }
  int max_active_blocks_per_multiprocessor(int* blocks, RuntimeKernel kernel, int block_size,
                                           std::size_t shared_bytes) override {
    return cuda::runtime::max_active_blocks_per_multiprocessor(blocks, kernel, block_size, shared_bytes);
  }
  int launch_kernel(RuntimeKernel kernel, Dim3 grid, Dim3 block, std::size_t shared_bytes, Stream stream,
                    void** args) override {
    return cuda::runtime::launch_kernel(kernel, grid, block, shared_bytes, stream, args);
  }
  int launch_kernel_with_cluster(RuntimeKernel kernel, Dim3 grid, Dim3 block, std::size_t shared_bytes,
                                 Stream stream, Dim3 cluster, void** args) override {
    return cuda::runtime::launch_kernel_with_cluster(kernel, grid, block, shared_bytes, stream, cluster, args);
  }
  int last_runtime_error() override { return cuda::runtime::last_error(); }
  std::string runtime_error_string(int status) override { return cuda::runtime::error_string(status); }

  const NativeEntryPoints& natives() const override { return cuda::native_entry_points(); }

 private:
  // Loads the driver at first use; the outcome, success or failure, is kept.
  quarn::Result<const cuda::DriverApi*> driver() {
    // call_once makes concurrent first calls load the library only once; a failed load is cached
    // too, so it is never retried.
    std::call_once(once_, [this] { loaded_.emplace(cuda::load_driver_api(library_)); });
    if (!loaded_->ok()) return loaded_->error();
    // Points into loaded_, which lives as long as the device.
    return &loaded_->value();
  }

  quarn::Result<void> check(CUresult result) {
    if (result == CUDA_SUCCESS) return {};
    // The error holds only the driver's name for the code.
    return quarn::Error(error_name(result));
  }

  std::string library_;
  std::once_flag once_;
  std::optional<quarn::Result<cuda::DriverApi>> loaded_;
};

}  // namespace

std::shared_ptr<Device> make_cuda_device(std::string driver_library) {
  return std::make_shared<CudaDevice>(std::move(driver_library));
}

}  // namespace zk_pow::gpu::device
