#pragma once
// Collects the records of the stratum logger as "LEVEL message" lines while alive.

#include <spdlog/sinks/ringbuffer_sink.h>

#include <memory>
#include <string>
#include <vector>

namespace kel_quarn_miner::pool::stratum::testing {

class LogCapture {
 public:
  LogCapture();   // also opens the logger to every level
  ~LogCapture();  // detaches and restores the level
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  std::vector<std::string> lines() const;
  // True when some line starts with `level` + " " and contains `text`.
  bool contains(const std::string& level, const std::string& text) const;

 private:
  std::shared_ptr<spdlog::sinks::ringbuffer_sink_mt> sink_;
  int previous_level_;
};

}  // namespace kel_quarn_miner::pool::stratum::testing
