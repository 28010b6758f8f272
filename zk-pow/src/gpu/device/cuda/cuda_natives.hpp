#pragma once

#include <zk_pow/gpu/device/native_entry_points.hpp>

namespace zk_pow::gpu::device::cuda {

// The nvcc-compiled native back-ends.
const NativeEntryPoints& native_entry_points();

}  // namespace zk_pow::gpu::device::cuda
