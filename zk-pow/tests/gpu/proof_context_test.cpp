// Proof assembly reading the hit geometry and a_matrix from a device context
// on the emulated device, under both tilings.
#include "zk_pow/gpu/proof.hpp"

#include "zk_pow/reference/tail.hpp"

#include <zk_pow/gpu/device/cpu_device.hpp>

#include <gtest/gtest.h>

#include "scoped_env.hpp"

namespace zk_pow::gpu::proof {
namespace {

// Proofs are compared as Official wire bytes, so any difference in field order or encoding shows
// up.
std::vector<std::uint8_t> serialized(const PlainProof& proof) {
  return ffi::serialize(proof, ffi::ProofWireFormat::Official).value();
}

TEST(ProofFromContext, OpensTheDevicesAMatrixUnderBothTilings) {
  struct Case {
    std::optional<std::string> cc;
    std::uint64_t h, w;
    ProofGpuData hit;
    bool fragment;
  };
  // The first case leaves the emulated capability unset and uses 16x16 tiles. The second sets 9.0
  // with 2x64 tiles, which the context must report as the fragment tiling.
  const Case cases[] = {{std::nullopt, 16, 16, {1, 0, 16, 0}, false}, {"9.0", 2, 64, {9, 2, 4, 0}, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.cc.value_or("cc unset"));
    // The variable is set for this iteration only, and nullopt leaves it unset, so each case
    // creates its context under its own capability.
    testing::ScopedEnv cc("QUARN_CPU_CC", c.cc);
    auto created = GpuMinerContext::create(std::make_shared<device::CpuDevice>(), 0, 32, 256, 2048, 1024, c.h, c.w);
    ASSERT_TRUE(created.ok()) << created.error().joined();
    GpuMinerContext& ctx = **created;
    ASSERT_EQ(ctx.hopper_2x64() != 0, c.fragment);
    // The job key is overwritten in place, so the reference tail, the caches and the context's own
    // geometry all hash with the same key.
    for (std::size_t i = 0; i < 32; ++i) ctx.job().job_key[i] = static_cast<std::uint8_t>(i + 100);

    const std::uint64_t slot = 2 * 64 * 2 + 7;  // chunk 4: row 2, inside both hits' rows of A
    // The values come from nonce {9} and counter 3, which need not match the slot. tail_matrix
    // writes them at the slot as given.
    const reference::TailValues values = reference::tail_values(ctx.job().job_key, {9}, 3, 16);
    const auto a = reference::tail_matrix(ctx.m(), ctx.k(), 16, slot, values);
    // A is written to the device buffer that the context-reading builders copy back, so the proof
    // opens the device's copy and not the host vector.
    ASSERT_TRUE(ctx.device().copy_to_device(ctx.buffers().a_matrix.ptr, a.data(), a.size()).ok());

    // hit_geometry takes the shape, tiling and key from the context. Its tiling flag must agree
    // with what the case expects.
    const HitGeometry g = hit_geometry(ctx);
    EXPECT_EQ(g.hopper_2x64, c.fragment);
    const SelectedRows rows = selected_indices(g, c.hit.row_start, c.hit.col_start);
    const std::span<const std::uint8_t> a_bytes(reinterpret_cast<const std::uint8_t*>(a.data()), a.size());
    const std::vector<std::uint8_t> zero_b(ctx.n() * ctx.k(), 0);
    const PlainProof general{ctx.m(), ctx.n(), ctx.k(), ctx.rank(),
                             build_matrix_proof_flat(a_bytes, ctx.m(), ctx.k(), g.job_key, rows.a_rows).value(),
                             build_matrix_proof_flat(zero_b, ctx.n(), ctx.k(), g.job_key, rows.bt_rows).value(),
                             std::nullopt};

    const auto zero_cache = ZeroMatrixMerkleCache::create(ctx.n(), ctx.k(), g.job_key);
    const auto tail_cache = TailAMerkleCache::create(ctx.m(), ctx.k(), g.job_key, 16);
    const std::span<const std::uint8_t> tail(reinterpret_cast<const std::uint8_t*>(values.data()), values.size());
    // Both builders that read from the context must match the general builder byte for byte, under
    // each tiling.
    EXPECT_EQ(serialized(build_plain_proof(ctx, c.hit, &zero_cache).value()), serialized(general));
    EXPECT_EQ(serialized(build_proof(tail_cache, ctx, c.hit, tail, slot, zero_cache).value()), serialized(general));
  }
}

}  // namespace
}  // namespace zk_pow::gpu::proof
