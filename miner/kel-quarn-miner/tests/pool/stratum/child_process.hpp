#pragma once
// Command-line peers for tests: a long-running child with pipes (openssl
// s_server), one-shot shell commands (zstd, gzip, base64), and a scratch folder.

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace kel_quarn_miner::pool::stratum::testing {

class ChildProcess {
 public:
  // Starts argv[0] (searched in PATH) with its standard input and its merged
  // standard output and error connected to pipes.
  explicit ChildProcess(const std::vector<std::string>& argv);
  ~ChildProcess();  // kills the child (by its pid) and reaps it
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  // Reads output until some line contains `needle`; returns the first such line,
  // or an empty text when the child ends or the time runs out first.
  std::string wait_for_line(const std::string& needle, std::chrono::milliseconds limit);
  // Everything read so far.
  const std::string& output() const { return output_; }
  void write_input(const std::string& text);

 private:
  bool read_more(std::chrono::milliseconds limit);

  pid_t pid_ = -1;
  int input_ = -1;
  int output_fd_ = -1;
  std::string output_;
};

// Runs `command` with /bin/sh; returns its exit status.
int run_shell(const std::string& command);

std::vector<std::uint8_t> read_file(const std::filesystem::path& path);
void write_file(const std::filesystem::path& path, const std::string& text);

// A fresh folder under the system temporary folder, removed when dropped.
class ScratchDir {
 public:
  ScratchDir();
  ~ScratchDir();
  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path operator/(const std::string& name) const { return path_ / name; }

 private:
  std::filesystem::path path_;
};

}  // namespace kel_quarn_miner::pool::stratum::testing
