/*
 * Test helper that attaches an extra spdlog sink to a named logger for the lifetime of a
 * LogCapture, storing each message as "level|payload". On destruction it detaches the sink and
 * restores the logger's previous level. count and matching search a copy of the lines taken under
 * the sink's mutex.
 */
#pragma once
// Records what a named logger writes, as "level|message" lines (spdlog's level
// names: trace, debug, info, warning, error).

#include <quarn/log.hpp>

#include <spdlog/sinks/base_sink.h>

#include <algorithm>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace kel_test {

class LineSink final : public spdlog::sinks::base_sink<std::mutex> {
 public:
  std::vector<std::string> lines() {
    // Returns a copy under base_sink's mutex, since loggers on other threads may append while a
    // test reads.
    std::lock_guard lock(mutex_);
    return lines_;
  }

 protected:
  void sink_it_(const spdlog::details::log_msg& msg) override {
    // base_sink calls this with its mutex already held. The payload is a view that need not end in
    // a terminator, so it is copied by data and size.
    lines_.push_back(std::string(spdlog::level::to_string_view(msg.level).data()) + "|" +
                     std::string(msg.payload.data(), msg.payload.size()));
  }
  void flush_() override {}

 private:
  std::vector<std::string> lines_;
};

class LogCapture {
 public:
  explicit LogCapture(const std::string& logger = "kel_quarn_miner::engine")
      : logger_(quarn::log::get(logger)), sink_(std::make_shared<LineSink>()), old_level_(logger_->level()) {
    // Trace level lets debug lines reach the sink; the destructor puts back old_level_.
    logger_->set_level(spdlog::level::trace);
    logger_->sinks().push_back(sink_);
  }
  ~LogCapture() {
    auto& sinks = logger_->sinks();
    // Removes only this capture's sink, leaving the logger's other sinks in place.
    sinks.erase(std::remove(sinks.begin(), sinks.end(), sink_), sinks.end());
    logger_->set_level(old_level_);
  }
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  std::vector<std::string> lines() const { return sink_->lines(); }
  // Lines equal to "level|message".
  std::size_t count(const std::string& level, const std::string& message) const {
    const auto all = lines();
    return static_cast<std::size_t>(std::count(all.begin(), all.end(), level + "|" + message));
  }
  // Lines containing `fragment`, in order.
  std::vector<std::string> matching(const std::string& fragment) const {
    std::vector<std::string> out;
    for (const auto& line : lines()) {
      if (line.find(fragment) != std::string::npos) out.push_back(line);
    }
    return out;
  }

 private:
  std::shared_ptr<spdlog::logger> logger_;
  std::shared_ptr<LineSink> sink_;
  spdlog::level::level_enum old_level_;
};

}  // namespace kel_test
