// The share verifier on decoded proofs of small shapes. The seeds are genuine
// proofs (the first byte picks the layout, the target, and whether the shape
// is pinned as a pool serving one shape pins it); every mutation that still
// decodes is verified against the header they were made for. A proof that is
// neither one of the genuine proofs nor another attempt at one of their tiles
// (A is the miner's to choose) must never be accepted, nor one of another
// shape than the pinned one, and nothing is accepted above a target that no
// tile meets.

#include "support.hpp"

#include <zk_pow/ffi/plain_proof.hpp>
#include <zk_pow/verify/verify_plain_proof.hpp>

#include <cstddef>
#include <cstdint>
#include <span>

using zk_pow::ffi::ProofWireFormat;

namespace {

const kel_fuzz::Header& header() {
  static const kel_fuzz::Header h = kel_fuzz::fixed_header();
  return h;
}

const std::vector<kel_fuzz::GenuineProof>& genuine() {
  static const auto proofs = kel_fuzz::genuine_proofs(header());
  return proofs;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  if (kel_fuzz::writing_seeds()) {
    std::vector<kel_fuzz::Seed> seeds;
    for (const auto& g : genuine()) {
      for (const auto format : {ProofWireFormat::LegacyDense, ProofWireFormat::Official}) {
        const std::string tag = format == ProofWireFormat::Official ? "-official" : "-legacy";
        const auto layout = zk_pow::ffi::serialize(g.proof, format).value();
        for (const bool pin : {false, true}) {
          std::vector<std::uint8_t> bytes{
              static_cast<std::uint8_t>((format == ProofWireFormat::Official ? 1 : 0) | (pin ? 4 : 0))};
          bytes.insert(bytes.end(), layout.begin(), layout.end());
          seeds.emplace_back(g.name + tag + (pin ? "-pinned" : ""), bytes);
        }
      }
    }
    kel_fuzz::write_seeds_and_exit(seeds);
  }
  // The genuine proofs themselves pass: otherwise every finding below is void.
  zk_pow::verify::VerifyLimits pinned;
  pinned.expected_shape = kel_fuzz::served_shape();
  for (const auto& g : genuine()) {
    KEL_FUZZ_CHECK(zk_pow::verify::verify_plain_proof(header(), kel_fuzz::easy_nbits(), g.proof).accepted());
    KEL_FUZZ_CHECK(zk_pow::verify::verify_plain_proof(header(), kel_fuzz::easy_nbits(), g.proof, pinned).accepted() ==
                   g.served);
  }
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const auto format = (data[0] & 1) != 0 ? ProofWireFormat::Official : ProofWireFormat::LegacyDense;
  const bool hard = (data[0] & 2) != 0;
  const bool pinned = (data[0] & 4) != 0;
  auto proof = zk_pow::ffi::deserialize(std::span<const std::uint8_t>(data + 1, size - 1), format);
  if (!proof.ok()) return 0;
  // A small work limit keeps every execution fast; the genuine tiles need 2^18 at most.
  zk_pow::verify::VerifyLimits limits;
  limits.max_tile_work = std::uint64_t{1} << 20;
  if (pinned) limits.expected_shape = kel_fuzz::served_shape();
  const auto verdict =
      zk_pow::verify::verify_plain_proof(header(), hard ? kel_fuzz::hard_nbits() : kel_fuzz::easy_nbits(), *proof, limits);
  if (!verdict.accepted()) {
    KEL_FUZZ_CHECK(!verdict.detail.empty());
    return 0;
  }
  KEL_FUZZ_CHECK(!hard);
  KEL_FUZZ_CHECK(verdict.accepted_tile.has_value());
  const auto which = kel_fuzz::attempt_of(genuine(), *proof);
  if (!which) {
    for (const auto& g : genuine()) {
      std::fprintf(stderr, "genuine %s: m=%llu n=%llu k=%llu rank=%llu\n", g.name.c_str(),
                   static_cast<unsigned long long>(g.proof.m), static_cast<unsigned long long>(g.proof.n),
                   static_cast<unsigned long long>(g.proof.k), static_cast<unsigned long long>(g.proof.noise_rank));
    }
    std::fprintf(stderr, "accepted: m=%llu n=%llu k=%llu rank=%llu tile=%llu\n", static_cast<unsigned long long>(proof->m),
                 static_cast<unsigned long long>(proof->n), static_cast<unsigned long long>(proof->k),
                 static_cast<unsigned long long>(proof->noise_rank),
                 static_cast<unsigned long long>(verdict.accepted_tile->tile));
  }
  KEL_FUZZ_CHECK(which.has_value());
  if (pinned) KEL_FUZZ_CHECK(genuine()[*which].served);
  return 0;
}
