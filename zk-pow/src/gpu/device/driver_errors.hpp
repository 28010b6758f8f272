#pragma once
// Driver result codes (values of CUresult) and their names, for the devices
// that report failures the way the CUDA driver does.

#include <quarn/error.hpp>

#include <string>

namespace zk_pow::gpu::device::driver_errors {

inline constexpr int success = 0;
inline constexpr int invalid_value = 1;
inline constexpr int out_of_memory = 2;
inline constexpr int not_initialized = 3;
inline constexpr int no_device = 100;
inline constexpr int invalid_device = 101;
inline constexpr int invalid_image = 200;
inline constexpr int invalid_context = 201;
inline constexpr int invalid_ptx = 218;
inline constexpr int invalid_handle = 400;
inline constexpr int not_found = 500;
inline constexpr int launch_out_of_resources = 701;
inline constexpr int launch_failed = 719;
inline constexpr int not_supported = 801;
inline constexpr int unknown = 999;

// "CUDA_ERROR_NOT_FOUND"; codes outside the list above give "CUDA_ERROR_<code>".
std::string name(int code);

// An error value carrying the code's name as its message.
quarn::Error error(int code);

}  // namespace zk_pow::gpu::device::driver_errors
