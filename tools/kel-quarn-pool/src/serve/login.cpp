/*
 * Maps the authorize "type" to a dialect, and each dialect to its name and proof wire layout. A
 * missing type or "zstd" gives Lucky, "v2" gives Fortune, and any other type is unsupported.
 */
#include "kel_quarn_pool/serve/login.hpp"

namespace kel_quarn_pool::serve {

std::string_view dialect_name(Dialect dialect) { return dialect == Dialect::Fortune ? "fortune" : "lucky"; }

zk_pow::ffi::ProofWireFormat proof_layout(Dialect dialect) {
  return dialect == Dialect::Fortune ? zk_pow::ffi::ProofWireFormat::Official : zk_pow::ffi::ProofWireFormat::LegacyDense;
}

std::optional<Dialect> dialect_of_type(const std::optional<std::string>& type) {
  if (!type || *type == "zstd") return Dialect::Lucky;
  if (*type == "v2") return Dialect::Fortune;
  return std::nullopt;
}

}  // namespace kel_quarn_pool::serve
