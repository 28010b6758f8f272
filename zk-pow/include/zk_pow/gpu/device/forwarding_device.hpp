/*
 * Each override passes its arguments to the wrapped device unchanged and returns its result as is,
 * so a plain ForwardingDevice behaves exactly like the device it wraps. A decorator derives from
 * it, overrides only the operations it alters, and can still reach the wrapped device through
 * inner(). The wrapped device is held by shared ownership, so several decorators can wrap one
 * device.
 */
#pragma once
// A device that hands every operation to another one: the base of decorators
// that change or observe a few operations (a driver of another version, a
// failing query, counted calls) and leave the rest to a real device.

#include <zk_pow/gpu/device/device.hpp>

#include <memory>
#include <utility>

namespace zk_pow::gpu::device {

class ForwardingDevice : public Device {
 public:
  // The device must be non-null: every forward dereferences it without a check.
  explicit ForwardingDevice(std::shared_ptr<Device> inner) : inner_(std::move(inner)) {}

  // Lets an override call the wrapped operation first and then change or record its result.
  Device& inner() const { return *inner_; }

  // Forwarded too, so a decorated device still reports "cuda" or "cpu" as its backend.
  std::string_view backend() const override { return inner_->backend(); }
  quarn::Result<unsigned> device_count() override { return inner_->device_count(); }
  quarn::Result<ContextHandle> open_primary_context(unsigned ordinal) override {
    return inner_->open_primary_context(ordinal);
  }
  void release_primary_context(const ContextHandle& context) override { inner_->release_primary_context(context); }
  quarn::Result<bool> supports_memory_pools(unsigned ordinal) override { return inner_->supports_memory_pools(ordinal); }
  quarn::Result<DevicePtr> allocate_zeroed(std::size_t bytes, Allocation kind, Stream stream) override {
    return inner_->allocate_zeroed(bytes, kind, stream);
  }
  quarn::Result<void> free(DevicePtr ptr, Allocation kind, Stream stream) override {
    return inner_->free(ptr, kind, stream);
  }
  quarn::Result<void> copy_to_device(DevicePtr dst, const void* src, std::size_t bytes) override {
    return inner_->copy_to_device(dst, src, bytes);
  }
  quarn::Result<void> copy_to_host(void* dst, DevicePtr src, std::size_t bytes) override {
    return inner_->copy_to_host(dst, src, bytes);
  }
  quarn::Result<Module> load_module(std::string_view name, const std::string& ptx) override {
    return inner_->load_module(name, ptx);
  }
  void unload_module(Module module) override { inner_->unload_module(module); }
  quarn::Result<Function> get_function(Module module, const std::string& name) override {
    return inner_->get_function(module, name);
  }
  quarn::Result<void> launch(Function function, Dim3 grid, Dim3 block, unsigned shared_bytes, Stream stream,
                             void** args) override {
    return inner_->launch(function, grid, block, shared_bytes, stream, args);
  }
  std::string error_name(int driver_code) override { return inner_->error_name(driver_code); }
  // A sticky device fault of earlier work comes back from the wrapped device as its driver error.
  quarn::Result<void> synchronize() override { return inner_->synchronize(); }
  quarn::Result<int> driver_version() override { return inner_->driver_version(); }
  quarn::Result<std::string> device_name(unsigned ordinal) override { return inner_->device_name(ordinal); }
  quarn::Result<ComputeCapability> query_compute_capability(unsigned ordinal) override {
    return inner_->query_compute_capability(ordinal);
  }
  quarn::Result<MemoryInfo> memory_info(unsigned ordinal) override { return inner_->memory_info(ordinal); }

  // This runtime-side query and query_compute_capability are separate virtuals, so a decorator
  // that fakes one of them must override both for the two to agree.
  bool compute_capability(int ordinal, int* major, int* minor) override {
    return inner_->compute_capability(ordinal, major, minor);
  }
  int device_attribute(int* value, DeviceAttribute attribute, int ordinal) override {
    return inner_->device_attribute(value, attribute, ordinal);
  }
  int set_function_attribute(RuntimeKernel kernel, FunctionAttribute attribute, int value) override {
    return inner_->set_function_attribute(kernel, attribute, value);
  }
  int max_active_blocks_per_multiprocessor(int* blocks, RuntimeKernel kernel, int block_size,
                                           std::size_t shared_bytes) override {
    return inner_->max_active_blocks_per_multiprocessor(blocks, kernel, block_size, shared_bytes);
  }
  int launch_kernel(RuntimeKernel kernel, Dim3 grid, Dim3 block, std::size_t shared_bytes, Stream stream,
                    void** args) override {
    return inner_->launch_kernel(kernel, grid, block, shared_bytes, stream, args);
  }
  int launch_kernel_with_cluster(RuntimeKernel kernel, Dim3 grid, Dim3 block, std::size_t shared_bytes,
                                 Stream stream, Dim3 cluster, void** args) override {
    return inner_->launch_kernel_with_cluster(kernel, grid, block, shared_bytes, stream, cluster, args);
  }
  // The reset happens in the wrapped device, so a decorator that also reports runtime errors must
  // keep its own status.
  int last_runtime_error() override { return inner_->last_runtime_error(); }
  std::string runtime_error_string(int status) override { return inner_->runtime_error_string(status); }
  // The table holds plain function pointers, so native back-end calls go straight to the wrapped
  // device's code and never pass through a decorator's overrides.
  const NativeEntryPoints& natives() const override { return inner_->natives(); }

 private:
  std::shared_ptr<Device> inner_;
};

}  // namespace zk_pow::gpu::device
