#pragma once
// The CUDA platform as the mining pipeline uses it: one interface, implemented
// by the real driver and runtime ("cuda") and by an emulated device that runs
// the same kernels on the host ("cpu"). Nothing above this layer asks which
// one it talks to.
//
// Driver-side operations return quarn::Result; a driver failure is an Error
// whose message is the driver's error name ("CUDA_ERROR_NOT_FOUND"). The
// runtime-side operations mirror the CUDA runtime, which the native back-ends
// are written against: they return a runtime status code (0 = success) whose
// text comes from runtime_error_string().

#include <quarn/error.hpp>

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

// The stream type shared by the driver (CUstream) and the runtime (cudaStream_t).
struct CUstream_st;

namespace zk_pow::gpu::device {

struct NativeEntryPoints;

// A device address (CUdeviceptr). On the cpu device it is a host address.
using DevicePtr = std::uint64_t;
// Null is the legacy default stream of the current context.
using Stream = CUstream_st*;

struct Dim3 {
  unsigned x = 1, y = 1, z = 1;
};

// The primary context of one ordinal, current on the thread that opened it.
struct ContextHandle {
  unsigned ordinal = 0;
  void* raw = nullptr;      // CUcontext; unused on the cpu device
  Stream stream = nullptr;  // the legacy default stream
};

struct Module {
  void* raw = nullptr;
};

struct Function {
  void* raw = nullptr;
};

enum class Allocation { plain, stream_ordered };

struct ComputeCapability {
  int major = 0;
  int minor = 0;
  friend bool operator==(const ComputeCapability&, const ComputeCapability&) = default;
};

// Free and total memory of a device, in bytes, as the driver reports them.
struct MemoryInfo {
  std::size_t free = 0;
  std::size_t total = 0;
};

// The CUDA version a driver must support for the CUDA 13 runtime linked into
// the program (cuDriverGetVersion's encoding: 1000 * major + 10 * minor).
// Drivers of the R580 branch are the first to report it.
inline constexpr int kRequiredDriverVersion = 13000;
inline constexpr const char* kRequiredDriverBranch = "R580 (Linux 580.65.06)";

// Runtime device attributes, numbered as the runtime numbers them.
enum class DeviceAttribute : int {
  multiprocessor_count = 16,
  compute_capability_major = 75,
  compute_capability_minor = 76,
};

enum class FunctionAttribute {
  max_dynamic_shared_memory,
  non_portable_cluster_size_allowed,
};

// A runtime-side kernel: the host stub the CUDA runtime launches ("cuda"), or
// the address of the kernel's emulation entry ("cpu").
using RuntimeKernel = const void*;

// Runtime status codes used by both devices (values of cudaError_t).
namespace runtime_status {
inline constexpr int success = 0;
inline constexpr int invalid_value = 1;
inline constexpr int memory_allocation = 2;
inline constexpr int insufficient_driver = 35;
inline constexpr int invalid_configuration = 9;
inline constexpr int no_device = 100;
inline constexpr int invalid_device = 101;
inline constexpr int invalid_device_function = 98;
inline constexpr int launch_failure = 719;
}  // namespace runtime_status

class Device {
 public:
  virtual ~Device() = default;

  // "cuda" or "cpu".
  virtual std::string_view backend() const = 0;

  // ---- driver side ----
  virtual quarn::Result<unsigned> device_count() = 0;
  // Retains the primary context of the ordinal and makes it current on the
  // calling thread; its stream is the legacy default stream.
  virtual quarn::Result<ContextHandle> open_primary_context(unsigned ordinal) = 0;
  virtual void release_primary_context(const ContextHandle& context) = 0;
  virtual quarn::Result<bool> supports_memory_pools(unsigned ordinal) = 0;
  // The memory arrives zero-filled, ordered on the stream.
  virtual quarn::Result<DevicePtr> allocate_zeroed(std::size_t bytes, Allocation kind, Stream stream) = 0;
  virtual quarn::Result<void> free(DevicePtr ptr, Allocation kind, Stream stream) = 0;
  // Synchronous: return after the copy and all earlier work on the stream.
  virtual quarn::Result<void> copy_to_device(DevicePtr dst, const void* src, std::size_t bytes) = 0;
  virtual quarn::Result<void> copy_to_host(void* dst, DevicePtr src, std::size_t bytes) = 0;
  // The cuda device compiles the PTX text; the cpu device binds the module
  // registered under the same name to the host build of its kernels.
  virtual quarn::Result<Module> load_module(std::string_view name, const std::string& ptx) = 0;
  virtual void unload_module(Module module) = 0;
  virtual quarn::Result<Function> get_function(Module module, const std::string& name) = 0;
  virtual quarn::Result<void> launch(Function function, Dim3 grid, Dim3 block, unsigned shared_bytes,
                                     Stream stream, void** args) = 0;
  virtual std::string error_name(int driver_code) = 0;
  // Waits for all work of the current context; a device fault of earlier work
  // (sticky for the context) is returned as its driver error.
  virtual quarn::Result<void> synchronize() = 0;
  // cuDriverGetVersion: the CUDA version the installed driver supports.
  virtual quarn::Result<int> driver_version() = 0;
  // cuDeviceGetName.
  virtual quarn::Result<std::string> device_name(unsigned ordinal) = 0;
  // The compute capability, or the driver's error when it cannot be read.
  virtual quarn::Result<ComputeCapability> query_compute_capability(unsigned ordinal) = 0;
  // cuMemGetInfo in the primary context of the ordinal (retained for the query).
  virtual quarn::Result<MemoryInfo> memory_info(unsigned ordinal) = 0;

  // ---- runtime side ----
  // The contract of quarn_cuda_device_compute_capability: false (and nothing
  // written) when the query fails; null outputs are allowed.
  virtual bool compute_capability(int ordinal, int* major, int* minor) = 0;
  virtual int device_attribute(int* value, DeviceAttribute attribute, int ordinal) = 0;
  virtual int set_function_attribute(RuntimeKernel kernel, FunctionAttribute attribute, int value) = 0;
  virtual int max_active_blocks_per_multiprocessor(int* blocks, RuntimeKernel kernel, int block_size,
                                                   std::size_t shared_bytes) = 0;
  virtual int launch_kernel(RuntimeKernel kernel, Dim3 grid, Dim3 block, std::size_t shared_bytes,
                            Stream stream, void** args) = 0;
  virtual int launch_kernel_with_cluster(RuntimeKernel kernel, Dim3 grid, Dim3 block, std::size_t shared_bytes,
                                         Stream stream, Dim3 cluster, void** args) = 0;
  // Returns the last runtime error of the calling thread and resets it.
  virtual int last_runtime_error() = 0;
  virtual std::string runtime_error_string(int status) = 0;

  // The native back-end entry points (CUTLASS products, K-checkpoint variants).
  virtual const NativeEntryPoints& natives() const = 0;
};

}  // namespace zk_pow::gpu::device
