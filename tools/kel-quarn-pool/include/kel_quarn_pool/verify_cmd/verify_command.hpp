#pragma once
// `kel-quarn-pool verify`: one proof, one header, one share target, one
// answer. Exit statuses: 0 accepted, 1 rejected, 2 unusable input.

#include <zk_pow/ffi/plain_proof.hpp>

#include <cstddef>
#include <filesystem>
#include <optional>
#include <ostream>
#include <string>

namespace kel_quarn_pool::verify_cmd {

inline constexpr int kAccepted = 0;
inline constexpr int kRejected = 1;
inline constexpr int kUnusableInput = 2;

struct VerifyRequest {
  std::filesystem::path proof_file;  // "-" reads standard input
  std::string header_hex;            // 76 bytes
  std::string nbits_text;            // "0x1d00ffff" or decimal
  std::optional<zk_pow::ffi::ProofWireFormat> format;  // absent: whichever layout reads the bytes
  std::size_t max_proof_bytes = std::size_t{256} << 20;
};

// Prints "accepted: ..." or "rejected: <reason>: <detail>" on `out`, and
// "error: ..." for unusable input; returns the exit status.
int run_verify(const VerifyRequest& request, std::ostream& out);

}  // namespace kel_quarn_pool::verify_cmd
