/*
 * Loads the CUDA driver library at run time and fills a DriverApi with pointers to the driver
 * functions the cuda device calls. load_driver_api opens the library and resolves each symbol in a
 * fixed order, remembering the first one that is missing. It then initialises the driver with
 * cuInit. On success the returned DriverApi holds the open library handle.
 */
#include "driver_api.hpp"

#include <dlfcn.h>

namespace zk_pow::gpu::device::cuda {
namespace {

// Converts the dlsym result to the member's function-pointer type. The member is written even when
// the symbol is absent (it becomes null), and the return value reports whether the symbol was
// found.
template <class Fn>
bool resolve(void* library, const char* symbol, Fn& out) {
  void* p = ::dlsym(library, symbol);
  out = reinterpret_cast<Fn>(p);
  return p != nullptr;
}

}  // namespace

quarn::Result<DriverApi> load_driver_api(const std::string& library) {
  DriverApi api;
  // RTLD_NOW resolves all of the library's own references at load, so a broken library fails here
  // rather than on a later call. RTLD_LOCAL keeps its symbols out of the global namespace used by
  // later loads.
  api.library = ::dlopen(library.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (api.library == nullptr) {
    const char* why = ::dlerror();
    return quarn::Error::format("cannot load the CUDA driver library {}: {}", library,
                                why != nullptr ? why : "not found");
  }
  // Versioned names are the ABI the current driver headers bind to.
  const char* missing = nullptr;
  // Records only the first unresolved symbol. Once missing is set, later lookups are skipped and
  // their members stay unset, which is harmless because the api is discarded on that path.
  auto need = [&](const char* symbol, auto& out) {
    if (missing == nullptr && !resolve(api.library, symbol, out)) missing = symbol;
  };
  need("cuInit", api.cuInit);
  need("cuGetErrorName", api.cuGetErrorName);
  need("cuDriverGetVersion", api.cuDriverGetVersion);
  need("cuDeviceGetName", api.cuDeviceGetName);
  need("cuCtxPushCurrent_v2", api.cuCtxPushCurrent);
  need("cuCtxPopCurrent_v2", api.cuCtxPopCurrent);
  need("cuCtxSynchronize", api.cuCtxSynchronize);
  need("cuMemGetInfo_v2", api.cuMemGetInfo);
  need("cuDeviceGetCount", api.cuDeviceGetCount);
  need("cuDeviceGet", api.cuDeviceGet);
  need("cuDeviceGetAttribute", api.cuDeviceGetAttribute);
  need("cuDevicePrimaryCtxRetain", api.cuDevicePrimaryCtxRetain);
  need("cuDevicePrimaryCtxRelease_v2", api.cuDevicePrimaryCtxRelease);
  need("cuCtxSetCurrent", api.cuCtxSetCurrent);
  need("cuMemAlloc_v2", api.cuMemAlloc);
  need("cuMemAllocAsync", api.cuMemAllocAsync);
  need("cuMemsetD8_v2", api.cuMemsetD8);
  need("cuMemsetD8Async", api.cuMemsetD8Async);
  need("cuMemFree_v2", api.cuMemFree);
  need("cuMemFreeAsync", api.cuMemFreeAsync);
  need("cuMemcpyHtoD_v2", api.cuMemcpyHtoD);
  need("cuMemcpyDtoH_v2", api.cuMemcpyDtoH);
  need("cuModuleLoadDataEx", api.cuModuleLoadDataEx);
  need("cuModuleUnload", api.cuModuleUnload);
  need("cuModuleGetFunction", api.cuModuleGetFunction);
  need("cuLaunchKernel", api.cuLaunchKernel);
  // The library is closed only on this path, before cuInit has run.
  if (missing != nullptr) {
    ::dlclose(api.library);
    return quarn::Error::format("the CUDA driver library {} lacks the entry point {}", library, missing);
  }
  CUresult init = api.cuInit(0);
  if (init != CUDA_SUCCESS) {
    const char* name = nullptr;
    // Falls back to the numeric code when no name is available, e.g. code 100 with no name gives
    // "CUDA_ERROR_100".
    std::string text = api.cuGetErrorName(init, &name) == CUDA_SUCCESS && name != nullptr
                           ? std::string(name)
                           : "CUDA_ERROR_" + std::to_string(static_cast<int>(init));
    // The library stays loaded: the driver does not support being unloaded.
    return quarn::Error::format("cuInit: {}", text);
  }
  return api;
}

}  // namespace zk_pow::gpu::device::cuda
