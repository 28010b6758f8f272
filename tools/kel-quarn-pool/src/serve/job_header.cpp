/*
 * Builds a job header. With a seed, the bytes are derived from seed, login and sequence by SHA-256
 * in counter blocks; without one, they come from the OpenSSL random generator. The share nbits is
 * then written at a fixed offset.
 */
#include "kel_quarn_pool/serve/job_header.hpp"

#include <openssl/rand.h>
#include <openssl/sha.h>

#include <algorithm>
#include <string_view>

namespace kel_quarn_pool::serve {
namespace {

// Little-endian: the lowest byte goes first.
void append_u64(std::string& out, std::uint64_t v) {
  for (int i = 0; i < 8; ++i) out.push_back(static_cast<char>(v >> (8 * i)));
}

// The length prefix keeps adjacent fields from blending, so "ab"+"c" and "a"+"bc" hash
// differently.
void append_text(std::string& out, std::string_view text) {
  append_u64(out, text.size());
  out.append(text);
}

}  // namespace

quarn::Result<HeaderBytes> make_header(const std::optional<std::string>& seed, const std::string& login, std::uint64_t sequence,
                        std::uint32_t nbits) {
  HeaderBytes header{};
  if (seed) {
    // One digest fills each 32-byte block; the last block is cut to fit the header.
    for (std::uint64_t block = 0; block * SHA256_DIGEST_LENGTH < header.size(); ++block) {
      std::string message;
      append_text(message, *seed);
      append_text(message, login);
      append_u64(message, sequence);
      append_u64(message, block);
      std::array<std::uint8_t, SHA256_DIGEST_LENGTH> digest{};
      SHA256(reinterpret_cast<const unsigned char*>(message.data()), message.size(), digest.data());
      const std::size_t offset = block * digest.size();
      std::copy_n(digest.begin(), std::min(digest.size(), header.size() - offset), header.begin() + offset);
    }
  } else if (RAND_bytes(header.data(), static_cast<int>(header.size())) != 1) {
    return quarn::Error("the system random generator failed");
  }
  // Bytes 72 to 75 hold nbits little-endian, overwriting the hashed or random bytes there.
  for (int i = 0; i < 4; ++i) header[72 + i] = static_cast<std::uint8_t>(nbits >> (8 * i));
  return header;
}

}  // namespace kel_quarn_pool::serve
