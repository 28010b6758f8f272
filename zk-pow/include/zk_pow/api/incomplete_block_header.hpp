#pragma once
// A block header without its proof: 76 bytes on the wire. The two hashes are
// stored in the record in the reverse of their wire byte order.

#include <quarn/error.hpp>

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

namespace zk_pow::api {

struct IncompleteBlockHeader {
  static constexpr std::size_t kWireLen = 76;

  std::uint32_t lead_word = 0;
  std::array<std::uint8_t, 32> first_hash{};
  std::array<std::uint8_t, 32> second_hash{};
  std::uint32_t trail_word = 0;
  std::uint32_t nbits = 0;  // the block's compact difficulty

  // Exactly 76 bytes, else "Expected 76 bytes, got {}".
  static quarn::Result<IncompleteBlockHeader> from_bytes(std::span<const std::uint8_t> bytes);
  std::array<std::uint8_t, kWireLen> to_bytes() const;

  friend bool operator==(const IncompleteBlockHeader&, const IncompleteBlockHeader&) = default;
};

}  // namespace zk_pow::api
