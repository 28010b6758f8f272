#include <zk_pow/gpu/device/faults.hpp>

#include <array>

namespace zk_pow::gpu::device {
namespace {

// The driver's names and the runtime's texts of the errors a kernel or the
// hardware causes; after one of them the context is unusable.
constexpr std::array<std::string_view, 21> kFaults = {
    "CUDA_ERROR_ILLEGAL_ADDRESS",
    "CUDA_ERROR_LAUNCH_FAILED",
    "CUDA_ERROR_LAUNCH_TIMEOUT",
    "CUDA_ERROR_ECC_UNCORRECTABLE",
    "CUDA_ERROR_NVLINK_UNCORRECTABLE",
    "CUDA_ERROR_HARDWARE_STACK_ERROR",
    "CUDA_ERROR_ILLEGAL_INSTRUCTION",
    "CUDA_ERROR_MISALIGNED_ADDRESS",
    "CUDA_ERROR_INVALID_ADDRESS_SPACE",
    "CUDA_ERROR_INVALID_PC",
    "CUDA_ERROR_ASSERT",
    "CUDA_ERROR_UNKNOWN",
    "an illegal memory access was encountered",
    "unspecified launch failure",
    "the launch timed out and was terminated",
    "uncorrectable ECC error encountered",
    "uncorrectable NVLink error",
    "hardware stack error",
    "an illegal instruction was encountered",
    "misaligned address",
    "device-side assert triggered",
};

}  // namespace

bool is_device_fault(const quarn::Error& error) {
  for (const std::string& message : error.chain()) {
    for (std::string_view fault : kFaults) {
      if (message.find(fault) != std::string::npos) return true;
    }
  }
  return false;
}

}  // namespace zk_pow::gpu::device
