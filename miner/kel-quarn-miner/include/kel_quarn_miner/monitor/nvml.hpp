#pragma once
// GPU telemetry from the NVIDIA management library, loaded at run time. A
// machine without it (no driver, a container without the library, the cpu
// backend) simply has no telemetry: loading reports why, and nothing fails.

#include "kel_quarn_miner/monitor/snapshot.hpp"

#include <memory>
#include <optional>
#include <string>

namespace kel_quarn_miner::monitor {

inline constexpr const char* kNvmlLibrary = "libnvidia-ml.so.1";

class Nvml {
 public:
  // Opens `library` and initialises it; the reason it is not available
  // otherwise. Tests pass the path of a stand-in library.
  static std::shared_ptr<Nvml> load(std::string& why_not, const std::string& library = kNvmlLibrary);
  ~Nvml();
  Nvml(const Nvml&) = delete;
  Nvml& operator=(const Nvml&) = delete;

  // One reading of the GPU with this PCI bus id ("0000:01:00.0"), or, without
  // one, of the GPU at this management-library index. Figures the board does
  // not report stay empty; an unknown GPU gives available = false.
  Telemetry sample(const std::optional<std::string>& pci_bus_id, unsigned index) const;

  struct Api;

 private:
  explicit Nvml(std::unique_ptr<Api> api);
  std::unique_ptr<Api> api_;
};

}  // namespace kel_quarn_miner::monitor
