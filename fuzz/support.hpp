#pragma once
// What the fuzz targets share: a check that ends the run when an invariant
// breaks, genuine proofs of small shapes, and writing a target's seed inputs.

#include <zk_pow/ffi/plain_proof.hpp>
#include <zk_pow/reference/shape.hpp>

#include <array>
#include <initializer_list>
#include <optional>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace kel_fuzz {

// An invariant of the code under test does not hold: report and crash, so
// that libFuzzer keeps the input.
[[noreturn]] inline void invariant_broken(const char* what, const char* file, int line) {
  std::fprintf(stderr, "fuzz invariant broken at %s:%d: %s\n", file, line, what);
  std::abort();
}

#define KEL_FUZZ_CHECK(condition)                                                   \
  do {                                                                              \
    if (!(condition)) ::kel_fuzz::invariant_broken(#condition, __FILE__, __LINE__); \
  } while (false)

using Header = std::array<std::uint8_t, 76>;

// A genuine proof: the tail-mode proof that the miner's proof assembly builds
// for one tile of a small shape, and what it was built for.
struct GenuineProof {
  std::string name;
  Header header{};
  zk_pow::ffi::PlainProof proof;
  bool served = false;  // of served_shape()
  std::array<std::uint8_t, 32> job_key{};  // what the header and the shape's configuration give
};

// Genuine proofs for `header`: two tiles of the 16x16 tiling (32x64, k 128)
// and one tile of the 2x64 fragment tiling (32x256, k 128), each a few KiB.
std::vector<GenuineProof> genuine_proofs(const Header& header);

// The genuine proof that `proof` is, or of whose tile it is another attempt:
// everything the job fixes (the sizes, Bᵀ's opening of the all-zero matrix,
// the tile's rows and chunks) as in that proof, and an A of the miner's own
// choosing whose opening holds under the job key. With a target that every
// tile meets, such a proof is a valid share too.
std::optional<std::size_t> attempt_of(const std::vector<GenuineProof>& genuine, const zk_pow::ffi::PlainProof& proof);

// The shape a pool target serves: the 16x16 tiling of the small proofs.
zk_pow::reference::Shape served_shape();

// The header the verifier targets use.
Header fixed_header();

// The compact target that every tile meets, and one that no tile meets.
std::uint32_t easy_nbits();
std::uint32_t hard_nbits();

// When the environment names a folder in KEL_FUZZ_WRITE_SEEDS, the target's
// initialisation writes its seed inputs there (one file per seed) and exits:
// that is how the corpora under fuzz/corpus were made.
using Seed = std::pair<std::string, std::vector<std::uint8_t>>;
bool writing_seeds();
void write_seeds_and_exit(const std::vector<Seed>& seeds);
// Text or bytes as a seed input.
std::vector<std::uint8_t> bytes_of(std::string_view text);

}  // namespace kel_fuzz

namespace kel_fuzz {

// Every logger silent, except the named ones, which format every record down
// to trace level and throw it away (their formatting is code under test too).
void quiet_logs(std::initializer_list<const char*> traced);

}  // namespace kel_fuzz
