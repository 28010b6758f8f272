// The A commitment on the device (chunk pass plus reduce passes, driven as the
// launch layer drives them) and the single-compression test kernel.

#include "kernel_launch.hpp"

#include <quarn_blake3/hasher.hpp>
#include <quarn_blake3/merkle.hpp>

#include <gtest/gtest.h>

#include <array>
#include <cstring>

namespace zk_pow::kernels_test {
namespace {

using quarn_blake3::Hash;

// Fixed key with bytes 0xA0 + 7i, truncated to 8 bits, shared by the device runs and the library
// checks.
Hash test_key() {
  Hash key{};
  for (std::size_t i = 0; i < key.size(); ++i) key[i] = static_cast<std::uint8_t>(0xA0 + 7 * i);
  return key;
}

// Byte copy of the 32-byte hash into eight words in host byte order, the form the test kernel
// takes its chaining value in.
std::array<std::uint32_t, 8> words_of(const Hash& h) {
  std::array<std::uint32_t, 8> w{};
  std::memcpy(w.data(), h.data(), 32);
  return w;
}

Hash hash_of(const std::uint32_t* w) {
  Hash h{};
  std::memcpy(h.data(), w, 32);
  return h;
}

// What launch_hash_a does: chunk pass into ping, then reduce passes swapping
// buffers, the root flag on the pass over two nodes.
Hash device_root(std::vector<std::uint8_t> a, const Hash& key) {
  // Number of 1024-byte chunks, rounded up: 3000 bytes gives 3, with the last chunk partly filled.
  const std::uint64_t chunks = (a.size() + 1023) / 1024;
  std::vector<std::uint8_t> ping(chunks * 32), pong(chunks * 32);
  std::vector<std::uint8_t> key_buf(key.begin(), key.end());
  // One single-thread block per chunk, each writing a 32-byte value into ping.
  launch("hash_a_chunks_kernel", dim3(u32(chunks)), dim3(1), 0, a.data(), u32(a.size()), u32(chunks), key_buf.data(),
         ping.data());
  std::uint8_t* src = ping.data();
  std::uint8_t* dst = pong.data();
  // Each level has count / 2 + count % 2 nodes, so 5 chunks go 5, 3, 2, 1 in three passes, and
  // only the pass with count 2 sets the root flag. With one chunk no pass runs and the chunk value
  // is returned.
  for (std::uint64_t count = chunks; count > 1; count = count / 2 + count % 2) {
    launch("hash_a_reduce_kernel", dim3(u32(count / 2)), dim3(1), 0, static_cast<const std::uint8_t*>(src), dst,
           static_cast<const std::uint8_t*>(key_buf.data()), u32(count), u32(count == 2 ? 1 : 0));
    // The output of each pass becomes the next input, so src always holds the newest level.
    std::swap(src, dst);
  }
  Hash root{};
  std::memcpy(root.data(), src, 32);
  return root;
}

std::vector<std::uint8_t> message_bytes(std::size_t len, std::uint64_t seed) {
  const auto b = pseudo_random_bytes(len, seed);
  return std::vector<std::uint8_t>(b.begin(), b.end());
}

TEST(HashKernels, RootEqualsTheKeyedTreeOfTheZeroExtendedMatrix) {
  // 2, 3, 5 and 41 chunks, and 3000 bytes (three chunks, the last zero-extended).
  for (const std::size_t len : {2048u, 3072u, 5120u, 41u * 1024u + 17u, 3000u}) {
    SCOPED_TRACE(len);
    // The expected roots are built from the zero-padded bytes, while the device gets the unpadded
    // bytes and their length.
    const auto a = message_bytes(len, len);
    const auto padded = quarn_blake3::merkle::pad_to_chunk_boundary(a);
    const Hash root = device_root(a, test_key());
    EXPECT_EQ(root, quarn_blake3::merkle::MerkleTree::create(padded, test_key()).root());
    EXPECT_EQ(root, quarn_blake3::blake3_digest(padded, test_key()));
  }
}

TEST(HashKernels, ThreeThousandBytesAreHashedWithTheirZeroPadding) {
  const auto a = message_bytes(3000, 3);
  // The root differs from the digest of the unpadded bytes, so the padding zeros enter the root.
  EXPECT_NE(device_root(a, test_key()), quarn_blake3::blake3_digest(a, test_key()));
}

TEST(HashKernels, SingleChunkStopsAtTheNonRootChunkValue) {
  const auto a = message_bytes(700, 5);
  const auto padded = quarn_blake3::merkle::pad_to_chunk_boundary(a);
  const Hash root = device_root(a, test_key());
  // 700 bytes make a single chunk, so the result is chunk 0's value without a root flag, which
  // differs from the keyed digest.
  EXPECT_EQ(root, quarn_blake3::Blake3Hasher::with_key(test_key()).chunk_cv(padded, 0));
  EXPECT_NE(root, quarn_blake3::blake3_digest(padded, test_key()));
}

TEST(HashKernels, TestKernelRunsOneCompression) {
  const Hash key = test_key();
  const auto message = message_bytes(64, 11);
  std::array<std::uint32_t, 16> m{};
  // The 64 message bytes become the 16 block words; their halves are also the left and right
  // children for the parent case.
  std::memcpy(m.data(), message.data(), 64);
  const auto left = std::span(message).first<32>();
  const auto right = std::span(message).last<32>();
  Hash l{}, r{};
  std::copy(left.begin(), left.end(), l.begin());
  std::copy(right.begin(), right.end(), r.begin());
  const auto hasher = quarn_blake3::Blake3Hasher::with_key(key);
  struct Case {
    std::uint32_t flags;
    Hash expected;
  };
  // flags 27: a one-block keyed hash; flags 20: a keyed parent node.
  for (const Case& c : {Case{27, quarn_blake3::blake3_digest(message, key)}, Case{20, hasher.parent_cv(l, r)}}) {
    SCOPED_TRACE(c.flags);
    // The chaining value starts as the key words; with counter 0, the flags choose between a
    // one-block hash and a parent node.
    auto cv = words_of(key);
    std::array<std::uint32_t, 8> out{};
    launch("blake3_test_kernel", dim3(1), dim3(32), 0, static_cast<const std::uint32_t*>(m.data()),
           static_cast<const std::uint32_t*>(cv.data()), c.flags, u32(0), out.data());
    EXPECT_EQ(hash_of(out.data()), c.expected);
  }
}

}  // namespace
}  // namespace zk_pow::kernels_test
