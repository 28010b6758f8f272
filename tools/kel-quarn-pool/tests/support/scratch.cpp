/*
 * Test helpers for tools run from the shell: a fresh temporary folder per ScratchDir, deleted with
 * everything in it when the object goes, a shell runner that reduces std::system's wait status to
 * an exit code, and whole-file binary reads and writes.
 */
#include "scratch.hpp"

#include <sys/wait.h>

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <stdexcept>

namespace kel_quarn_pool::testing {

ScratchDir::ScratchDir() {
  std::string pattern = (std::filesystem::temp_directory_path() / "kel-quarn-pool-test-XXXXXX").string();
  // mkdtemp replaces the XXXXXX in place inside the string's buffer, so pattern then holds the
  // name of the folder it made.
  if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  path_ = pattern;
}

ScratchDir::~ScratchDir() {
  std::error_code ignored;
  // The error_code overload keeps the destructor from throwing when removal fails.
  std::filesystem::remove_all(path_, ignored);
}

int run_shell(const std::string& command) {
  const int status = std::system(command.c_str());
  // A command ended by a signal has no exit code and yields -1.
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

std::vector<std::uint8_t> read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  // The extra parentheses stop the declaration from being read as a function declaration.
  return std::vector<std::uint8_t>((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

void write_file(const std::filesystem::path& path, std::span<const std::uint8_t> bytes) {
  std::ofstream out(path, std::ios::binary);
  // The file is created or truncated, then the bytes are written exactly, with no newline
  // translation.
  out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

void write_file(const std::filesystem::path& path, const std::string& text) {
  // The string's bytes are written as they are, without a terminating zero.
  write_file(path, std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
}

}  // namespace kel_quarn_pool::testing
