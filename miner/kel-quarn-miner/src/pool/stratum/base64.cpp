#include "kel_quarn_miner/pool/stratum/base64.hpp"

#include <openssl/evp.h>

#include <limits>
#include <stdexcept>

namespace kel_quarn_miner::pool::stratum {

std::string base64_encode(std::span<const std::uint8_t> bytes) {
  // EVP_EncodeBlock takes an int length; proofs are far below that, so a
  // larger input is a programming fault.
  if (bytes.size() > static_cast<std::size_t>(std::numeric_limits<int>::max() / 4 * 3)) {
    throw std::length_error("base64_encode: input too large");
  }
  std::string text(4 * ((bytes.size() + 2) / 3) + 1, '\0');  // + the terminating NUL EVP writes
  int written = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(text.data()), bytes.data(), static_cast<int>(bytes.size()));
  text.resize(static_cast<std::size_t>(written));
  return text;
}

}  // namespace kel_quarn_miner::pool::stratum
