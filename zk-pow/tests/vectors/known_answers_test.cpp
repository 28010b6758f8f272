// Known answers from a separate implementation of the puzzle. The pool judges
// shares with the same reference code the miner is built on, so a misreading
// shared by both would pass every other test; these answers were not computed
// by this code base. Each accepted share carries the intermediate values a
// miner computes; each refused one names why it must fail.
#include "zk_pow/api/sanity_checks.hpp"
#include "zk_pow/api/u256.hpp"
#include "zk_pow/ffi/plain_proof.hpp"
#include "zk_pow/gpu/proof.hpp"
#include "zk_pow/reference/attempt.hpp"
#include "zk_pow/reference/evaluate_tile.hpp"
#include "zk_pow/reference/keys.hpp"
#include "zk_pow/reference/noise.hpp"
#include "zk_pow/reference/tail.hpp"
#include "zk_pow/verify/verify_plain_proof.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <fstream>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace zk_pow {
namespace {

using ffi::PlainProof;
using ffi::ProofWireFormat;
using reference::Key;
using reference::Shape;
using reference::Tiling;
using Bytes = std::vector<std::uint8_t>;

// The same run length decides how tail A is rebuilt and which bytes of an opened chunk may be
// nonzero.
constexpr std::uint64_t kTailLen = 16;  // the engine's run length

// Each pair of characters becomes one byte, high nibble first, and either letter case is accepted.
// Throws `std::invalid_argument` on odd length or any non-hex character. An empty string gives no
// bytes.
Bytes from_hex(const std::string& text) {
  if (text.size() % 2 != 0) throw std::invalid_argument("odd hex length: " + text);
  const auto nibble = [&](char c) -> std::uint8_t {
    if (c >= '0' && c <= '9') return static_cast<std::uint8_t>(c - '0');
    if (c >= 'a' && c <= 'f') return static_cast<std::uint8_t>(c - 'a' + 10);
    if (c >= 'A' && c <= 'F') return static_cast<std::uint8_t>(c - 'A' + 10);
    throw std::invalid_argument("not hex: " + text);
  };
  Bytes out;
  for (std::size_t i = 0; i < text.size(); i += 2) out.push_back(static_cast<std::uint8_t>(nibble(text[i]) << 4 | nibble(text[i + 1])));
  return out;
}

template <std::size_t N>
std::array<std::uint8_t, N> fixed_hex(const std::string& text) {
  const Bytes bytes = from_hex(text);
  // The size check comes first because `out` is left uninitialized and the copy must fill all N
  // bytes.
  if (bytes.size() != N) throw std::invalid_argument("expected " + std::to_string(N) + " bytes: " + text);
  std::array<std::uint8_t, N> out;
  std::copy(bytes.begin(), bytes.end(), out.begin());
  return out;
}

// Each character adds 6 bits. A byte is emitted whenever 8 or more bits are pending, taken from
// the top of the pending bits. The first '=' ends decoding, and fewer than 8 leftover bits are
// dropped. Whitespace is not in the alphabet, so it throws.
Bytes from_base64(const std::string& text) {
  static const std::string kAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  Bytes out;
  std::uint32_t acc = 0;
  int bits = 0;
  for (const char c : text) {
    if (c == '=') break;
    const auto pos = kAlphabet.find(c);
    if (pos == std::string::npos) throw std::invalid_argument("not base64");
    acc = (acc << 6) | static_cast<std::uint32_t>(pos);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<std::uint8_t>(acc >> bits));
    }
  }
  return out;
}

// Refused vectors fill only the name, header, share bits, official proof and reason. The other
// fields keep the defaults shown here.
struct Vector {
  std::string name;
  bool accepted = false;
  std::string held_out_reason;  // refused vectors: why
  std::array<std::uint8_t, 76> header{};
  std::uint32_t share_nbits = 0;
  Bytes official;
  // Accepted vectors only.
  Bytes legacy_dense;
  Shape shape;
  std::string a_mode;
  Key job_key{}, bt_root{}, attempt_key{}, digest{};
  std::uint64_t tile_index = 0, tile_first_row = 0, tile_first_col = 0;
  api::U256 bound = 0;
  // Tail mode only.
  std::uint64_t tail_slot = 0, attempt_counter = 0;
  reference::LaneNonce lane_nonce{};
};

std::vector<Vector> load_vectors() {
  std::ifstream in(KNOWN_ANSWERS_JSON);
  // `KNOWN_ANSWERS_JSON` is a string literal, so it can be joined to the message at compile time.
  if (!in) throw std::runtime_error("cannot open " KNOWN_ANSWERS_JSON);
  const auto json = nlohmann::json::parse(in);
  std::vector<Vector> out;
  for (const auto& j : json.at("vectors")) {
    Vector v;
    v.name = j.at("name").get<std::string>();
    const auto expect = j.at("expect").get<std::string>();
    // Any other value of "expect" throws, which fails every test that loads the vectors.
    if (expect != "accepted" && expect != "rejected") throw std::invalid_argument(v.name + ": expect " + expect);
    v.accepted = expect == "accepted";
    v.header = fixed_hex<76>(j.at("header").get<std::string>());
    // `share_nbits` is stored as a hex string, so "1d00ffff" becomes 0x1D00FFFF.
    v.share_nbits = static_cast<std::uint32_t>(std::stoul(j.at("share_nbits").get<std::string>(), nullptr, 16));
    v.official = from_base64(j.at("proof_official").get<std::string>());
    if (!v.accepted) {
      v.held_out_reason = j.at("held_out_reason").get<std::string>();
      out.push_back(std::move(v));
      // Refused vectors stop here; they carry no legacy proof and no intermediate values.
      continue;
    }
    v.legacy_dense = from_base64(j.at("proof_legacy_dense").get<std::string>());
    const auto& s = j.at("shape");
    const bool fragment = s.at("fragment_2x64").get<bool>();
    // Each JSON number converts implicitly to the Shape field in the same position.
    v.shape = Shape{s.at("m"), s.at("n"), s.at("k"), s.at("noise_rank"), s.at("tile_h"), s.at("tile_w"),
                    fragment ? Tiling::Fragment : Tiling::Contiguous};
    v.a_mode = j.at("a_mode").get<std::string>();
    v.job_key = fixed_hex<32>(j.at("job_key"));
    v.bt_root = fixed_hex<32>(j.at("bt_root"));
    v.attempt_key = fixed_hex<32>(j.at("attempt_key"));
    v.digest = fixed_hex<32>(j.at("digest"));
    v.tile_index = j.at("tile_index");
    v.tile_first_row = j.at("tile_first_row");
    v.tile_first_col = j.at("tile_first_col");
    // The bound is written as a number, most significant byte first.
    v.bound = api::u256_from_be_bytes(fixed_hex<32>(j.at("bound")));
    // Only tail vectors give a slot, counter and nonce. Other modes leave them at 0.
    if (v.a_mode == "tail") {
      v.tail_slot = j.at("tail_slot");
      v.attempt_counter = j.at("attempt_counter");
      v.lane_nonce = fixed_hex<16>(j.at("lane_nonce"));
    }
    out.push_back(std::move(v));
  }
  return out;
}

const std::vector<Vector>& vectors() {
  // The file is parsed once, on first use, and shared by every test. A parse error throws from
  // whichever test calls this first.
  static const std::vector<Vector> all = load_vectors();
  return all;
}

// The pointers refer into the static vector, which is never modified, so they stay valid for the
// whole run.
std::vector<const Vector*> accepted_vectors() {
  std::vector<const Vector*> out;
  for (const auto& v : vectors()) {
    if (v.accepted) out.push_back(&v);
  }
  return out;
}

PlainProof read_proof(const Bytes& bytes, ProofWireFormat format) {
  auto proof = ffi::deserialize(bytes, format);
  // A proof that cannot be read throws with the joined error text, failing the test that asked for
  // it.
  if (!proof) throw std::runtime_error("unreadable proof: " + proof.error().joined());
  return std::move(*proof);
}

std::vector<std::uint32_t> relative(const std::vector<std::uint64_t>& list) {
  std::vector<std::uint32_t> out;
  // Offsets are taken from the first entry. For example, rows {32, 40} become {0, 8}.
  for (const auto v : list) out.push_back(static_cast<std::uint32_t>(v - list.front()));
  return out;
}

// The configuration a miner hashes into the job key for this shape.
api::MiningConfiguration configuration_of(const Shape& shape) {
  api::MiningConfiguration c;
  // The row and column patterns come from tile 0's offsets. The job-key check later confirms this
  // matches what the vector's miner hashed.
  c.rows_pattern = api::PeriodicPattern::from_list(relative(reference::tile_rows(shape, 0))).value();
  c.cols_pattern = api::PeriodicPattern::from_list(relative(reference::tile_cols(shape, 0))).value();
  c.k = static_cast<std::uint32_t>(shape.k);
  c.noise_rank = static_cast<std::uint16_t>(shape.rank);
  return c;
}

// The raw bytes of the listed rows, read from the opened chunks.
std::vector<std::int8_t> opened_rows(const quarn_blake3::merkle::MerkleProof& opening,
                                     const std::vector<std::uint64_t>& rows, std::uint64_t k) {
  std::vector<std::int8_t> out;
  for (const auto row : rows) {
    for (std::uint64_t c = 0; c < k; ++c) {
      const std::uint64_t flat = row * k + c;
      const auto it = std::find(opening.leaf_indices.begin(), opening.leaf_indices.end(), flat / 1024);
      if (it == opening.leaf_indices.end()) throw std::runtime_error("row byte outside the opened chunks");
      const auto leaf = static_cast<std::size_t>(it - opening.leaf_indices.begin());
      out.push_back(static_cast<std::int8_t>(opening.leaves[leaf][flat % 1024]));
    }
  }
  return out;
}

TEST(KnownAnswers, CoverBothTilingsAndEveryModeOfA) {
  std::vector<std::string> kinds;
  for (const auto* v : accepted_vectors()) {
    kinds.push_back(v->a_mode + (v->shape.tiling == Tiling::Fragment ? "/fragment" : "/contiguous"));
  }
  // Each of the four combinations must appear in at least one accepted vector.
  for (const char* kind : {"tail/contiguous", "prefix/contiguous", "dense/contiguous", "tail/fragment"}) {
    EXPECT_NE(std::find(kinds.begin(), kinds.end(), kind), kinds.end()) << kind;
  }
}

TEST(KnownAnswers, VerifierAcceptsEachAcceptedShareWithItsValues) {
  for (const auto* v : accepted_vectors()) {
    SCOPED_TRACE(v->name);
    const auto verdict = verify::verify_plain_proof(v->header, v->share_nbits, read_proof(v->official, ProofWireFormat::Official));
    // On refusal, the reason and detail are printed before stopping this vector.
    ASSERT_TRUE(verdict.accepted()) << verify::reason_text(*verdict.reason) << ": " << verdict.detail;
    const auto& tile = *verdict.accepted_tile;
    EXPECT_EQ(tile.tile, v->tile_index);
    EXPECT_EQ(tile.first_row, v->tile_first_row);
    EXPECT_EQ(tile.first_col, v->tile_first_col);
    EXPECT_EQ(tile.job_key, v->job_key);
    EXPECT_EQ(tile.attempt_key, v->attempt_key);
    EXPECT_EQ(tile.digest, v->digest);
    // U256 values are compared through their hex text.
    EXPECT_EQ(api::u256_to_hex(tile.bound), api::u256_to_hex(v->bound));
    EXPECT_EQ(tile.configuration, configuration_of(v->shape));
    // The legacy layout carries the same record.
    EXPECT_EQ(read_proof(v->legacy_dense, ProofWireFormat::LegacyDense),
              read_proof(v->official, ProofWireFormat::Official));
  }
}

TEST(KnownAnswers, VerifierRefusesEachRefusedShareForItsReason) {
  std::size_t refused = 0;
  for (const auto& v : vectors()) {
    if (v.accepted) continue;
    SCOPED_TRACE(v.name);
    ++refused;
    const auto verdict = verify::verify_plain_proof(v.header, v.share_nbits, read_proof(v.official, ProofWireFormat::Official));
    ASSERT_FALSE(verdict.accepted());
    // Each known reason string maps to one `RejectReason`. An unrecognised string fails the test
    // instead of being skipped.
    if (v.held_out_reason == "digest above the share bound") {
      EXPECT_EQ(verdict.reason, verify::RejectReason::AboveTarget) << verdict.detail;
    } else if (v.held_out_reason == "A merkle root mismatch") {
      EXPECT_EQ(verdict.reason, verify::RejectReason::BadOpening) << verdict.detail;
      EXPECT_NE(verdict.detail.find("opening of A"), std::string::npos) << verdict.detail;
    } else {
      ADD_FAILURE() << "unknown reason " << v.held_out_reason;
    }
  }
  // The test must fail if the file holds no refused vector at all, rather than pass with nothing
  // checked.
  EXPECT_GT(refused, 0u);
}

TEST(KnownAnswers, WriterReproducesEveryProofByteForByteInBothLayouts) {
  for (const auto& v : vectors()) {
    SCOPED_TRACE(v.name);
    const PlainProof proof = read_proof(v.official, ProofWireFormat::Official);
    // The predicted size must match the real length, not only the bytes.
    EXPECT_EQ(ffi::serialized_size(proof, ProofWireFormat::Official), v.official.size());
    EXPECT_EQ(ffi::serialize(proof, ProofWireFormat::Official).value(), v.official);
    if (!v.accepted) continue;
    EXPECT_EQ(ffi::serialized_size(proof, ProofWireFormat::LegacyDense), v.legacy_dense.size());
    EXPECT_EQ(ffi::serialize(proof, ProofWireFormat::LegacyDense).value(), v.legacy_dense);
  }
}

TEST(KnownAnswers, ReferenceReproducesKeysTileDigestAndBound) {
  for (const auto* v : accepted_vectors()) {
    SCOPED_TRACE(v->name);
    const Shape& shape = v->shape;
    ASSERT_TRUE(reference::check_shape(shape));
    const PlainProof proof = read_proof(v->official, ProofWireFormat::Official);
    EXPECT_EQ(proof.m, shape.m);
    EXPECT_EQ(proof.n, shape.n);
    EXPECT_EQ(proof.k, shape.k);
    EXPECT_EQ(proof.noise_rank, shape.rank);

    const auto configuration = configuration_of(shape);
    // Recomputing the job key from the header and `configuration_of` ties that helper to the
    // configuration the vector actually used.
    EXPECT_EQ(reference::job_key(v->header, configuration.to_bytes()), v->job_key);
    const auto job = reference::job_keys(v->job_key, shape);
    EXPECT_EQ(job.b_root, v->bt_root);
    // `job_keys` and the standalone `b_root` must agree on the root of the zero B transposed.
    EXPECT_EQ(reference::b_root(v->job_key, shape.k, shape.n), v->bt_root);
    EXPECT_EQ(proof.bt.merkle.root, v->bt_root);
    // The attempt key hashes the B seed first and the A root taken from the proof second.
    EXPECT_EQ(reference::attempt_key(job.b_seed, proof.a.merkle.root), v->attempt_key);

    EXPECT_EQ(reference::tile_origin(shape, v->tile_index), (reference::TileOrigin{v->tile_first_row, v->tile_first_col}));
    EXPECT_EQ(proof.a.row_indices, reference::tile_rows(shape, v->tile_index));
    EXPECT_EQ(proof.bt.row_indices, reference::tile_cols(shape, v->tile_index));

    // The tile's rows are read only from the opened Merkle leaves, as a verifier holding just the
    // proof would read them.
    const auto a_rows = opened_rows(proof.a.merkle, proof.a.row_indices, shape.k);
    const auto bt_rows = opened_rows(proof.bt.merkle, proof.bt.row_indices, shape.k);
    const auto evaluation = reference::evaluate_tile(shape, v->tile_index, a_rows, bt_rows, v->attempt_key, job.b_seed);
    ASSERT_TRUE(evaluation) << evaluation.error().joined();
    EXPECT_EQ(evaluation->digest, v->digest);
    // The digest must also be the jackpot digest of the fingerprint under the attempt key.
    EXPECT_EQ(reference::jackpot_digest(evaluation->fingerprint, v->attempt_key), v->digest);

    const api::U256 bound = api::sanity_checks::extract_difficulty_bound(v->share_nbits, configuration);
    EXPECT_EQ(api::u256_to_hex(bound), api::u256_to_hex(v->bound));
    // `is_hit` compares little-endian byte arrays, so the bound is converted to that order first.
    EXPECT_TRUE(reference::is_hit(v->digest, api::u256_to_le_bytes(bound)));
  }
}

// The opened chunks of A agree with how each mode builds A: zero outside the
// run (tail), zero past the first chunk (prefix).
TEST(KnownAnswers, OpenedChunksOfAMatchTheirMode) {
  for (const auto* v : accepted_vectors()) {
    SCOPED_TRACE(v->name);
    const PlainProof proof = read_proof(v->official, ProofWireFormat::Official);
    // B transposed is all zero, so every opened leaf of it must be zero.
    for (const auto& leaf : proof.bt.merkle.leaves) {
      EXPECT_TRUE(std::all_of(leaf.begin(), leaf.end(), [](std::uint8_t b) { return b == 0; }));
    }
    const auto& opening = proof.a.merkle;
    for (std::size_t i = 0; i < opening.leaves.size(); ++i) {
      const auto& leaf = opening.leaves[i];
      const std::uint64_t chunk = opening.leaf_indices[i];
      std::optional<std::uint64_t> run;  // flat offset of the bytes allowed to be nonzero
      if (v->a_mode == "tail") run = reference::tail_offset(v->tail_slot, kTailLen);
      // Dense A may hold any byte, so it has nothing to check.
      if (v->a_mode == "dense") continue;
      for (std::size_t b = 0; b < leaf.size(); ++b) {
        const std::uint64_t flat = chunk * 1024 + b;
        // For prefix mode the condition short-circuits, so the empty `run` is never read. In tail
        // mode, a slot of 65 allows only flat bytes 1040..1055.
        const bool may_be_nonzero = v->a_mode == "prefix" ? flat < 1024 : (flat >= *run && flat < *run + kTailLen);
        if (!may_be_nonzero) {
          ASSERT_EQ(leaf[b], 0) << "chunk " << chunk << " byte " << b;
        }
      }
    }
  }
}

// Tail mode is fully determined by the job key, the lane nonce and the
// attempt counter: the reference rebuilds A, mines the attempt, and the
// miner's tail proof assembly rebuilds the very proof.
TEST(KnownAnswers, TailSharesAreReproducedFromLaneNonceAndAttemptCounter) {
  std::size_t tails = 0;
  for (const auto* v : accepted_vectors()) {
    if (v->a_mode != "tail") continue;
    SCOPED_TRACE(v->name);
    ++tails;
    const Shape& shape = v->shape;
    // The slot moves by one per attempt from 0 for a new job.
    EXPECT_EQ(v->tail_slot, v->attempt_counter);
    const auto values = reference::tail_values(v->job_key, v->lane_nonce, v->attempt_counter, kTailLen);
    const auto a = reference::tail_matrix(shape.m, shape.k, kTailLen, v->tail_slot, values);

    const auto job = reference::job_keys(v->job_key, shape);
    const auto bt_noisy = reference::noisy_bt(shape, job.b_seed);
    Key target;
    // An all-0xFF target makes every tile a hit, so `digests` holds every tile. The vector's
    // digest is then checked against its real bound.
    target.fill(0xFF);
    const auto outcome = reference::run_attempt(shape, a, job, bt_noisy, target, reference::HitSearch::All);
    EXPECT_EQ(outcome.attempt_key, v->attempt_key);
    ASSERT_LT(v->tile_index, outcome.digests.size());
    EXPECT_EQ(outcome.digests[v->tile_index], v->digest);
    const auto bound = api::u256_to_le_bytes(v->bound);
    EXPECT_TRUE(reference::is_hit(outcome.digests[v->tile_index], bound));

    // The int8 tail values are passed to the GPU proof code as raw bytes.
    const std::span<const std::uint8_t> tail(reinterpret_cast<const std::uint8_t*>(values.data()), kTailLen);
    const auto cache = gpu::proof::TailAMerkleCache::create(shape.m, shape.k, v->job_key, kTailLen);
    // The last node of the updated path is the root of A after writing the run at this slot.
    EXPECT_EQ(cache.updated_tail_path(tail, v->tail_slot).back().value, outcome.a_root);
    const auto zero_b = gpu::proof::ZeroMatrixMerkleCache::create(shape.n, shape.k, v->job_key);
    EXPECT_EQ(zero_b.root(), v->bt_root);
    const gpu::proof::HitGeometry geometry{shape.m, shape.n, shape.k, shape.rank, shape.h, shape.w,
                                           shape.tiling == Tiling::Fragment, v->job_key};
    // The hit uses the same fields as `HitRecord`, with the final field set to 0.
    const gpu::ProofGpuData hit{static_cast<std::uint32_t>(v->tile_index), static_cast<std::uint32_t>(v->tile_first_row),
                                static_cast<std::uint32_t>(v->tile_first_col), 0};
    // The proof is built from the tail values, the slot and the zero-B cache, then must serialize
    // to the vector's bytes in both layouts.
    const auto proof = cache.build_proof(geometry, hit, tail, v->tail_slot, zero_b);
    ASSERT_TRUE(proof) << proof.error().joined();
    EXPECT_EQ(ffi::serialize(*proof, ProofWireFormat::Official).value(), v->official);
    EXPECT_EQ(ffi::serialize(*proof, ProofWireFormat::LegacyDense).value(), v->legacy_dense);
  }
  // The test must fail if the file holds no tail vector, rather than pass with nothing checked.
  EXPECT_GT(tails, 0u);
}

}  // namespace
}  // namespace zk_pow
