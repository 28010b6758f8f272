#pragma once

#include <zk_pow/gpu/device/device.hpp>

#include <memory>
#include <string_view>

namespace zk_pow::gpu::device {

// "cuda" or "cpu"; any other name is an error.
quarn::Result<std::shared_ptr<Device>> make_device(std::string_view backend);

}  // namespace zk_pow::gpu::device
