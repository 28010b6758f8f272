/*
 * Runs the b3sum tool on bytes written to temporary files and returns its hex digest, so tests can
 * compare this library with an independent implementation. The data, and for --keyed the key fed
 * on standard input, go to files named by process id and tag. The output is read through a pipe,
 * and trailing newlines and spaces are stripped. A failing command or a digest that is not 64
 * characters is recorded as a gtest failure.
 */
#include "b3sum.hpp"

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <unistd.h>

namespace quarn_blake3::testing {
namespace {

std::filesystem::path write_temp(std::span<const std::uint8_t> bytes, const char* tag) {
  // The process id keeps concurrent test processes apart; within one process, each call truncates
  // and reuses the same path.
  const auto path = std::filesystem::temp_directory_path() /
                    ("quarn_blake3_" + std::to_string(::getpid()) + "_" + tag);
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  // The stream closes when this returns, so the bytes are flushed before b3sum reads the file.
  return path;
}

}  // namespace

std::string b3sum_hex(std::span<const std::uint8_t> data, const std::optional<Key>& key) {
  const auto data_path = write_temp(data, "data");
  std::string command = "b3sum --no-names ";
  std::filesystem::path key_path;
  if (key) {
    key_path = write_temp(*key, "key");
    command += "--keyed '" + data_path.string() + "' < '" + key_path.string() + "'";
  } else {
    command += "'" + data_path.string() + "'";
  }
  std::string output;
  if (FILE* pipe = ::popen(command.c_str(), "r")) {
    char buf[256];
    while (std::fgets(buf, sizeof buf, pipe) != nullptr) output += buf;
    const int status = ::pclose(pipe);
    // pclose reports the command's exit status, so a nonzero value means b3sum failed.
    EXPECT_EQ(status, 0) << command;
  } else {
    ADD_FAILURE() << "cannot run " << command;
  }
  // The files are removed whether or not the command succeeded.
  std::filesystem::remove(data_path);
  if (key) std::filesystem::remove(key_path);
  while (!output.empty() && (output.back() == '\n' || output.back() == ' ')) output.pop_back();
  EXPECT_EQ(output.size(), 64u) << "unexpected b3sum output: " << output;
  return output;
}

}  // namespace quarn_blake3::testing
