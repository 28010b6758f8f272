/*
 * Attaches a ring-buffer sink holding 1000 records to the stratum logger for the lifetime of a
 * LogCapture and raises the logger to trace meanwhile. Each record is formatted as its level name,
 * a space and the message. contains searches the buffered lines for a level prefix and a piece of
 * text.
 */
#include "log_capture.hpp"

#include <quarn/log.hpp>

#include <algorithm>

namespace kel_quarn_miner::pool::stratum::testing {
namespace {

spdlog::logger& logger() { return *quarn::log::get("kel_quarn_miner::pool::stratum"); }

}  // namespace

LogCapture::LogCapture() : sink_(std::make_shared<spdlog::sinks::ringbuffer_sink_mt>(1000)) {
  sink_->set_pattern("%l %v");
  previous_level_ = logger().level();
  logger().sinks().push_back(sink_);
  logger().set_level(spdlog::level::trace);
}

LogCapture::~LogCapture() {
  auto& sinks = logger().sinks();
  // Erase-remove by pointer detaches only this capture's sink and leaves every other sink
  // attached.
  sinks.erase(std::remove(sinks.begin(), sinks.end(), sink_), sinks.end());
  logger().set_level(static_cast<spdlog::level::level_enum>(previous_level_));
}

std::vector<std::string> LogCapture::lines() const { return sink_->last_formatted(); }

bool LogCapture::contains(const std::string& level, const std::string& text) const {
  auto all = lines();
  return std::any_of(all.begin(), all.end(), [&](const std::string& line) {
    // rfind at position 0 is a prefix test; the trailing space stops a level name from matching a
    // longer name that begins with it.
    return line.rfind(level + " ", 0) == 0 && line.find(text) != std::string::npos;
  });
}

}  // namespace kel_quarn_miner::pool::stratum::testing
