#pragma once
// Named loggers, one per module path ("zk_pow::api::sanity_checks"), all writing
// one line per record to standard error:
//   [2026-12-12T12:50:53.123Z INFO ] message
// The filter comes from SPDLOG_LEVEL ("info" when unset): a level, or
// "logger=level" directives separated by commas.

#include <spdlog/spdlog.h>

#include <memory>
#include <string_view>

namespace quarn::log {

// Installs the shared sink and reads the filter; safe to call more than once.
// Loggers asked for before this call are created with the same sink.
void init();

// The logger named by a module path, created on first use.
std::shared_ptr<spdlog::logger> get(std::string_view module_path);

}  // namespace quarn::log
