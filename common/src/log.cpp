/*
 * Builds the one standard-error sink that every named logger shares, and the formatter that stamps
 * each record with a UTC time to milliseconds and a five-character level name. shared_sink creates
 * the sink on first need and installs the same pattern as the registry default, so loggers created
 * by get before or after init format alike. init sets the global level to info and then lets
 * SPDLOG_LEVEL override it; get returns a registered logger or creates one on the shared sink.
 * g_mutex guards g_sink, and both callers of shared_sink hold it.
 */
#include "quarn/log.hpp"

#include <spdlog/cfg/env.h>
#include <spdlog/pattern_formatter.h>
#include <spdlog/sinks/stdout_color_sinks.h>

#include <cstdlib>
#include <mutex>
#include <unistd.h>

namespace quarn::log {
namespace {

// Upper-case level names padded to five characters ("WARN ", "INFO ").
class LevelFlag final : public spdlog::custom_flag_formatter {
 public:
  // Always appends exactly five characters; critical prints as "ERROR" just like err, and any
  // other level value, off included, prints as "OFF  ".
  void format(const spdlog::details::log_msg& msg, const std::tm&, spdlog::memory_buf_t& dest) override {
    std::string_view name;
    switch (msg.level) {
      case spdlog::level::trace: name = "TRACE"; break;
      case spdlog::level::debug: name = "DEBUG"; break;
      case spdlog::level::info: name = "INFO "; break;
      case spdlog::level::warn: name = "WARN "; break;
      case spdlog::level::err: name = "ERROR"; break;
      case spdlog::level::critical: name = "ERROR"; break;
      default: name = "OFF  "; break;
    }
    dest.append(name.data(), name.data() + name.size());
  }
  // The flag keeps no state, so a fresh instance is a complete copy when the pattern formatter is
  // cloned.
  std::unique_ptr<custom_flag_formatter> clone() const override { return std::make_unique<LevelFlag>(); }
};

bool want_colour() {
  // NO_COLOR is checked first, so with both variables set colour is off; with neither set, colour
  // follows whether standard error is a terminal.
  if (std::getenv("NO_COLOR") != nullptr) return false;
  if (std::getenv("CLICOLOR_FORCE") != nullptr) return true;
  return isatty(STDERR_FILENO) != 0;
}

std::unique_ptr<spdlog::formatter> make_formatter() {
  auto f = std::make_unique<spdlog::pattern_formatter>(spdlog::pattern_time_type::utc);
  f->add_flag<LevelFlag>('L');
  // %^ and %$ bound the coloured span, so only the level name is coloured; %e is milliseconds, and
  // the time is UTC from the constructor, matching the literal Z.
  f->set_pattern("[%Y-%m-%dT%H:%M:%S.%eZ %^%L%$] %v");
  return f;
}

std::mutex g_mutex;
spdlog::sink_ptr g_sink;

// Callers must hold g_mutex; after the first call the same sink pointer is returned every time.
spdlog::sink_ptr shared_sink() {
  if (!g_sink) {
    auto sink = std::make_shared<spdlog::sinks::stderr_color_sink_mt>(want_colour() ? spdlog::color_mode::always
                                                                                     : spdlog::color_mode::never);
    sink->set_formatter(make_formatter());
    g_sink = sink;
    // Loggers take the registry's formatter when they are initialised; make
    // it ours so that no logger falls back to spdlog's default pattern.
    spdlog::set_formatter(make_formatter());
  }
  return g_sink;
}

}  // namespace

void init() {
  std::lock_guard lock(g_mutex);
  shared_sink();
  // Order matters: the global default goes first so that the environment's directives override it;
  // a second init resets to info and reapplies them.
  spdlog::set_level(spdlog::level::info);
  spdlog::cfg::load_env_levels();  // SPDLOG_LEVEL, applied to existing and future loggers
}

std::shared_ptr<spdlog::logger> get(std::string_view module_path) {
  std::string name(module_path);
  // The lookup without the lock serves the common case; repeating it under the lock keeps two
  // threads asking for the same new name from each creating a logger.
  if (auto existing = spdlog::get(name)) return existing;
  std::lock_guard lock(g_mutex);
  if (auto existing = spdlog::get(name)) return existing;
  auto logger = std::make_shared<spdlog::logger>(name, shared_sink());
  spdlog::initialize_logger(logger);  // takes the level configured for this name
  return logger;
}

}  // namespace quarn::log
