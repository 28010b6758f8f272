#include <zk_pow/gpu/context.hpp>
#include <zk_pow/gpu/embedded_ptx.hpp>
#include <zk_pow/gpu/kernel_names.hpp>

#include <algorithm>
#include <string>
#include <vector>

namespace zk_pow::gpu {
namespace {

// SWITCH: the kernel module is being filled in. While this is false, loading
// resolves only those of the 43 kernels the embedded module defines; set it to
// true once all_kernels.cu holds every kernel, and all 43 are required.
constexpr bool kRequireEveryKernel = false;

std::vector<std::string_view> kernels_to_resolve(std::string_view ptx) {
  std::vector<std::string_view> names(kAllKernelNames.begin(), kAllKernelNames.end());
  if constexpr (!kRequireEveryKernel) {
    auto defined = ptx_entry_names(ptx);
    std::erase_if(names, [&](std::string_view name) {
      return std::find(defined.begin(), defined.end(), name) == defined.end();
    });
  }
  return names;
}

}  // namespace

quarn::Result<void> load_all_kernels(DeviceHandle& device) {
  std::string ptx(embedded_all_kernels_ptx());
  if (auto loaded = device.load_module(std::string(kAllKernelsModule), ptx); !loaded.ok()) {
    return quarn::Error("load embedded all_kernels.ptx: " + loaded.error().message());
  }
  for (std::string_view name : kernels_to_resolve(ptx)) {
    QUARN_TRY_VOID(device.function(kAllKernelsModule, name));
  }
  return {};
}

quarn::Result<void> init_gpu(GpuMinerContext& context) { return load_all_kernels(context.device()); }

}  // namespace zk_pow::gpu
