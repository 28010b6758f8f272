#pragma once
// What the engine receives from the command line: one plan per selected GPU
// and the switches that shape its logging and reporting.

#include "kel_quarn_miner/config/matmul_shape.hpp"

#include <cstddef>
#include <vector>

namespace kel_quarn_miner::config {

struct DevicePlan {
  std::size_t device = 0;  // CUDA ordinal
  MatmulShape shape;
  friend bool operator==(const DevicePlan&, const DevicePlan&) = default;
};

struct EngineConfig {
  std::vector<DevicePlan> plans;  // in the order of the device list
  bool report_hashrate = true;
  bool log_devfee = false;
  bool log_shares = false;
  bool stats_detail = true;
};

}  // namespace kel_quarn_miner::config
