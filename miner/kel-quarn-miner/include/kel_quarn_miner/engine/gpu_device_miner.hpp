#pragma once
// The seam where the GPU attempt pipeline plugs into the engine: for each
// plan, a GpuMinerContext on the given device and an AsyncGpuMiner2 in tail
// mode with its user and developer-fee lanes, behind DeviceMiner.

#include "kel_quarn_miner/engine/device_miner.hpp"

#include <quarn/error.hpp>

#include <memory>

namespace zk_pow::gpu::device {
class Device;
}

namespace kel_quarn_miner::engine {

// The opener of real GPU miners on `device`; each call opens the plan's GPU
// on the calling thread.
quarn::Result<DeviceMinerFactory> gpu_device_miner_factory(std::shared_ptr<zk_pow::gpu::device::Device> device);

}  // namespace kel_quarn_miner::engine
