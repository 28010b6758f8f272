/*
 * Computes a BLAKE3 digest by running the external `b3sum` command on a temporary file and parsing
 * its hex output back into 32 bytes. With a key, the key is written to its own file and fed to
 * `--keyed` on standard input. Any failure throws `std::runtime_error`.
 */
#include "b3sum.hpp"

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>
#include <unistd.h>

namespace zk_pow::reference::testing {
namespace {

void write_file(const std::filesystem::path& path, std::span<const std::uint8_t> bytes) {
  std::ofstream out(path, std::ios::binary);
  out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

}  // namespace

std::array<std::uint8_t, 32> b3sum(std::span<const std::uint8_t> data,
                                   const std::optional<std::array<std::uint8_t, 32>>& key) {
  // The directory is named after the process id, so parallel test processes use separate files.
  // Calls within one process reuse the same directory.
  const auto dir = std::filesystem::temp_directory_path() /
                   ("zk_pow_reference_b3sum_" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  write_file(dir / "data", data);
  std::string command = "b3sum --no-names ";
  if (key) {
    write_file(dir / "key", *key);
    // The key file is redirected to standard input, which is where `--keyed` takes its 32 key
    // bytes from.
    command += "--keyed '" + (dir / "data").string() + "' < '" + (dir / "key").string() + "'";
  } else {
    command += "'" + (dir / "data").string() + "'";
  }
  FILE* pipe = ::popen(command.c_str(), "r");
  if (pipe == nullptr) throw std::runtime_error("cannot run b3sum");
  char hex[65] = {};
  // `--no-names` leaves the hex digest at the start of the output, so the first 64 characters are
  // the whole digest.
  const std::size_t got = std::fread(hex, 1, 64, pipe);
  const int status = ::pclose(pipe);
  // The directory is removed before the result is checked, so a failed run leaves no files behind.
  std::filesystem::remove_all(dir);
  if (got != 64 || status != 0) throw std::runtime_error("b3sum failed: " + command);
  std::array<std::uint8_t, 32> digest{};
  // Each pair of hex characters becomes one byte, in output order. For example, "a0" at position 0
  // becomes `digest[0] = 0xA0`.
  for (std::size_t i = 0; i < 32; ++i) digest[i] = static_cast<std::uint8_t>(std::stoul(std::string(hex + 2 * i, 2), nullptr, 16));
  return digest;
}

}  // namespace zk_pow::reference::testing
