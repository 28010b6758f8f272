// The lane rules: jobs, difficulty changes, lane switches, stopping, the tail
// slot's walk, hits becoming proofs one poll later, and the error texts.

#include "pipeline_rig.hpp"
#include "scoped_env.hpp"

#include <zk_pow/ffi/mine_gpu_async2.hpp>
#include <zk_pow/gpu/precompute.hpp>
#include <zk_pow/reference/noise.hpp>
#include <zk_pow/verify/verify_plain_proof.hpp>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>

namespace zk_pow::pipeline_test {
namespace {

using ffi::mine_gpu_async2::AsyncGpuLaneState2;
using ffi::mine_gpu_async2::AsyncGpuMiner2;
using ffi::mine_gpu_async2::PollOutcome;
using reference::Shape;
using reference::Tiling;

// Shape fields run m, n, k, rank, h, w, then the tiling, as natives_test's contiguous() spells
// out. So kTile16 is a 256x128 product over k=512 with rank 128 and 16x16 tiles. kFragment is
// 256x256 over k=512, rank 256, in 2x64 fragment tiling. kTile128 is 256x256 over k=256, rank 64,
// with 128x128 tiles.
const Shape kTile16{256, 128, 512, 128, 16, 16, Tiling::Contiguous};
const Shape kFragment{256, 256, 512, 256, 2, 64, Tiling::Fragment};
const Shape kTile128{256, 256, 256, 64, 128, 128, Tiling::Contiguous};

// The engine's environment: the fused path on, nothing experimental.
class EngineEnv {
 public:
  // Clears nine switches and turns on QUARN_GPU_KCHECKPOINT, so every test that builds one sees
  // the same engine paths whatever the process environment holds. Tests that need a different
  // switch set it through env() after construction.
  EngineEnv() {
    for (const char* name : {"QUARN_GPU_KCHECKPOINT_VARIANT", "QUARN_GPU_DENSE_A", "QUARN_GPU_TAIL_FAST_NOISE_A_DISABLE",
                             "QUARN_GPU_TAIL_A_PATCH_FORCE", "QUARN_GPU_RESET_C_FULL_FORCE",
                             "QUARN_GPU_WMMA_EXPERIMENTAL", "QUARN_GPU_CUTLASS_EXPERIMENTAL",
                             "QUARN_GPU_CUTLASS_XOR_128", "QUARN_GPU_CUBLAS_POST_XOR_128"}) {
      env_.set(name, nullptr);
    }
    env_.set("QUARN_GPU_KCHECKPOINT", "1");
  }
  // Handed out so a test can override one switch after the defaults; those writes go through the
  // same ScopedEnv as the defaults.
  ScopedEnv& env() { return env_; }

 private:
  ScopedEnv env_;
};

// Counts how often a kernel name appears in the rig's launch list. Tests clear rig.launches()
// first, so the count covers only the calls made since then.
std::size_t count(Rig& rig, const std::string& kernel) {
  const auto names = rig.kernel_names();
  return static_cast<std::size_t>(std::count(names.begin(), names.end(), kernel));
}

// Copies exactly key.size() bytes from the front of the vector, whatever T is, so the vector's
// storage must hold at least that many bytes. The tests use it on byte buffers read back from the
// device.
template <class T>
reference::Key as_key(const std::vector<T>& bytes) {
  reference::Key key{};
  std::memcpy(key.data(), bytes.data(), key.size());
  return key;
}

// The B seed the reference derives from the job's key under this shape. Tests compare the device's
// noisy B^T and the context's seed against it.
reference::Key b_seed_of(const TestJob& job, const Shape& shape) {
  return reference::job_keys(job.job_key, shape).b_seed;
}

// tail_mode goes straight to the AsyncGpuMiner2 constructor. A null dense leaves QUARN_GPU_DENSE_A
// cleared, as EngineEnv left it.
struct HitCase {
  RigShape rig;
  bool tail_mode = true;
  const char* dense = nullptr;  // QUARN_GPU_DENSE_A
};

class HitToProof : public testing::TestWithParam<HitCase> {};

// The job header carries kHardNbits, but setup_job enables the override with kEasyNbits. The first
// attempt is therefore expected to hit under the easy bound. The hit only turns into a Proof on
// the second poll; the first still reports NoProof.
TEST_P(HitToProof, PollHoldsTheProofForOnePollAndTheVerifierAcceptsIt) {
  EngineEnv env;
  env.env().set("QUARN_GPU_DENSE_A", GetParam().dense);
  Rig rig(GetParam().rig);
  AsyncGpuMiner2 miner(rig.ctx(), GetParam().tail_mode);
  auto lane = miner.new_lane_state(0);
  const TestJob job = make_job(rig.shape(), 3, kHardNbits);
  ASSERT_TRUE(miner.setup_job(lane, job.header, job.configuration, true, kEasyNbits));

  ASSERT_TRUE(miner.submit_attempt(lane));
  auto first = miner.poll(lane);
  ASSERT_TRUE(first) << first.error().joined();
  EXPECT_EQ(first->kind, PollOutcome::Kind::NoProof);
  auto second = miner.poll(lane);
  ASSERT_TRUE(second);
  ASSERT_EQ(second->kind, PollOutcome::Kind::Proof);
  const auto& pending = *second->proof;
  const auto header = job.header.to_bytes();
  EXPECT_EQ(pending.header, std::vector<std::uint8_t>(header.begin(), header.end()));
  EXPECT_EQ(pending.use_override(), 1U);
  EXPECT_EQ(pending.nbits_override(), kEasyNbits);
  EXPECT_TRUE(pending.json.is_null());

  // The same hit is not reported twice.
  auto third = miner.poll(lane);
  ASSERT_TRUE(third);
  EXPECT_EQ(third->kind, PollOutcome::Kind::NoProof);

  // The fixed extent of 76 requires the serialized header to be exactly 76 bytes; the same span
  // feeds each of the verifier calls below.
  const auto header_span = std::span<const std::uint8_t, 76>(header);
  const auto verdict = verify::verify_plain_proof(header_span, kEasyNbits, pending.proof);
  EXPECT_TRUE(verdict.accepted()) << verdict.detail;

  // The header's own, much harder, difficulty rejects the same proof.
  EXPECT_EQ(verify::verify_plain_proof(header_span, kHardNbits, pending.proof).reason,
            verify::RejectReason::AboveTarget);
  // Flipping one bit of header byte 10 must make the proof fail, showing the proof is bound to the
  // exact header bytes and not just to the difficulty.
  auto other_header = header;
  other_header[10] ^= 1;
  EXPECT_FALSE(verify::verify_plain_proof(std::span<const std::uint8_t, 76>(other_header), kEasyNbits, pending.proof)
                   .accepted());
  // Flips bit 0x40 of the first byte of the first leaf in A's Merkle data. One changed leaf byte
  // must be enough for the verifier to refuse.
  auto corrupted = pending.proof;
  corrupted.a.merkle.leaves.front()[0] ^= 0x40;
  EXPECT_FALSE(verify::verify_plain_proof(header_span, kEasyNbits, corrupted).accepted());
}

// The first two cases run each tiling with tail mode on and the second two with it off. Only the
// last fragment case also sets QUARN_GPU_DENSE_A to "1". The fragment cases pass "9.0" as the
// rig's second setting.
INSTANTIATE_TEST_SUITE_P(BothTilingsAndEveryA, HitToProof,
                         testing::Values(HitCase{{kTile16, nullptr}}, HitCase{{kFragment, "9.0"}},
                                         HitCase{{kTile16, nullptr}, false}, HitCase{{kFragment, "9.0"}, false, "1"}));

// Setting up lane 0 launches the B noise kernel once and leaves the context's b_seed equal to the
// reference seed. The same job on lane 1 launches it zero times yet shares the seed and zero-B
// cache. Only the per-lane nonce differs.
TEST(Lanes, TheSameJobOnTheSecondLaneReusesTheContextsNoise) {
  EngineEnv env;
  Rig rig({kTile16});
  AsyncGpuMiner2 miner(rig.ctx(), true);
  auto lane0 = miner.new_lane_state(0);
  auto lane1 = miner.new_lane_state(1);
  const TestJob job = make_job(kTile16, 1);
  ASSERT_TRUE(miner.setup_job(lane0, job.header, job.configuration, true, kHardNbits));
  EXPECT_EQ(count(rig, "precompute_noise_B_t_kernel"), 1U);
  EXPECT_EQ(as_key(std::vector<std::uint8_t>(rig.ctx().job().b_seed.begin(), rig.ctx().job().b_seed.end())),
            b_seed_of(job, kTile16));

  // Clearing here makes the count below cover only lane 1's setup.
  rig.launches().clear();
  ASSERT_TRUE(miner.setup_job(lane1, job.header, job.configuration, true, kHardNbits));
  EXPECT_EQ(count(rig, "precompute_noise_B_t_kernel"), 0U);
  EXPECT_EQ(lane1.b_seed, lane0.b_seed);
  EXPECT_EQ(lane1.zero_b_cache, lane0.zero_b_cache);  // one tree for both lanes
  EXPECT_NE(lane1.lane_nonce, lane0.lane_nonce);
}

// After one attempt, setup_job is called again on the same job with only a new difficulty. No B
// noise is relaunched, and the lane's bound equals difficulty_bound for the new nbits. The device
// target_bound buffer is rewritten to match, and nbits_override follows the new value.
TEST(Lanes, ANewDifficultyOnlyMovesTheBound) {
  EngineEnv env;
  Rig rig({kTile16});
  AsyncGpuMiner2 miner(rig.ctx(), true);
  auto lane = miner.new_lane_state(0);
  const TestJob job = make_job(kTile16, 1);
  ASSERT_TRUE(miner.setup_job(lane, job.header, job.configuration, true, kHardNbits));
  ASSERT_TRUE(miner.submit_attempt(lane));
  ASSERT_TRUE(miner.poll(lane));

  rig.launches().clear();
  constexpr std::uint32_t kOther = 0x1d00ffff;
  ASSERT_TRUE(miner.setup_job(lane, job.header, job.configuration, true, kOther));
  EXPECT_EQ(count(rig, "precompute_noise_B_t_kernel"), 0U);
  const auto expected = gpu::precompute::difficulty_bound(rig.ctx(), kOther).value();
  EXPECT_EQ(lane.nbits, kOther);
  EXPECT_EQ(lane.bound, expected);
  EXPECT_EQ(as_key(rig.read(rig.ctx().buffers().target_bound)), expected);
  EXPECT_EQ(lane.attempt_counter, 1U);  // the job key did not change
  EXPECT_EQ(lane.tail_counter, 1U);
  EXPECT_EQ(lane.nbits_override, kOther);
}

// The device holds one noisy B^T, so after lane 1's setup it carries job y's noise.
// activate_lane(lane0) relaunches the B noise kernel once and restores job x's noise and lane 0's
// bound on the device.
TEST(Lanes, SwitchingJobsRegeneratesTheNoiseOfB) {
  EngineEnv env;
  Rig rig({kTile16});
  AsyncGpuMiner2 miner(rig.ctx(), true);
  auto lane0 = miner.new_lane_state(0);
  auto lane1 = miner.new_lane_state(1);
  const TestJob x = make_job(kTile16, 1);
  const TestJob y = make_job(kTile16, 2);
  ASSERT_TRUE(miner.setup_job(lane0, x.header, x.configuration, true, kHardNbits));
  ASSERT_TRUE(miner.setup_job(lane1, y.header, y.configuration, true, kEasyNbits));
  EXPECT_EQ(rig.read(rig.ctx().buffers().bt_noisy), reference::noisy_bt(kTile16, b_seed_of(y, kTile16)));

  rig.launches().clear();
  ASSERT_TRUE(miner.activate_lane(lane0));
  EXPECT_EQ(count(rig, "precompute_noise_B_t_kernel"), 1U);
  EXPECT_EQ(rig.read(rig.ctx().buffers().bt_noisy), reference::noisy_bt(kTile16, b_seed_of(x, kTile16)));
  EXPECT_EQ(as_key(rig.read(rig.ctx().buffers().target_bound)), lane0.bound);

  // Mining lane 1 without switching to it first brings its job back.
  ASSERT_TRUE(miner.submit_attempt(lane1));
  EXPECT_EQ(rig.read(rig.ctx().buffers().bt_noisy), reference::noisy_bt(kTile16, b_seed_of(y, kTile16)));
  // Lane 1 has not attempted yet, so the reference is attempt 0 in tail slot 0 under lane 1's
  // nonce and bound; matching attempt_key shows the device ran job y.
  const auto expected = reference_tail_attempt(kTile16, y, lane1.lane_nonce, 0, 0, lane1.bound);
  EXPECT_EQ(as_key(rig.read(rig.ctx().buffers().attempt_key)), expected.attempt_key);
}

// Marking the lane stopped makes submit_attempt fail with a fixed text before any kernel launch,
// since the launch list stays empty. poll still succeeds and reports Stopped. A fresh setup_job
// clears the flag, and mining works again.
TEST(Lanes, AStoppedLaneRefusesBeforeAnyReset) {
  EngineEnv env;
  Rig rig({kTile16});
  AsyncGpuMiner2 miner(rig.ctx(), true);
  auto lane = miner.new_lane_state(0);
  const TestJob job = make_job(kTile16, 1);
  ASSERT_TRUE(miner.setup_job(lane, job.header, job.configuration, true, kHardNbits));
  lane.stopped = true;
  rig.launches().clear();
  auto submitted = miner.submit_attempt(lane);
  ASSERT_FALSE(submitted);
  EXPECT_EQ(submitted.error().message(), "async GPU miner lane is stopped");
  EXPECT_TRUE(rig.launches().empty());
  auto polled = miner.poll(lane);
  ASSERT_TRUE(polled);
  EXPECT_EQ(polled->kind, PollOutcome::Kind::Stopped);

  ASSERT_TRUE(miner.setup_job(lane, job.header, job.configuration, true, kHardNbits));
  EXPECT_FALSE(lane.stopped);
  EXPECT_TRUE(miner.submit_attempt(lane));
}

// A new lane has no job: submit_attempt and activate_lane each fail with their own text.
TEST(Lanes, ALaneWithoutAJobRefuses) {
  EngineEnv env;
  Rig rig({kTile16});
  AsyncGpuMiner2 miner(rig.ctx(), true);
  auto lane = miner.new_lane_state(0);
  auto submitted = miner.submit_attempt(lane);
  ASSERT_FALSE(submitted);
  EXPECT_EQ(submitted.error().message(), "async GPU miner lane has no current job");
  auto activated = miner.activate_lane(lane);
  ASSERT_FALSE(activated);
  EXPECT_EQ(activated.error().message(), "cannot activate uninitialized async GPU lane");

  // Forcing the device hit flag to 1 and marking an attempt unpolled pushes poll into its hit
  // path. There it fails on the lane's missing zero-B cache instead of reporting NoProof.
  rig.write(rig.ctx().buffers().hit_flag, std::vector<std::int32_t>{1});
  lane.attempt_unpolled = true;
  auto polled = miner.poll(lane);
  ASSERT_FALSE(polled);
  EXPECT_EQ(polled.error().message(), "zero B cache not initialized");
}

// The tail walks m*k/16 slots. Starting the counter on the last slot makes the next attempt use
// that slot while the counter wraps to 0, and the attempt after it uses slot 0. The attempt index
// seen by the reference goes from 0 to 1 across the two.
TEST(Lanes, TheTailWrapsAroundAfterTheLastSlot) {
  EngineEnv env;
  Rig rig({kTile16});
  AsyncGpuMiner2 miner(rig.ctx(), true);
  auto lane = miner.new_lane_state(0);
  const TestJob job = make_job(kTile16, 1);
  ASSERT_TRUE(miner.setup_job(lane, job.header, job.configuration, true, kHardNbits));
  // For kTile16 this is 256*512/16 = 8192 slots, so the counter starts at 8191.
  const std::uint64_t slots = kTile16.m * kTile16.k / 16;
  lane.tail_counter = slots - 1;

  ASSERT_TRUE(miner.submit_attempt(lane));
  EXPECT_EQ(lane.tail_index, slots - 1);
  EXPECT_EQ(lane.tail_counter, 0U);
  const auto last = reference_tail_attempt(kTile16, job, lane.lane_nonce, 0, slots - 1, lane.bound);
  EXPECT_EQ(as_key(rig.read(rig.ctx().buffers().a_root)), last.a_root);
  // Spot-checks one word, slot 5 of tile 0, rather than the whole fingerprint buffer.
  EXPECT_EQ(rig.read(rig.ctx().buffers().tile_fingerprints)[5], last.fingerprints[0][5]);

  ASSERT_TRUE(miner.submit_attempt(lane));
  EXPECT_EQ(lane.tail_index, 0U);
  const auto wrapped = reference_tail_attempt(kTile16, job, lane.lane_nonce, 1, 0, lane.bound);
  EXPECT_EQ(as_key(rig.read(rig.ctx().buffers().a_root)), wrapped.a_root);
}

// With the A patch path forced, launches record previous_slot. The first patch of a job reports -1
// and the second reports slot 0, the one used before it. A new job starts again at -1, and its
// attempt counter restarts, reaching 1 after one attempt.
TEST(Lanes, TheFirstPatchOfAJobHasNoPreviousTail) {
  EngineEnv env;
  env.env().set("QUARN_GPU_TAIL_A_PATCH_FORCE", "1");
  Rig rig({kTile16});
  AsyncGpuMiner2 miner(rig.ctx(), true);
  auto lane = miner.new_lane_state(0);
  // Gathers previous_slot from each recorded launch that has one, then clears the list, so each
  // call sees only the launches since the previous call.
  const auto previous_slots = [&] {
    std::vector<std::int32_t> out;
    for (const auto& r : rig.launches()) {
      if (r.previous_slot) out.push_back(*r.previous_slot);
    }
    rig.launches().clear();
    return out;
  };
  const TestJob x = make_job(kTile16, 1);
  ASSERT_TRUE(miner.setup_job(lane, x.header, x.configuration, true, kHardNbits));
  ASSERT_TRUE(miner.submit_attempt(lane));
  ASSERT_TRUE(miner.submit_attempt(lane));
  EXPECT_EQ(previous_slots(), (std::vector<std::int32_t>{-1, 0}));

  const TestJob y = make_job(kTile16, 2);
  ASSERT_TRUE(miner.setup_job(lane, y.header, y.configuration, true, kHardNbits));
  ASSERT_TRUE(miner.submit_attempt(lane));
  EXPECT_EQ(previous_slots(), (std::vector<std::int32_t>{-1}));
  EXPECT_EQ(lane.attempt_counter, 1U);
}

// A belongs to the device, not to a lane: when the noise of A is computed from
// the patched A, a lane switch must not leave the other lane's tail behind.
TEST(Lanes, AfterALaneSwitchAHoldsOnlyTheCurrentLanesTail) {
  // Fast A noise is disabled here, so the noise of A is taken from the patched device A. After
  // each attempt, A must be all zero except the active lane's tail.
  EngineEnv env;
  env.env().set("QUARN_GPU_TAIL_FAST_NOISE_A_DISABLE", "1");
  Rig rig({kTile16});
  AsyncGpuMiner2 miner(rig.ctx(), true);
  AsyncGpuLaneState2 lanes[2] = {miner.new_lane_state(0), miner.new_lane_state(1)};
  const TestJob jobs[2] = {make_job(kTile16, 1), make_job(kTile16, 2)};
  ASSERT_TRUE(miner.setup_job(lanes[0], jobs[0].header, jobs[0].configuration, true, kHardNbits));
  ASSERT_TRUE(miner.setup_job(lanes[1], jobs[1].header, jobs[1].configuration, true, kHardNbits));

  // Lane 0 leaves its tail in slot 1 when lane 1 starts in slot 0.
  for (const int which : {0, 0, 1, 0, 1}) {
    SCOPED_TRACE("lane " + std::to_string(which));
    AsyncGpuLaneState2& lane = lanes[which];
    ASSERT_TRUE(miner.activate_lane(lane));
    ASSERT_TRUE(miner.submit_attempt(lane));
    ASSERT_TRUE(miner.poll(lane));

    // The expected A has m*k zeros, with the lane's tail_len tail values placed at offset
    // tail_index*tail_len. For kTile16 that is 131072 bytes with one 16-byte run.
    std::vector<std::int8_t> expected_a(kTile16.m * kTile16.k, 0);
    std::copy_n(lane.tail_values.begin(), lane.tail_len, expected_a.begin() + lane.tail_index * lane.tail_len);
    EXPECT_EQ(rig.read(rig.ctx().buffers().a_matrix), expected_a);

    // attempt_counter has already advanced past the attempt just made, so the reference is asked
    // for attempt_counter - 1 at the current tail slot.
    const auto expected = reference_tail_attempt(kTile16, jobs[which], lane.lane_nonce, lane.attempt_counter - 1,
                                                 lane.tail_index, lane.bound);
    const auto fingerprints = rig.read(rig.ctx().buffers().tile_fingerprints);
    // The device keeps 16 fingerprint words per tile, so its buffer must be exactly 16 times the
    // reference's tile count.
    ASSERT_EQ(fingerprints.size(), 16 * expected.fingerprints.size());
    for (std::size_t t = 0; t < expected.fingerprints.size(); ++t) {
      for (std::size_t s = 0; s < 16; ++s) ASSERT_EQ(fingerprints[16 * t + s], expected.fingerprints[t][s]) << t;
    }
  }
}

// reset_force is the value of QUARN_GPU_RESET_C_FULL_FORCE (null leaves it cleared); message is
// the exact error text that submit_attempt must return.
struct PostXorCase {
  const char* reset_force;
  const char* message;
};

class RefusedPaths : public testing::TestWithParam<PostXorCase> {};

// With the K-checkpoint path off and the cuBLAS post-xor path on for 128x128 tiles, submit_attempt
// must fail and name the missing library. The light-reset and full-reset cases produce different
// texts. Lane counters show how far the attempt got before failing.
TEST_P(RefusedPaths, NameTheMissingLibrary) {
  EngineEnv env;
  env.env().set("QUARN_GPU_KCHECKPOINT", nullptr);
  env.env().set("QUARN_GPU_CUBLAS_POST_XOR_128", "1");
  env.env().set("QUARN_GPU_RESET_C_FULL_FORCE", GetParam().reset_force);
  Rig rig({kTile128});
  AsyncGpuMiner2 miner(rig.ctx(), true);
  auto lane = miner.new_lane_state(0);
  const TestJob job = make_job(kTile128, 1);
  ASSERT_TRUE(miner.setup_job(lane, job.header, job.configuration, true, kHardNbits));
  auto submitted = miner.submit_attempt(lane);
  ASSERT_FALSE(submitted);
  EXPECT_EQ(submitted.error().message(), GetParam().message);
  EXPECT_EQ(lane.tail_counter, 1U);    // the tail advanced before the product failed
  EXPECT_EQ(lane.attempt_counter, 0U);  // the attempt did not complete
}

INSTANTIATE_TEST_SUITE_P(
    LightAndFullReset, RefusedPaths,
    testing::Values(PostXorCase{nullptr, "cuBLAS post-xor beta fallback disabled in this build (QUARN_GPU_NO_CUBLAS=1)"},
                    PostXorCase{"1", "cuBLAS post-xor fallback disabled in this build (QUARN_GPU_NO_CUBLAS=1)"}));

// Fragment tiling with rank 128 passes setup_job but is refused by submit_attempt with a text
// naming the GPU, the tiling and the variant. The empty launch list shows the refusal comes before
// any kernel runs.
TEST(Lanes, AFragmentShapeTheNativeProductCannotRunIsAnError) {
  EngineEnv env;
  const Shape rank128{256, 256, 512, 128, 2, 64, Tiling::Fragment};
  Rig rig({rank128, "9.0"});
  AsyncGpuMiner2 miner(rig.ctx(), true);
  auto lane = miner.new_lane_state(0);
  const TestJob job = make_job(rank128, 1);
  ASSERT_TRUE(miner.setup_job(lane, job.header, job.configuration, true, kHardNbits));
  rig.launches().clear();
  auto submitted = miner.submit_attempt(lane);
  ASSERT_FALSE(submitted);
  EXPECT_EQ(submitted.error().message(),
            "GPU 0: cannot compute the 2x64 fragment tiling: variant hopper cannot compute the 2x64 fragment tiling");
  EXPECT_TRUE(rig.launches().empty());
}

// Two lanes built with the same index still get different nonces. A fresh lane has no job, an
// empty tail and no zero-B cache, which the refusal tests above rely on.
TEST(Lanes, LaneNoncesDifferPerLaneAndPerCall) {
  Rig rig({kTile16});
  AsyncGpuMiner2 miner(rig.ctx(), true);
  EXPECT_NE(miner.new_lane_state(0).lane_nonce, miner.new_lane_state(0).lane_nonce);
  const auto fresh = miner.new_lane_state(1);
  EXPECT_FALSE(fresh.has_current_job());
  EXPECT_EQ(fresh.tail_len, 0U);
  EXPECT_FALSE(fresh.zero_b_cache);
}

}  // namespace
}  // namespace zk_pow::pipeline_test
