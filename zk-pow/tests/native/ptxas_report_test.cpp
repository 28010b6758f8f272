// The ptxas reports of the nvcc-compiled native units: no kernel spills to
// local memory, and each kernel's shared memory (static plus the dynamic bytes
// its entry point asks for) fits a block of the architecture it was built for.
// The test also prints every kernel's registers, shared memory and spills,
// and each unit's compile time.

#include "ptxas_report.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <iostream>
#include <map>
#include <regex>
#include <sstream>
#include <string>

namespace zk_pow::native_test {
namespace {

std::string read_file(const std::string& path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

TEST(PtxasReport, ParsesEntriesAndSkipsCalledFunctions) {
  const char* text =
      "ptxas info    : 0 bytes gmem\n"
      "ptxas info    : Compiling entry function '_Z1kv' for 'sm_86'\n"
      "ptxas info    : Function properties for _Z6helperv\n"
      "    8 bytes stack frame, 4 bytes spill stores, 4 bytes spill loads\n"
      "ptxas info    : Function properties for _Z1kv\n"
      "    0 bytes stack frame, 0 bytes spill stores, 0 bytes spill loads\n"
      "ptxas info    : Used 228 registers, used 1 barriers, 1024 bytes smem, 488 bytes cmem[0]\n"
      "ptxas info    : Compiling entry function '_Z1jv' for 'sm_90a'\n"
      "ptxas info    : Function properties for _Z1jv\n"
      "    16 bytes stack frame, 12 bytes spill stores, 8 bytes spill loads\n"
      "ptxas info    : Used 168 registers, used 1 barriers, 488 bytes cmem[0]\n"
      "nvcc wall seconds: 12.5\n";
  const UnitReport r = parse_ptxas_report(text);
  ASSERT_EQ(r.kernels.size(), 2u);
  EXPECT_EQ(r.kernels[0].name, "_Z1kv");
  EXPECT_EQ(r.kernels[0].arch, "sm_86");
  EXPECT_EQ(r.kernels[0].registers, 228);
  EXPECT_EQ(r.kernels[0].spill_stores, 0);
  EXPECT_EQ(r.kernels[0].static_shared, 1024);
  EXPECT_EQ(r.kernels[1].arch, "sm_90a");
  EXPECT_EQ(r.kernels[1].stack_frame, 16);
  EXPECT_EQ(r.kernels[1].spill_stores, 12);
  EXPECT_EQ(r.kernels[1].spill_loads, 8);
  EXPECT_EQ(r.kernels[1].static_shared, 0);
  EXPECT_DOUBLE_EQ(r.nvcc_seconds, 12.5);
}

// Largest dynamic shared memory any entry point of the unit asks for.
const std::map<std::string, int> kDynamicShared = {
    {"cutlass_gemm", 98304},
    {"cutlass_kcheckpoint", 73728},
    {"cutlass_kcheckpoint_ada_v2", 73728},
    {"cutlass_kcheckpoint_hopper", 73728},
    {"cutlass_kcheckpoint_hopper_wgmma", 98432},
    {"cutlass_kcheckpoint_hopper_persistent", 98432},
    {"cutlass_kcheckpoint_hopper_torvex", 163968},
    {"cutlass_kcheckpoint_hopper_torvex_native", 148480},
};

// A CUTLASS kernel's (mangled) name runs to pages, and the demangler gives up
// on nvcc's: its threadblock and warp tiles, stages and epilogue say which
// configuration it is.
struct CutlassConfig {
  std::string threadblock;
  std::string warp;
  std::string stages;
  std::string epilogue;
};

bool cutlass_config(const std::string& mangled, CutlassConfig& c) {
  if (mangled.rfind("_ZN7cutlass6Kernel", 0) != 0) return false;
  static const std::regex threadblock(R"(GemmShapeILi(\d+)ELi(\d+)ELi(\d+)E)");
  static const std::regex warp(R"(MmaTensorOpIN\w*?ILi(\d+)ELi(\d+)ELi(\d+)E)");
  static const std::regex stages(R"(ELi(\d+)ELN\w{1,4}_23SharedMemoryClearOption)");
  static const std::regex epilogue(R"(EpilogueVisitorXor128|EpilogueVisitorXor|LinearCombinationClamp|LinearCombination)");
  std::smatch m;
  const auto shape = [](const std::smatch& s) { return s[1].str() + "x" + s[2].str() + "x" + s[3].str(); };
  if (std::regex_search(mangled, m, threadblock)) c.threadblock = shape(m);
  if (std::regex_search(mangled, m, warp)) c.warp = shape(m);
  if (std::regex_search(mangled, m, stages)) c.stages = m[1].str();
  if (std::regex_search(mangled, m, epilogue)) c.epilogue = m.str();
  return true;
}

std::string short_name(const std::string& mangled) {
  CutlassConfig c;
  if (!cutlass_config(mangled, c)) return demangle(mangled);
  return "cutlass::Kernel " + c.threadblock + " warp " + c.warp + " stages " + c.stages + " " + c.epilogue;
}

// Kernels allowed to spill: the tile probe's configuration 6 (warp tile
// 64x128, 128 threads) needs 256 accumulator registers per thread by itself.
bool may_spill(const std::string& unit, const std::string& mangled) {
  CutlassConfig c;
  return unit == "cutlass_gemm" && cutlass_config(mangled, c) && c.warp == "64x128x64";
}

// Shared memory one block may use (opt-in maximum).
int block_shared_limit(const std::string& arch) {
  if (arch == "sm_86" || arch == "sm_89") return 99 * 1024;
  if (arch == "sm_90" || arch == "sm_90a") return 227 * 1024;
  return 48 * 1024;
}

TEST(PtxasReport, NativeKernelsDoNotSpillAndFitTheirSharedMemory) {
  std::ifstream units(QUARN_NATIVE_UNITS_FILE);
  ASSERT_TRUE(units) << QUARN_NATIVE_UNITS_FILE;
  std::string unit, object;
  int unit_count = 0;
  double total_seconds = 0;
  while (units >> unit >> object) {
    ++unit_count;
    SCOPED_TRACE(unit);
    const UnitReport r = parse_ptxas_report(read_file(object + ".ptxas.log"));
    ASSERT_FALSE(r.kernels.empty()) << "no ptxas report beside " << object;
    ASSERT_TRUE(kDynamicShared.count(unit)) << "unknown unit";
    total_seconds += r.nvcc_seconds;
    std::cout << unit << ": nvcc " << r.nvcc_seconds << " s\n";
    for (const KernelResources& k : r.kernels) {
      const std::string name = short_name(k.name);
      std::cout << "  " << k.arch << " " << name << ": " << k.registers << " registers, " << k.static_shared
                << " B static shared, " << k.stack_frame << " B stack, " << k.spill_stores << "/" << k.spill_loads
                << " B spilled\n";
      if (!may_spill(unit, k.name)) {
        EXPECT_EQ(k.spill_stores, 0) << name << " " << k.arch;
        EXPECT_EQ(k.spill_loads, 0) << name << " " << k.arch;
      }
      EXPECT_LE(k.static_shared + kDynamicShared.at(unit), block_shared_limit(k.arch)) << name << " " << k.arch;
    }
  }
  EXPECT_GT(unit_count, 0);
  std::cout << "total nvcc " << total_seconds << " s\n";
}

}  // namespace
}  // namespace zk_pow::native_test
