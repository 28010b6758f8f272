#pragma once
// The monitoring service of a running miner: the "monitor" thread that
// samples the rig once a second and the HTTP API that serves its snapshots.

#include "kel_quarn_miner/engine/rig_view.hpp"
#include "kel_quarn_miner/engine/thermal.hpp"
#include "kel_quarn_miner/monitor/http_api.hpp"
#include "kel_quarn_miner/monitor/sampler.hpp"

#include <quarn/error.hpp>

#include <atomic>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace zk_pow::gpu::device {
class Device;
}

namespace kel_quarn_miner::monitor {

struct ApiOptions {
  std::string bind;                  // HOST:PORT
  std::optional<std::string> token;  // Bearer token every data request must carry
};

// What start-up knows of the rig besides what the engine shows.
struct RigDescription {
  std::string version;
  PoolSnapshot pool;
  std::vector<std::string> login_users;  // user, devfee
  std::shared_ptr<zk_pow::gpu::device::Device> device;
  std::string nvml_library = kNvmlLibrary;
};

class Monitor {
 public:
  // Binds the API address (a taken port fails here, before mining starts).
  static quarn::Result<std::unique_ptr<Monitor>> open(const ApiOptions& options, RigDescription rig);
  ~Monitor();  // stops the monitor thread and the API

  // Starts sampling and serving the rig the engine shows.
  quarn::Result<void> start(const engine::RigView& view);
  engine::RigObserver observer();

  std::uint16_t port() const { return server_->port(); }

 private:
  Monitor(ApiOptions options, RigDescription rig, std::unique_ptr<ApiServer> server);

  ApiOptions options_;
  RigDescription rig_;
  std::unique_ptr<ApiServer> server_;
  std::shared_ptr<SnapshotBoard> board_ = std::make_shared<SnapshotBoard>();
  std::shared_ptr<std::atomic<bool>> stop_ = std::make_shared<std::atomic<bool>>(false);
  std::thread sampler_;
};

// The readings of the temperature limit: each GPU's temperature from the
// management library, by its PCI bus id when known (else by its ordinal as
// the library's index), rounded to whole degrees.
engine::TemperatureReader nvml_temperature_reader(std::shared_ptr<const Nvml> nvml,
                                                  std::map<std::size_t, std::optional<std::string>> bus_ids);

// --list-devices: one block per device of `device_list` (blank: every device)
// with its name, compute capability, memory, tile and fingerprint product for
// the shape, and why. Printed to `out`.
quarn::Result<void> list_devices(zk_pow::gpu::device::Device& device, const std::string& device_list,
                                 std::size_t m, std::size_t n, std::optional<std::size_t> k,
                                 std::optional<std::uint16_t> noise_rank, std::string& out);

}  // namespace kel_quarn_miner::monitor
