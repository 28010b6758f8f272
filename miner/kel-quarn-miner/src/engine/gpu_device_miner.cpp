#include "kel_quarn_miner/engine/gpu_device_miner.hpp"

namespace kel_quarn_miner::engine {

quarn::Result<DeviceMinerFactory> gpu_device_miner_factory(std::shared_ptr<zk_pow::gpu::device::Device> device) {
  (void)device;
  // AsyncGpuMiner2 (per-job setup, attempt lanes, proof assembly) is not part
  // of this build yet; an adapter from it to DeviceMiner goes here.
  return quarn::Error("GPU attempt pipeline (AsyncGpuMiner2) is not available in this build; cannot mine");
}

}  // namespace kel_quarn_miner::engine
