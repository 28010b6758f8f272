#pragma once
// A scratch folder and the shell, for tests whose peers are command-line tools.

#include <cstdint>
#include <filesystem>
#include <span>
#include <string>
#include <vector>

namespace kel_quarn_pool::testing {

class ScratchDir {
 public:
  ScratchDir();
  ~ScratchDir();
  ScratchDir(const ScratchDir&) = delete;
  ScratchDir& operator=(const ScratchDir&) = delete;
  std::filesystem::path operator/(const std::string& name) const { return path_ / name; }
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

// Runs the command with /bin/sh; returns its exit status (-1 if it did not exit).
int run_shell(const std::string& command);

std::vector<std::uint8_t> read_file(const std::filesystem::path& path);
void write_file(const std::filesystem::path& path, std::span<const std::uint8_t> bytes);
void write_file(const std::filesystem::path& path, const std::string& text);

}  // namespace kel_quarn_pool::testing
