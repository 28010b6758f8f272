// The PlainProof reader on untrusted bytes, in both layouts. The first byte
// picks the layout; the rest is the proof. What the reader accepts must be
// written back to exactly the same bytes.

#include "support.hpp"

#include <zk_pow/ffi/plain_proof.hpp>

#include <cstddef>
#include <cstdint>
#include <span>

using zk_pow::ffi::ProofWireFormat;

// Each genuine proof is seeded in both layouts, with prefix byte 1 for the official layout and 0
// for the legacy one. A proof with MoE parameters is seeded in the official layout only.
extern "C" int LLVMFuzzerInitialize(int*, char***) {
  if (kel_fuzz::writing_seeds()) {
    std::vector<kel_fuzz::Seed> seeds;
    for (const auto& g : kel_fuzz::genuine_proofs(kel_fuzz::fixed_header())) {
      for (const auto format : {ProofWireFormat::LegacyDense, ProofWireFormat::Official}) {
        std::vector<std::uint8_t> bytes{static_cast<std::uint8_t>(format == ProofWireFormat::Official)};
        const auto layout = zk_pow::ffi::serialize(g.proof, format).value();
        bytes.insert(bytes.end(), layout.begin(), layout.end());
        seeds.emplace_back(g.name + (format == ProofWireFormat::Official ? "-official" : "-legacy"), bytes);
      }
    }
    zk_pow::ffi::PlainProof with_moe;
    with_moe.m = 32;
    with_moe.moe = zk_pow::ffi::MoEProofParams{1, 2, 3, {4, 5}, {6}, {}};
    auto moe_bytes = zk_pow::ffi::serialize(with_moe, ProofWireFormat::Official).value();
    moe_bytes.insert(moe_bytes.begin(), 1);
    seeds.emplace_back("moe-official", moe_bytes);
    kel_fuzz::write_seeds_and_exit(seeds);
  }
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  // Only bit 0 of the first byte picks the layout.
  const auto format = (data[0] & 1) != 0 ? ProofWireFormat::Official : ProofWireFormat::LegacyDense;
  const std::span<const std::uint8_t> bytes(data + 1, size - 1);
  auto proof = zk_pow::ffi::deserialize(bytes, format);
  if (!proof.ok()) {
    // Every refusal must carry a non-empty message.
    KEL_FUZZ_CHECK(!proof.error().message().empty());
    return 0;
  }
  // The stated size must equal all the bytes given, so the reader accepts no trailing bytes.
  KEL_FUZZ_CHECK(zk_pow::ffi::serialized_size(*proof, format) == bytes.size());
  auto written = zk_pow::ffi::serialize(*proof, format);
  KEL_FUZZ_CHECK(written.ok());
  KEL_FUZZ_CHECK(std::equal(written->begin(), written->end(), bytes.begin(), bytes.end()));
  // MoE parameters can only come from the official layout.
  KEL_FUZZ_CHECK(format == ProofWireFormat::Official || !proof->moe.has_value());
  return 0;
}
