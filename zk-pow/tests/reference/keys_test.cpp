/*
 * Checks each key derivation against the independent `b3sum` tool. The job key is a plain hash of
 * the header followed by the configuration. `b_seed` and `attempt_key` hash two keys joined in
 * order. Matrix roots are keyed hashes of the bytes zero-padded to whole 1024-byte chunks. The
 * streamed zero-matrix root must equal hashing explicit zeros.
 */
#include "zk_pow/reference/a_fill.hpp"
#include "zk_pow/reference/keys.hpp"

#include "b3sum.hpp"

#include <gtest/gtest.h>

#include <vector>

namespace zk_pow::reference {
namespace {

using testing::b3sum;

std::vector<std::uint8_t> counting_bytes(std::size_t len, std::uint8_t start) {
  std::vector<std::uint8_t> bytes(len);
  // Bytes step by 7 from `start` and wrap modulo 256. For example, start 200 gives 200, 207, 214,
  // ..., then 4 after 249.
  for (std::size_t i = 0; i < len; ++i) bytes[i] = static_cast<std::uint8_t>(start + 7 * i);
  return bytes;
}

Key key_from(std::span<const std::uint8_t> bytes) {
  Key key{};
  std::copy_n(bytes.begin(), 32, key.begin());
  return key;
}

TEST(Keys, JobKeyHashesHeaderThenConfiguration) {
  const auto header = counting_bytes(kHeaderLen, 1);
  const auto configuration = counting_bytes(kConfigurationLen, 200);
  std::vector<std::uint8_t> both = header;
  both.insert(both.end(), configuration.begin(), configuration.end());
  EXPECT_EQ(job_key(std::span<const std::uint8_t, kHeaderLen>(header.data(), kHeaderLen),
                    std::span<const std::uint8_t, kConfigurationLen>(configuration.data(), kConfigurationLen)),
            b3sum(both));
}

TEST(Keys, SeedsHashTheTwoKeysInOrder) {
  const Key first = key_from(counting_bytes(32, 3));
  const Key second = key_from(counting_bytes(32, 99));
  std::vector<std::uint8_t> both(first.begin(), first.end());
  both.insert(both.end(), second.begin(), second.end());
  EXPECT_EQ(b_seed(first, second), b3sum(both));
  // Both derivations give the same hash for the same pair of inputs. They differ only in which
  // keys callers pass.
  EXPECT_EQ(attempt_key(first, second), b3sum(both));
}

TEST(Keys, MatrixRootIsKeyedHashOfZeroExtendedBytes) {
  const Key key = key_from(counting_bytes(32, 42));
  for (const std::size_t len : {2048u, 1500u, 5 * 1024u + 7u}) {
    const auto bytes = counting_bytes(len, 5);
    std::vector<std::uint8_t> padded = bytes;
    // The length is rounded up to a whole chunk: 1500 becomes 2048, 5127 becomes 6144, and 2048
    // stays as it is.
    padded.resize((len + 1023) / 1024 * 1024, 0);
    EXPECT_EQ(matrix_root(key, bytes), b3sum(padded, key)) << "length " << len;
  }
}

TEST(Keys, ZeroRootStreamsTheSameBytes) {
  const Key key = key_from(counting_bytes(32, 17));
  // The lengths cover just past one chunk, exactly 64 KiB, and two sizes that end partway into a
  // chunk.
  for (const std::size_t len : {1025u, 65536u, 70000u, 200u * 1024u + 1u}) {
    EXPECT_EQ(zero_matrix_root(key, len), matrix_root(key, std::vector<std::uint8_t>(len, 0))) << "length " << len;
  }
  // `b_root` takes k then n here, so the root covers 64 * 40 = 2560 zero bytes.
  EXPECT_EQ(b_root(key, 64, 40), zero_matrix_root(key, 64 * 40));
}

TEST(Keys, ARootCommitsToTheSignedBytes) {
  const Key key = key_from(counting_bytes(32, 8));
  const auto a = a_fill(3000, 5, 6);
  std::vector<std::uint8_t> padded(a.begin(), a.end());
  // 3000 bytes pad to 3072. Each int8 value is hashed as its two's-complement byte, so -1 becomes
  // 0xFF.
  padded.resize(3072, 0);
  EXPECT_EQ(a_root(key, a), b3sum(padded, key));
}

}  // namespace
}  // namespace zk_pow::reference
