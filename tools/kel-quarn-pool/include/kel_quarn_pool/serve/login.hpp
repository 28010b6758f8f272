#pragma once
// Who is mining on a connection, and which dialect it speaks.

#include <zk_pow/ffi/plain_proof.hpp>

#include <optional>
#include <string>
#include <string_view>

namespace kel_quarn_pool::serve {

// lucky/stratum: authorize type "zstd" or none, LegacyDense proofs, no ping.
// fortune: type "v2", Official proofs, mining.ping answered with "pong".
enum class Dialect { Lucky, Fortune };

std::string_view dialect_name(Dialect dialect);
zk_pow::ffi::ProofWireFormat proof_layout(Dialect dialect);
// The dialect an authorize `type` asks for; none for a type this pool does not speak.
std::optional<Dialect> dialect_of_type(const std::optional<std::string>& type);

struct Login {
  std::string wallet;
  std::optional<std::string> worker;  // absent or non-empty

  // "wallet" or "wallet.worker": jobs and statistics are kept per login.
  std::string label() const { return worker ? wallet + "." + *worker : wallet; }
};

}  // namespace kel_quarn_pool::serve
