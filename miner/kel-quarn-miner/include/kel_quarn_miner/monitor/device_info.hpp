#pragma once
// What the miner knows of a GPU before it mines on it: its name, memory and
// PCI bus id, and which fingerprint product it will run for a shape and why.

#include "kel_quarn_miner/config/engine_config.hpp"
#include "kel_quarn_miner/monitor/snapshot.hpp"

#include <cstdint>
#include <optional>
#include <string>

namespace zk_pow::gpu::device {
class Device;
}

namespace kel_quarn_miner::monitor {

struct DeviceIdentity {
  std::string name;
  std::optional<std::uint64_t> memory_bytes;
  std::optional<std::string> pci_bus_id;  // "0000:01:00.0"
};

// On the cuda backend from the driver (name, total memory, bus id); on the cpu
// backend the emulated device, with the host's memory. Unknown figures stay empty.
DeviceIdentity identify(zk_pow::gpu::device::Device& device, unsigned ordinal);

// The product the pipeline runs for `shape`: the fused K-checkpoint variant,
// or the per-checkpoint product and why. `switch_on` says whether
// QUARN_GPU_KCHECKPOINT is (or will be) set for the process.
KernelPath kernel_path(const config::MatmulShape& shape, bool switch_on);

}  // namespace kel_quarn_miner::monitor
