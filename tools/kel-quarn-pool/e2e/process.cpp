/*
 * Starts a child program with fork and execv, sending its standard output and error to append-mode
 * files that the parent rereads whole on every err() or out() call. wait_for polls the error file
 * until a text appears often enough. wait_exit polls waitpid without blocking and keeps the first
 * status it gets; after that, signal sends nothing and the destructor no longer kills and reaps.
 */
#include "process.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <iterator>
#include <sstream>
#include <stdexcept>
#include <thread>

namespace kel_quarn_pool::e2e {
namespace {

std::string slurp(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

}  // namespace

std::size_t count_of(const std::string& text, const std::string& needle) {
  std::size_t n = 0;
  // Each search resumes after the previous match, so matches never overlap: "aaa" holds "aa" once.
  for (std::size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + needle.size())) ++n;
  return n;
}

Process::Process(std::string name, const std::vector<std::string>& argv, const std::map<std::string, std::string>& env,
                 const std::filesystem::path& logs)
    : name_(std::move(name)), out_path_(logs / (name_ + ".out")), err_path_(logs / (name_ + ".err")) {
  // The pointer array is built before fork; execv needs it to end with a null pointer.
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_ = ::fork();
  if (pid_ < 0) throw std::runtime_error("fork failed");
  if (pid_ == 0) {
    const int out = ::open(out_path_.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
    const int err = ::open(err_path_.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
    ::dup2(out, 1);
    ::dup2(err, 2);
    // Standard input comes from /dev/null, so a child that reads input sees end of file.
    const int null = ::open("/dev/null", O_RDONLY);
    ::dup2(null, 0);
    for (const auto& [key, value] : env) ::setenv(key.c_str(), value.c_str(), 1);
    // Default dispositions and an empty mask, whatever the test runner set.
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    ::signal(SIGINT, SIG_DFL);
    ::signal(SIGTERM, SIG_DFL);
    ::execv(args[0], args.data());
    ::_exit(127);
  }
}

Process::~Process() {
  if (!status_) {
    ::kill(pid_, SIGKILL);
    int raw = 0;
    ::waitpid(pid_, &raw, 0);
  }
}

void Process::signal(int signal_number) const {
  if (!status_) ::kill(pid_, signal_number);
}

std::optional<int> Process::wait_exit(std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!status_) {
    int raw = 0;
    const pid_t done = ::waitpid(pid_, &raw, WNOHANG);
    if (done == pid_) {
      // Example: exit(0) gives 0, while death by SIGINT (2) gives 130.
      status_ = WIFEXITED(raw) ? WEXITSTATUS(raw) : 128 + WTERMSIG(raw);
      break;
    }
    if (std::chrono::steady_clock::now() >= deadline) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return status_;
}

std::string Process::err() const { return slurp(err_path_); }
std::string Process::out() const { return slurp(out_path_); }

bool Process::wait_for(const std::string& needle, std::chrono::milliseconds limit, std::size_t count,
                       std::chrono::milliseconds step) const {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    // Rereads the whole error file on every step.
    if (count_of(err(), needle) >= count) return true;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(step);
  }
}

}  // namespace kel_quarn_pool::e2e
