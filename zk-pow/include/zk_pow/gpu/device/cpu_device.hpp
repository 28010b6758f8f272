#pragma once
// The emulated CUDA device: device memory is zero-filled host memory, copies
// are memcpy, and a launch runs the host build of the kernel to completion
// before it returns, so submission order holds trivially. Failures carry the
// driver's error names.
//
// Environment, read at each use: QUARN_CPU_DEVICES (device count, default 1),
// QUARN_CPU_CC ("major.minor"; unset, the compute-capability query fails).

#include <zk_pow/gpu/device/device.hpp>

#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace zk_pow::gpu::device {

// One kernel of a host module. On the runtime side a RuntimeKernel is the
// address of a HostKernel.
struct HostKernel {
  std::string name;
  std::function<quarn::Result<void>(Dim3 grid, Dim3 block, std::size_t shared_bytes, void** args)> launch;
};

struct MemoryEvent {
  enum Kind { allocate, free } kind;
  DevicePtr ptr;
  std::size_t bytes;
  friend bool operator==(const MemoryEvent&, const MemoryEvent&) = default;
};

class CpuDevice final : public Device {
 public:
  // Registers the module "all": the host build of the puzzle kernels.
  CpuDevice();
  ~CpuDevice() override;

  // Makes a module loadable by name; a later load binds to these kernels.
  void register_module(const std::string& name, std::vector<HostKernel> kernels);
  // Later loads of the name fail as an image the device cannot load would.
  void unregister_module(const std::string& name);
  // Allocations that would take the live total beyond this fail with
  // CUDA_ERROR_OUT_OF_MEMORY, as on a full GPU.
  void set_memory_limit(std::size_t bytes);
  std::size_t live_allocations() const;
  std::size_t live_bytes() const;
  // Every allocation and free since construction, in order.
  std::vector<MemoryEvent> memory_log() const;

  std::string_view backend() const override { return "cpu"; }

  quarn::Result<unsigned> device_count() override;
  quarn::Result<ContextHandle> open_primary_context(unsigned ordinal) override;
  void release_primary_context(const ContextHandle& context) override;
  quarn::Result<bool> supports_memory_pools(unsigned ordinal) override;
  quarn::Result<DevicePtr> allocate_zeroed(std::size_t bytes, Allocation kind, Stream stream) override;
  quarn::Result<void> free(DevicePtr ptr, Allocation kind, Stream stream) override;
  quarn::Result<void> copy_to_device(DevicePtr dst, const void* src, std::size_t bytes) override;
  quarn::Result<void> copy_to_host(void* dst, DevicePtr src, std::size_t bytes) override;
  quarn::Result<Module> load_module(std::string_view name, const std::string& ptx) override;
  void unload_module(Module module) override;
  quarn::Result<Function> get_function(Module module, const std::string& name) override;
  quarn::Result<void> launch(Function function, Dim3 grid, Dim3 block, unsigned shared_bytes, Stream stream,
                             void** args) override;
  std::string error_name(int driver_code) override;
  // Launches finish before they return: nothing to wait for.
  quarn::Result<void> synchronize() override { return {}; }
  // An up-to-date driver: kRequiredDriverVersion.
  quarn::Result<int> driver_version() override;
  // "cpu device <ordinal>".
  quarn::Result<std::string> device_name(unsigned ordinal) override;
  // QUARN_CPU_CC; an error when it is unset or unreadable.
  quarn::Result<ComputeCapability> query_compute_capability(unsigned ordinal) override;
  // Free = the memory limit less the live allocations; total = the limit.
  quarn::Result<MemoryInfo> memory_info(unsigned ordinal) override;

  bool compute_capability(int ordinal, int* major, int* minor) override;
  int device_attribute(int* value, DeviceAttribute attribute, int ordinal) override;
  int set_function_attribute(RuntimeKernel kernel, FunctionAttribute attribute, int value) override;
  int max_active_blocks_per_multiprocessor(int* blocks, RuntimeKernel kernel, int block_size,
                                           std::size_t shared_bytes) override;
  int launch_kernel(RuntimeKernel kernel, Dim3 grid, Dim3 block, std::size_t shared_bytes, Stream stream,
                    void** args) override;
  int launch_kernel_with_cluster(RuntimeKernel kernel, Dim3 grid, Dim3 block, std::size_t shared_bytes,
                                 Stream stream, Dim3 cluster, void** args) override;
  int last_runtime_error() override;
  std::string runtime_error_string(int status) override;

  const NativeEntryPoints& natives() const override;

 private:
  struct Block {
    std::size_t bytes;
    bool mapped;
  };
  struct FunctionLimits {
    int max_dynamic_shared = 48 * 1024;
    bool non_portable_clusters = false;
  };
  using KernelList = std::vector<HostKernel>;

  quarn::Result<void> check_range(DevicePtr ptr, std::size_t bytes) const;  // caller holds mutex_
  int record_runtime_status(int status);

  mutable std::mutex mutex_;
  std::map<std::string, std::shared_ptr<const KernelList>> modules_;
  std::map<DevicePtr, Block> blocks_;
  std::vector<MemoryEvent> log_;
  std::size_t live_bytes_ = 0;
  std::size_t memory_limit_;
  std::map<RuntimeKernel, FunctionLimits> function_limits_;
};

}  // namespace zk_pow::gpu::device
