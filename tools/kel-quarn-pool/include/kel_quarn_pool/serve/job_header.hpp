#pragma once
// The 76-byte headers the pool announces: random bytes carrying a compact
// difficulty in their nbits field, or, with a seed, the same bytes on every
// run (so a restarted pool can hand a miner the job it was mining).

#include <quarn/error.hpp>

#include <array>
#include <cstdint>
#include <optional>
#include <string>

namespace kel_quarn_pool::serve {

using HeaderBytes = std::array<std::uint8_t, 76>;

// Seeded: SHA-256 of (seed, login, sequence, block) expanded to 76 bytes.
// Either way bytes 72..75 hold nbits, little-endian. Fails only when the
// system random generator does.
quarn::Result<HeaderBytes> make_header(const std::optional<std::string>& seed, const std::string& login, std::uint64_t sequence,
                        std::uint32_t nbits);

}  // namespace kel_quarn_pool::serve
