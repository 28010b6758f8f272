// The K loops of the native warp-MMA K-checkpoint kernels, read from the
// SASS of the nvcc-compiled units (cuobjdump -sass): per 64-deep K step a
// warp issues the tensor-core and shared-memory instructions of its model and
// nothing spills to local memory. Prints each kernel's loop size and mix.

#include "sass.hpp"

#include <quarn_cuda/kcheckpoint/warp_mma_params.hpp>

#include <gtest/gtest.h>

#include <array>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <map>
#include <memory>
#include <sstream>
#include <string>

namespace zk_pow::efficiency {
namespace {

namespace kc = quarn_cuda::kcheckpoint;

// The model of one warp's 64-deep K step, from the kernel's geometry: eight
// warps of 64 x 64 over the 256 x 128 block, mma.m16n8k32 (IMMA.16832) for
// every 16 x 8 piece and 32 K columns, ldmatrix.x4 (LDSM.16.M88.4) bringing a
// 16-row by 32-byte piece of A or of Bt, and the block's cp.async copies
// (LDGSTS) shared by its threads.
constexpr int kWarpRows = kc::kBlockM / 4;
constexpr int kWarpCols = kc::kBlockN / 2;
constexpr std::uint32_t kImmaPerStep = (kWarpRows / 16) * (kWarpCols / 8) * (kc::kStepK / 32);
constexpr std::uint32_t kLdsmPerStep = (kWarpRows / 16 + kWarpCols / 16) * (kc::kStepK / 32);
constexpr std::uint32_t kCopiesPerStep = kc::kIterationsA + kc::kIterationsB;
static_assert(kImmaPerStep == 64 && kLdsmPerStep == 16 && kCopiesPerStep == 6);

TEST(SassListing, GivesTheInnermostTensorCoreLoop) {
  const char* listing =
      "\tcode for sm_86\n"
      "\t\tFunction : _Z1kv\n"
      "        /*0000*/                   MOV R1, c[0x0][0x28] ;   /* 0x00000a0000017a02 */\n"
      "        /*0010*/                   LDSM.16.M88.4 R4, [R2] ;   /* 0x0 */\n"
      "        /*0020*/                   IMMA.16832.S8.S8 R8, R4.reuse.ROW, R6.COL, R8 ;  /* 0x0 */\n"
      "        /*0030*/               @P0 BRA 0x10 ;   /* 0x0 */\n"
      "        /*0040*/                   STL [R1], R8 ;   /* 0x0 */\n"
      "        /*0050*/              @!P1 BRA 0x0 ;   /* 0x0 */\n"
      "        /*0060*/                   EXIT ;   /* 0x0 */\n"
      "\t\tFunction : _Z1jv\n"
      "        /*0000*/                   EXIT ;   /* 0x0 */\n";
  const auto functions = parse_sass(listing);
  ASSERT_EQ(functions.size(), 2u);
  EXPECT_EQ(functions[0].arch, "sm_86");
  EXPECT_EQ(functions[0].name, "_Z1kv");
  ASSERT_EQ(functions[0].code.size(), 7u);
  EXPECT_EQ(functions[0].code[2].opcode, "IMMA.16832.S8.S8");
  EXPECT_EQ(functions[0].code[5].branch_target, 0u);
  EXPECT_EQ(local_memory_instructions(functions[0]), 1u);
  const auto loop = tensor_core_loop(functions[0]);
  ASSERT_TRUE(loop);
  EXPECT_EQ(loop->first, 0x10u);
  EXPECT_EQ(loop->last, 0x30u);
  EXPECT_EQ(loop->instructions, 3u);
  EXPECT_EQ(loop->imma, 1u);
  EXPECT_EQ(loop->ldsm, 1u);
  EXPECT_FALSE(tensor_core_loop(functions[1]));
}

std::string run(const std::string& command) {
  std::unique_ptr<FILE, int (*)(FILE*)> pipe(popen(command.c_str(), "r"), pclose);
  if (!pipe) return {};
  std::string out;
  std::array<char, 65536> buf;
  while (const std::size_t n = std::fread(buf.data(), 1, buf.size(), pipe.get())) out.append(buf.data(), n);
  return out;
}

// N of kcheckpoint_kernel<N>, from the mangled name.
int steps_of(const std::string& mangled) {
  const auto at = mangled.find("kcheckpoint_kernelILi");
  return at == std::string::npos ? 0 : std::stoi(mangled.substr(at + 21));
}

TEST(WarpMmaSass, KLoopsFollowTheModel) {
  const std::string cuobjdump = QUARN_CUOBJDUMP;
  ASSERT_FALSE(cuobjdump.empty()) << "cuobjdump not found: scripts/setup.sh installs it";
  std::ifstream units(QUARN_NATIVE_UNITS_FILE);
  ASSERT_TRUE(units) << QUARN_NATIVE_UNITS_FILE;
  const std::map<std::string, std::string> wanted = {
      {"cutlass_kcheckpoint", "ampere"}, {"cutlass_kcheckpoint_ada_v2", "ada_v2"}, {"cutlass_kcheckpoint_hopper", "hopper"}};
  std::map<std::string, int> kernels_per_variant;
  std::string unit;
  std::string object;
  std::printf("%-8s %-7s %-4s %8s %6s %5s %6s %4s %6s\n", "variant", "arch", "N", "loop", "IMMA", "LDSM", "LDGSTS",
              "BAR", "IMMA%");
  while (units >> unit >> object) {
    const auto variant = wanted.find(unit);
    if (variant == wanted.end()) continue;
    const std::string listing = run("'" + cuobjdump + "' -sass '" + object + "' 2>&1");
    for (const SassFunction& f : parse_sass(listing)) {
      const int n = steps_of(f.name);
      if (n == 0) continue;
      SCOPED_TRACE(variant->second + " " + f.arch + " kcheckpoint_kernel<" + std::to_string(n) + ">");
      ++kernels_per_variant[variant->second];
      EXPECT_EQ(local_memory_instructions(f), 0u) << "local memory (LDL/STL) in the kernel";
      const auto loop = tensor_core_loop(f);
      ASSERT_TRUE(loop) << "no loop with IMMA";
      std::printf("%-8s %-7s %-4d %8u %6u %5u %6u %4u %5.1f%%\n", variant->second.c_str(), f.arch.c_str(), n,
                  loop->instructions, loop->imma, loop->ldsm, loop->ldgsts, loop->barriers, 100 * loop->imma_fraction());
      // The loop runs whole K steps: s of them per pass.
      ASSERT_GT(loop->imma, 0u);
      EXPECT_EQ(loop->imma % kImmaPerStep, 0u) << loop->imma << " IMMA in the loop";
      const std::uint32_t steps = loop->imma / kImmaPerStep;
      EXPECT_EQ(loop->ldsm, kLdsmPerStep * steps) << "LDSM per K step";
      EXPECT_EQ(loop->ldgsts, kCopiesPerStep * steps) << "LDGSTS per K step";
      EXPECT_EQ(loop->imma_forms, std::vector<std::string>{"IMMA.16832.S8.S8"});
    }
  }
  std::fflush(stdout);
  // Every rank the entry points accept has its kernel in each unit.
  for (const auto& [unit_name, variant] : wanted) {
    EXPECT_GE(kernels_per_variant[variant], 5) << variant << ": kernels found in the SASS";
  }
}

}  // namespace
}  // namespace zk_pow::efficiency
