/*
 * Gives the stratum code one shared logger for its namespace.
 */
#pragma once

#include <quarn/log.hpp>

namespace kel_quarn_miner::pool::stratum {

inline spdlog::logger& stratum_logger() {
  // A function-local static, so the logger is fetched once, on the first call, and every later
  // call reuses the same handle.
  static const auto logger = quarn::log::get("kel_quarn_miner::pool::stratum");
  return *logger;
}

}  // namespace kel_quarn_miner::pool::stratum
