#pragma once
// One opened GPU: the primary context of an ordinal, current on the opening
// thread, its legacy default stream, and the modules loaded on it. Every
// allocation, copy and launch of a miner goes through here, on that one
// stream, so all its device work runs in submission order.

#include <zk_pow/gpu/device/device.hpp>

#include <quarn/error.hpp>

#include <map>
#include <memory>
#include <string>
#include <string_view>

namespace zk_pow::gpu {

class DeviceHandle {
 public:
  // Opens the ordinal and chooses stream-ordered allocation when the device
  // supports memory pools.
  static quarn::Result<std::unique_ptr<DeviceHandle>> open(std::shared_ptr<device::Device> device, unsigned ordinal);
  ~DeviceHandle();
  DeviceHandle(const DeviceHandle&) = delete;
  DeviceHandle& operator=(const DeviceHandle&) = delete;

  device::Device& device() const { return *device_; }
  unsigned ordinal() const { return context_.ordinal; }
  device::Stream stream() const { return context_.stream; }
  device::Allocation allocation_kind() const { return allocation_; }

  quarn::Result<device::DevicePtr> allocate_zeroed(std::size_t bytes);
  quarn::Result<void> free(device::DevicePtr ptr);
  quarn::Result<void> copy_to_device(device::DevicePtr dst, const void* src, std::size_t bytes);
  quarn::Result<void> copy_to_host(void* dst, device::DevicePtr src, std::size_t bytes);
  // Waits for the context's work; a sticky device fault comes back as its error.
  quarn::Result<void> synchronize() { return device_->synchronize(); }

  // Loads a module under a name, replacing one loaded before under it.
  quarn::Result<void> load_module(const std::string& name, const std::string& ptx);
  // "get_func <module>::<kernel>" when the module or the kernel is missing.
  quarn::Result<device::Function> function(std::string_view module, std::string_view kernel);
  quarn::Result<void> launch(std::string_view module, std::string_view kernel, device::Dim3 grid, device::Dim3 block,
                             unsigned shared_bytes, void** args);

 private:
  DeviceHandle(std::shared_ptr<device::Device> device, device::ContextHandle context, device::Allocation allocation);

  std::shared_ptr<device::Device> device_;
  device::ContextHandle context_;
  device::Allocation allocation_;
  std::map<std::string, device::Module, std::less<>> modules_;
};

}  // namespace zk_pow::gpu
