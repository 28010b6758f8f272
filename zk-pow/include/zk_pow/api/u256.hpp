#pragma once
// Unsigned 256-bit integers (wrapping, fixed width) and their 32-byte forms.

#include <boost/multiprecision/cpp_int.hpp>

#include <array>
#include <cstdint>
#include <span>
#include <string>

namespace zk_pow::api {

using U256 = boost::multiprecision::uint256_t;
using Bytes32 = std::array<std::uint8_t, 32>;

U256 u256_from_le_bytes(std::span<const std::uint8_t, 32> bytes);
U256 u256_from_be_bytes(std::span<const std::uint8_t, 32> bytes);
Bytes32 u256_to_le_bytes(const U256& value);
Bytes32 u256_to_be_bytes(const U256& value);

// 2^256 - 1.
inline const U256 kU256Max = ~U256(0);

// Lower-case hex without leading zeros ("0" for zero).
std::string u256_to_hex(const U256& value);

}  // namespace zk_pow::api
