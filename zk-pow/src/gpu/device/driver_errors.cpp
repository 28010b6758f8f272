/*
 * Turns driver result codes into their CUDA_ERROR_ names and into quarn errors carrying that name.
 * Codes outside the listed constants are formatted from their number, e.g. 719 gives
 * "CUDA_ERROR_LAUNCH_FAILED" while 46 gives "CUDA_ERROR_46".
 */
#include "driver_errors.hpp"

#include <fmt/format.h>

namespace zk_pow::gpu::device::driver_errors {

std::string name(int code) {
  switch (code) {
    case success: return "CUDA_SUCCESS";
    case invalid_value: return "CUDA_ERROR_INVALID_VALUE";
    case out_of_memory: return "CUDA_ERROR_OUT_OF_MEMORY";
    case not_initialized: return "CUDA_ERROR_NOT_INITIALIZED";
    case no_device: return "CUDA_ERROR_NO_DEVICE";
    case invalid_device: return "CUDA_ERROR_INVALID_DEVICE";
    case invalid_image: return "CUDA_ERROR_INVALID_IMAGE";
    case invalid_context: return "CUDA_ERROR_INVALID_CONTEXT";
    case invalid_ptx: return "CUDA_ERROR_INVALID_PTX";
    case invalid_handle: return "CUDA_ERROR_INVALID_HANDLE";
    case not_found: return "CUDA_ERROR_NOT_FOUND";
    case launch_out_of_resources: return "CUDA_ERROR_LAUNCH_OUT_OF_RESOURCES";
    case launch_failed: return "CUDA_ERROR_LAUNCH_FAILED";
    case not_supported: return "CUDA_ERROR_NOT_SUPPORTED";
    case unknown: return "CUDA_ERROR_UNKNOWN";
    default: return fmt::format("CUDA_ERROR_{}", code);
  }
}

// The message is the name alone, so the substring checks that is_device_fault runs over an error's
// messages can match it.
quarn::Error error(int code) { return quarn::Error(name(code)); }

}  // namespace zk_pow::gpu::device::driver_errors
