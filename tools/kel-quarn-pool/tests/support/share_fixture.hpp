#pragma once
// Genuine proofs for tests: the tail-mode proof the miner's proof assembly
// builds for a tile of a small shape. The easy target accepts every tile, so
// no attempt has to run; the hard one accepts none.

#include <zk_pow/api/mining_configuration.hpp>
#include <zk_pow/ffi/plain_proof.hpp>
#include <zk_pow/reference/shape.hpp>

#include <array>
#include <cstdint>
#include <span>
#include <vector>

namespace kel_quarn_pool::testing {

using zk_pow::ffi::PlainProof;
using zk_pow::ffi::ProofWireFormat;
using zk_pow::reference::Shape;
using zk_pow::reference::Tiling;
using Header = std::array<std::uint8_t, 76>;

inline constexpr Shape kSmallShape{32, 64, 128, 32, 16, 16, Tiling::Contiguous};
inline constexpr Shape kFragmentShape{32, 256, 128, 32, 2, 64, Tiling::Fragment};
inline constexpr std::uint32_t kEasyNbits = 0x2100ffff;  // the bound saturates: every tile meets it
inline constexpr std::uint32_t kHardNbits = 0x03000001;  // target 1: no tile meets it

Header test_header(std::uint8_t seed);
zk_pow::api::MiningConfiguration configuration_of(const Shape& shape);

// The proof of `tile` for the attempt whose tail sits at `slot`, its values
// drawn with `attempt_counter`.
PlainProof tail_proof(std::span<const std::uint8_t, 76> header, const Shape& shape, std::uint64_t slot,
                      std::uint64_t tile, std::uint64_t attempt_counter = 5);

std::vector<std::uint8_t> layout_bytes(const PlainProof& proof, ProofWireFormat format);

}  // namespace kel_quarn_pool::testing
