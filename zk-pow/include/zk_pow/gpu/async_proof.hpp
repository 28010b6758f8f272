#pragma once
// A proof found by an attempt lane, waiting to be handed to the engine.

#include <zk_pow/ffi/plain_proof.hpp>

#include <nlohmann/json.hpp>

#include <cstdint>
#include <vector>

namespace zk_pow::gpu::async_proof {

struct PendingProof {
  ffi::PlainProof proof;
  std::vector<std::uint8_t> header;  // the job's 76 header bytes, empty when the lane had no job
  // The difficulty the proof was found at: use_override in the low 32 bits,
  // nbits_override in the high 32 bits.
  std::uint64_t override_tag = 0;
  nlohmann::json json;  // null for proofs built by the lanes

  static std::uint64_t make_override_tag(std::uint32_t use_override, std::uint32_t nbits_override) {
    return std::uint64_t{use_override} | (std::uint64_t{nbits_override} << 32);
  }
  std::uint32_t use_override() const { return static_cast<std::uint32_t>(override_tag); }
  std::uint32_t nbits_override() const { return static_cast<std::uint32_t>(override_tag >> 32); }
};

}  // namespace zk_pow::gpu::async_proof
