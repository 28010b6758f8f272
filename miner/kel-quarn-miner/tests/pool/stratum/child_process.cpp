/*
 * Runs outside programs for the stratum tests. ChildProcess spawns a long-lived program with pipes
 * on its input and merged output, keeps everything it prints, and lets a test wait for a line or
 * write to it; its destructor terminates and reaps the child. ScratchDir makes a unique temporary
 * folder and removes it on destruction. The output buffer only grows, so wait_for_line searches
 * all output read so far, and a second call with the same needle returns the same line.
 */
#include "child_process.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <stdexcept>

extern char** environ;

namespace kel_quarn_miner::pool::stratum::testing {

ChildProcess::ChildProcess(const std::vector<std::string>& argv) {
  int in_pipe[2], out_pipe[2];
  // O_CLOEXEC keeps these descriptors out of the child. The dup2 copies onto 0, 1 and 2 do not
  // inherit that flag, so only they survive exec.
  if (::pipe2(in_pipe, O_CLOEXEC) != 0 || ::pipe2(out_pipe, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, in_pipe[0], 0);
  posix_spawn_file_actions_adddup2(&actions, out_pipe[1], 1);
  posix_spawn_file_actions_adddup2(&actions, out_pipe[1], 2);
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  // posix_spawnp searches PATH and passes on this process's environment; a nonzero rc means the
  // spawn failed.
  int rc = posix_spawnp(&pid_, args[0], &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(in_pipe[0]);
  ::close(out_pipe[1]);
  // The child's ends were closed just above, so a read here returns end of file once the child
  // exits.
  input_ = in_pipe[1];
  output_fd_ = out_pipe[0];
  if (rc != 0) throw std::runtime_error("cannot start " + argv[0]);
}

ChildProcess::~ChildProcess() {
  if (pid_ > 0) {
    ::kill(pid_, SIGTERM);
    int status = 0;
    ::waitpid(pid_, &status, 0);
  }
  if (input_ >= 0) ::close(input_);
  if (output_fd_ >= 0) ::close(output_fd_);
}

bool ChildProcess::read_more(std::chrono::milliseconds limit) {
  pollfd p{output_fd_, POLLIN, 0};
  // A timeout or a poll error gives false. A hangup also wakes poll, and the read below then
  // returns 0.
  if (::poll(&p, 1, static_cast<int>(limit.count())) != 1) return false;
  char buf[4096];
  ssize_t n = ::read(output_fd_, buf, sizeof buf);
  if (n <= 0) return false;
  output_.append(buf, static_cast<size_t>(n));
  return true;
}

std::string ChildProcess::wait_for_line(const std::string& needle, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    size_t at = output_.find(needle);
    if (at != std::string::npos) {
      size_t begin = output_.rfind('\n', at);
      // Example: with output "a\nxyz\n" and needle "y" at 3, rfind gives 1, so begin is 2; find
      // gives 5, so the result is "xyz". A match on a line with no line feed yet keeps reading.
      begin = begin == std::string::npos ? 0 : begin + 1;
      size_t end = output_.find('\n', at);
      if (end != std::string::npos) return output_.substr(begin, end - begin);
    }
    // The remaining time is recomputed on each pass, so all reads together stay within `limit`.
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0 || !read_more(left)) return {};
  }
}

void ChildProcess::write_input(const std::string& text) {
  size_t done = 0;
  while (done < text.size()) {
    // write may take only part of the text, so the loop resumes from `done`.
    ssize_t n = ::write(input_, text.data() + done, text.size() - done);
    if (n <= 0) throw std::runtime_error("write to child failed");
    done += static_cast<size_t>(n);
  }
}

int run_shell(const std::string& command) {
  int status = std::system(command.c_str());
  // std::system returns a wait status; -1 stands for a shell that did not exit normally, for
  // example one killed by a signal.
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

std::vector<std::uint8_t> read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

void write_file(const std::filesystem::path& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary);
  // The default open mode truncates an existing file, and binary mode writes the text byte for
  // byte.
  out << text;
}

ScratchDir::ScratchDir() {
  std::string pattern = (std::filesystem::temp_directory_path() / "stratum-test-XXXXXX").string();
  // mkdtemp replaces the XXXXXX in place, which is why the pattern is a mutable string.
  if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  path_ = pattern;
}

ScratchDir::~ScratchDir() {
  std::error_code ignored;
  // The error_code overload keeps a failed removal from throwing out of the destructor.
  std::filesystem::remove_all(path_, ignored);
}

}  // namespace kel_quarn_miner::pool::stratum::testing
