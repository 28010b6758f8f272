/*
 * Flushes all spdlog loggers and both the C++ and C standard streams, then exits through _Exit,
 * which runs no destructors or atexit handlers, so anything not flushed first would be lost.
 */
#include "kel_quarn_miner/engine/process_exit.hpp"

#include <spdlog/spdlog.h>

#include <cstdio>
#include <cstdlib>
#include <iostream>

namespace kel_quarn_miner::engine {

void flush_standard_streams() {
  spdlog::apply_all([](const std::shared_ptr<spdlog::logger>& logger) { logger->flush(); });
  std::cout.flush();
  std::cerr.flush();
  std::fflush(stdout);
  std::fflush(stderr);
}

void flush_and_exit(int status) {
  flush_standard_streams();
  std::_Exit(status);
}

}  // namespace kel_quarn_miner::engine
