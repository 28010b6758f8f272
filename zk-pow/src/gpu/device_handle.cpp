/*
 * DeviceHandle ties one device ordinal's primary context to the modules loaded into it. open
 * retains the context and chooses the allocation kind. Allocation, freeing and launches then run
 * on the context's stream. Modules are kept by name and looked up again on every launch, and the
 * destructor unloads them all before releasing the context.
 */
#include <zk_pow/gpu/device_handle.hpp>

#include <quarn/log.hpp>

#include <fmt/format.h>

namespace zk_pow::gpu {

quarn::Result<std::unique_ptr<DeviceHandle>> DeviceHandle::open(std::shared_ptr<device::Device> device,
                                                                unsigned ordinal) {
  QUARN_TRY(device::ContextHandle context, device->open_primary_context(ordinal));
  // Stream-ordered allocation keeps even the allocations in submission order;
  // a device that cannot say whether it has pools gets the plain allocator.
  auto pools = device->supports_memory_pools(ordinal);
  // An error from the query counts as no pools, so only a definite true selects stream-ordered
  // allocation.
  auto kind = pools.ok() && *pools ? device::Allocation::stream_ordered : device::Allocation::plain;
  return std::unique_ptr<DeviceHandle>(new DeviceHandle(std::move(device), context, kind));
}

DeviceHandle::DeviceHandle(std::shared_ptr<device::Device> device, device::ContextHandle context,
                           device::Allocation allocation)
    : device_(std::move(device)), context_(context), allocation_(allocation) {}

DeviceHandle::~DeviceHandle() {
  // Modules are unloaded while the context is still retained; the context is released only after
  // them.
  for (auto& [name, module] : modules_) device_->unload_module(module);
  device_->release_primary_context(context_);
}

quarn::Result<device::DevicePtr> DeviceHandle::allocate_zeroed(std::size_t bytes) {
  return device_->allocate_zeroed(bytes, allocation_, context_.stream);
}

// Freeing uses the same allocation kind and stream as allocate_zeroed, so a stream-ordered pointer
// is also freed stream-ordered.
quarn::Result<void> DeviceHandle::free(device::DevicePtr ptr) { return device_->free(ptr, allocation_, context_.stream); }

// Copies take no stream, unlike allocation and freeing.
quarn::Result<void> DeviceHandle::copy_to_device(device::DevicePtr dst, const void* src, std::size_t bytes) {
  return device_->copy_to_device(dst, src, bytes);
}

quarn::Result<void> DeviceHandle::copy_to_host(void* dst, device::DevicePtr src, std::size_t bytes) {
  return device_->copy_to_host(dst, src, bytes);
}

quarn::Result<void> DeviceHandle::load_module(const std::string& name, const std::string& ptx) {
  QUARN_TRY(device::Module module, device_->load_module(name, ptx));
  // Loading a name that is already present replaces the older module: the old one is unloaded and
  // the entry holds the new one. The new module is loaded first, so if that load fails the old one
  // stays in place.
  auto [it, inserted] = modules_.try_emplace(name, module);
  if (!inserted) {
    device_->unload_module(it->second);
    it->second = module;
  }
  return {};
}

quarn::Result<device::Function> DeviceHandle::function(std::string_view module, std::string_view kernel) {
  auto lookup_failed = [&] { return fmt::format("get_func {}::{}", module, kernel); };
  auto it = modules_.find(module);
  // Both failure paths carry the "get_func module::kernel" context, so callers see which lookup
  // failed.
  if (it == modules_.end()) return quarn::Error(fmt::format("module {} is not loaded", module)).context(lookup_failed());
  auto function = device_->get_function(it->second, std::string(kernel));
  if (!function.ok()) return std::move(function).error().context(lookup_failed());
  return *function;
}

quarn::Result<void> DeviceHandle::launch(std::string_view module, std::string_view kernel, device::Dim3 grid,
                                         device::Dim3 block, unsigned shared_bytes, void** args) {
  // The function is resolved by name on every launch; nothing is cached here.
  QUARN_TRY(device::Function function, this->function(module, kernel));
  return device_->launch(function, grid, block, shared_bytes, context_.stream, args);
}

}  // namespace zk_pow::gpu
