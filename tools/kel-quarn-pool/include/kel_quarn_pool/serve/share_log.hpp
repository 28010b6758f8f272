#pragma once
// One log line per share, and optionally one JSON line per share in a file.

#include "kel_quarn_pool/serve/share_judge.hpp"

#include <quarn/error.hpp>

#include <cstdio>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

namespace kel_quarn_pool::serve {

struct ShareEvent {
  std::string login;  // label; "-" before authorization
  std::string peer;
  std::string dialect;
  std::string job_id;
  std::optional<RejectCode> code;  // empty: accepted
  std::string reason;
  std::string detail;
  const ShareDecision* decision = nullptr;  // absent when refused before decoding
  std::optional<double> hashrate;
};

class ShareLog {
 public:
  // Appends to `path` when given; the file is created if missing.
  static quarn::Result<ShareLog> open(const std::optional<std::filesystem::path>& path);

  // Thread-safe. The JSON line is flushed at once so that a reader sees it.
  void record(const ShareEvent& event);

 private:
  struct FileCloser {
    void operator()(std::FILE* f) const { std::fclose(f); }
  };
  std::unique_ptr<std::mutex> mutex_ = std::make_unique<std::mutex>();
  std::unique_ptr<std::FILE, FileCloser> file_;
};

}  // namespace kel_quarn_pool::serve
