#pragma once
// The real CUDA device: the driver API from the driver library, loaded with
// dlopen at first use (its absence is an error value naming the library), and
// the CUDA runtime linked into the program.

#include <zk_pow/gpu/device/device.hpp>

#include <memory>
#include <string>

namespace zk_pow::gpu::device {

inline constexpr const char* kDriverLibrary = "libcuda.so.1";

std::shared_ptr<Device> make_cuda_device(std::string driver_library = kDriverLibrary);

}  // namespace zk_pow::gpu::device
