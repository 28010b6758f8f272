#pragma once
// A native entry-point table whose every entry refuses: it prints
// "<entry name>: <reason>" to standard error and returns false, as a failing
// back-end does.

#include <zk_pow/gpu/device/native_entry_points.hpp>

namespace zk_pow::gpu::device {

// "not available on the cpu device"
const NativeEntryPoints& natives_unavailable_on_cpu();

// "not built into this program" (a build without the nvcc-compiled units)
const NativeEntryPoints& natives_not_built();

}  // namespace zk_pow::gpu::device
