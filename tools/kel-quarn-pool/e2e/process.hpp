#pragma once
// A program run by an end-to-end test: its standard output and error go to
// files that the test reads while the program runs.

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace kel_quarn_pool::e2e {

class Process {
 public:
  // Starts argv[0] (a path) with the environment plus `env`; its standard
  // output goes to <logs>/<name>.out and its standard error to <logs>/<name>.err.
  Process(std::string name, const std::vector<std::string>& argv, const std::map<std::string, std::string>& env,
          const std::filesystem::path& logs);
  ~Process();  // kills (SIGKILL, by its pid) and reaps it when still running
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;

  void signal(int signal_number) const;
  // The exit status (128 + n for death by signal n), or none if it is still
  // running when the time is up.
  std::optional<int> wait_exit(std::chrono::milliseconds limit);

  std::string err() const;
  std::string out() const;
  // Waits until standard error holds `needle` at least `count` times,
  // looking every `step`.
  bool wait_for(const std::string& needle, std::chrono::milliseconds limit, std::size_t count = 1,
                std::chrono::milliseconds step = std::chrono::milliseconds(100)) const;
  const std::string& name() const { return name_; }

 private:
  std::string name_;
  std::filesystem::path out_path_;
  std::filesystem::path err_path_;
  pid_t pid_ = -1;
  std::optional<int> status_;
};

std::size_t count_of(const std::string& text, const std::string& needle);

}  // namespace kel_quarn_pool::e2e
