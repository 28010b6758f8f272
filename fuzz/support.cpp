/*
 * Builds the genuine proofs that the fuzz targets measure accepted proofs against, and decides
 * whether a decoded proof is one of them or another attempt at one of their tiles. The header,
 * served shape and targets all come from the share_fixture testing namespace, so the targets and
 * these proofs use the same values. genuine_proofs lists its three entries in a fixed order, and
 * attempt_of returns an index into that list. The file also writes seed files when asked and
 * silences or redirects logging.
 */
#include "support.hpp"

#include <share_fixture.hpp>

#include <quarn_blake3/merkle.hpp>
#include <zk_pow/reference/keys.hpp>

#include <spdlog/sinks/null_sink.h>
#include <spdlog/spdlog.h>

#include <filesystem>
#include <fstream>

namespace kel_fuzz {

std::vector<GenuineProof> genuine_proofs(const Header& header) {
  namespace t = kel_quarn_pool::testing;
  std::vector<GenuineProof> out;
  // Each entry keeps its own job key, from the header and its shape's configuration bytes, so
  // attempt_of can check an A opening without rebuilding it.
  const auto key = [&header](const t::Shape& shape) {
    return zk_pow::reference::job_key(header, t::configuration_of(shape).to_bytes());
  };
  // Only the kSmallShape entries are flagged served, since served_shape() returns kSmallShape; the
  // fragment entry is not.
  out.push_back({"small-tile0", header, t::tail_proof(header, t::kSmallShape, 3, 0), true, key(t::kSmallShape)});
  out.push_back({"small-tile5", header, t::tail_proof(header, t::kSmallShape, 1, 5), true, key(t::kSmallShape)});
  out.push_back(
      {"fragment-tile1", header, t::tail_proof(header, t::kFragmentShape, 2, 1), false, key(t::kFragmentShape)});
  return out;
}

std::optional<std::size_t> attempt_of(const std::vector<GenuineProof>& genuine, const zk_pow::ffi::PlainProof& p) {
  for (std::size_t i = 0; i < genuine.size(); ++i) {
    const auto& q = genuine[i].proof;
    if (p == q) return i;
    // Everything the job fixes must match exactly, the sizes, Bᵀ and moe included; a mismatch
    // rules out this entry but not later ones.
    if (p.m != q.m || p.n != q.n || p.k != q.k || p.noise_rank != q.noise_rank || p.bt != q.bt || p.moe != q.moe) {
      continue;
    }
    if (p.a.row_indices != q.a.row_indices || p.a.merkle.leaf_indices != q.a.merkle.leaf_indices ||
        p.a.merkle.leaf_count != q.a.merkle.leaf_count) {
      continue;
    }
    // Only A may differ: its opening must verify under this entry's job key, with the leaf count
    // already checked equal to the genuine one.
    if (quarn_blake3::merkle::verify_multileaf_proof(p.a.merkle, genuine[i].job_key, q.a.merkle.leaf_count).ok()) {
      return i;
    }
  }
  return std::nullopt;
}

zk_pow::reference::Shape served_shape() { return kel_quarn_pool::testing::kSmallShape; }

Header fixed_header() { return kel_quarn_pool::testing::test_header(42); }

std::uint32_t easy_nbits() { return kel_quarn_pool::testing::kEasyNbits; }
std::uint32_t hard_nbits() { return kel_quarn_pool::testing::kHardNbits; }

bool writing_seeds() {
  const char* dir = std::getenv("KEL_FUZZ_WRITE_SEEDS");
  // A variable that is set but empty counts as off.
  return dir != nullptr && *dir != '\0';
}

void write_seeds_and_exit(const std::vector<Seed>& seeds) {
  const char* dir = std::getenv("KEL_FUZZ_WRITE_SEEDS");
  // Relies on writing_seeds() having returned true, so dir is not null.
  std::filesystem::create_directories(dir);
  for (const auto& [name, bytes] : seeds) {
    std::ofstream file(std::filesystem::path(dir) / name, std::ios::binary | std::ios::trunc);
    file.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  }
  std::fprintf(stderr, "wrote %zu seeds to %s\n", seeds.size(), dir);
  // Exits with status 0 so the fuzzer never starts running inputs.
  std::exit(0);
}

std::vector<std::uint8_t> bytes_of(std::string_view text) { return {text.begin(), text.end()}; }

void quiet_logs(std::initializer_list<const char*> traced) {
  spdlog::set_level(spdlog::level::off);
  for (const char* name : traced) {
    // Drops any existing logger of that name first, because spdlog's register_logger throws when
    // the name is already registered.
    spdlog::drop(name);
    auto logger = std::make_shared<spdlog::logger>(name, std::make_shared<spdlog::sinks::null_sink_mt>());
    logger->set_level(spdlog::level::trace);
    spdlog::register_logger(logger);
  }
}

}  // namespace kel_fuzz
