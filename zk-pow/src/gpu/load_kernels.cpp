/*
 * Loads the embedded PTX as one module, then looks up every kernel in kAllKernelNames, so init_gpu
 * fails on the first name the module lacks.
 */
#include <zk_pow/gpu/context.hpp>
#include <zk_pow/gpu/embedded_ptx.hpp>
#include <zk_pow/gpu/kernel_names.hpp>

#include <string>

namespace zk_pow::gpu {

quarn::Result<void> load_all_kernels(DeviceHandle& device) {
  std::string ptx(embedded_all_kernels_ptx());
  // A load failure returns the message prefixed with the embedded file name, and no lookups run.
  if (auto loaded = device.load_module(std::string(kAllKernelsModule), ptx); !loaded.ok()) {
    return quarn::Error("load embedded all_kernels.ptx: " + loaded.error().message());
  }
  for (std::string_view name : kAllKernelNames) {
    QUARN_TRY_VOID(device.function(kAllKernelsModule, name));
  }
  return {};
}

quarn::Result<void> init_gpu(GpuMinerContext& context) { return load_all_kernels(context.device()); }

}  // namespace zk_pow::gpu
