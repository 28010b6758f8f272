#pragma once
// Whether a failure is the GPU's own fault (an illegal address, a failed
// launch, an uncorrectable ECC error, ...) rather than a problem of the set-up
// (driver, module, shape, memory, configuration). Only the former calls for
// the advice about Xid errors and GPU resets.

#include <quarn/error.hpp>

#include <string_view>

namespace zk_pow::gpu::device {

// True when a message of the error's chain carries the driver's name of a
// device fault or the runtime's text for one.
bool is_device_fault(const quarn::Error& error);

}  // namespace zk_pow::gpu::device
