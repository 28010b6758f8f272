// The machine code of the warp-group (sm_90a) units: ptxas must not have
// serialised their warp-group MMAs. Two signs of it: a "(C7520)" line in the
// compile's report, and a drain that ptxas inserts between two IGMMA (an
// HGMMA.64x8x16.F16 on RZ, which waits for every MMA in flight).
// The SASS comes from cuobjdump (nvidia-cuda-cuobjdump, scripts/setup.sh).

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <iostream>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

namespace zk_pow::native_test {
namespace {

std::string read_file(const std::string& path) {
  std::ifstream in(path);
  std::stringstream out;
  out << in.rdbuf();
  return out.str();
}

std::vector<std::pair<std::string, std::string>> native_units() {
  std::ifstream units(QUARN_NATIVE_UNITS_FILE);
  std::vector<std::pair<std::string, std::string>> out;
  std::string unit, object;
  while (units >> unit >> object) out.emplace_back(unit, object);
  return out;
}

bool is_sm90a(const std::string& object) {
  return read_file(object + ".ptxas.log").find("for 'sm_90a'") != std::string::npos;
}

std::string sass_of(const std::string& object) {
  const std::string command = std::string("'") + QUARN_CUOBJDUMP + "' -sass '" + object + "' 2>&1";
  std::unique_ptr<FILE, int (*)(FILE*)> pipe(::popen(command.c_str(), "r"), &::pclose);
  if (!pipe) return "";
  std::string out;
  char buffer[65536];
  for (std::size_t got; (got = std::fread(buffer, 1, sizeof buffer, pipe.get())) > 0;) out.append(buffer, got);
  return out;
}

bool is_drain(const std::string& line) { return line.find("HGMMA.64x8x16.F16 RZ, gdesc[URZ], RZ") != std::string::npos; }
bool is_igmma(const std::string& line) { return line.find("IGMMA.") != std::string::npos; }

struct GmmaCounts {
  int igmma = 0;
  int drains = 0;
  int drains_between = 0;  // with an IGMMA of the same function before and after it
};

// A K tile's MMAs may sit in a loop, so "between two IGMMA of one K tile"
// is read in program order: a drain that follows one IGMMA of a function
// and precedes another stops the tensor cores before that next MMA (ptxas
// puts one after each MMA whose accumulators it must see settled).
GmmaCounts count_gmma(const std::string& sass) {
  GmmaCounts c;
  std::istringstream lines(sass);
  std::string line;
  bool seen_igmma = false;
  int pending_drains = 0;
  while (std::getline(lines, line)) {
    if (line.find("Function :") != std::string::npos) {
      seen_igmma = false;
      pending_drains = 0;
    } else if (is_igmma(line)) {
      ++c.igmma;
      c.drains_between += pending_drains;
      pending_drains = 0;
      seen_igmma = true;
    } else if (is_drain(line)) {
      ++c.drains;
      if (seen_igmma) ++pending_drains;
    }
  }
  return c;
}

TEST(SassGmma, CountsDrainsBetweenMmas) {
  // What ptxas made of a K loop whose accumulators were touched between MMAs.
  const std::string serialised =
      "Function : k\n"
      "  WARPGROUP.ARRIVE ;\n  IGMMA.64x128x32.S8.S8 R24, gdesc[UR12], R24, gsb0 ;\n  WARPGROUP.ARRIVE ;\n"
      "  HGMMA.64x8x16.F16 RZ, gdesc[URZ], RZ, !UPT, gsb0 ;\n  WARPGROUP.DEPBAR.LE gsb0, 0x0 ;\n"
      "  IGMMA.64x128x32.S8.S8 R24, gdesc[UR12], R24, gsb0 ;\n  WARPGROUP.DEPBAR.LE gsb0, 0x0 ;\n"
      "Function : other\n  HGMMA.64x8x16.F16 RZ, gdesc[URZ], RZ, !UPT, gsb0 ;\n"
      "  IGMMA.64x128x32.S8.S8 R24, gdesc[UR12], R24, gsb0 ;\n";
  const GmmaCounts s = count_gmma(serialised);
  EXPECT_EQ(s.igmma, 3);
  EXPECT_EQ(s.drains, 2);
  EXPECT_EQ(s.drains_between, 1);
  // CUTLASS's shape: one arrive, the tile's MMAs back to back, one wait keeping a batch in flight.
  const std::string back_to_back =
      "Function : k\n  WARPGROUP.ARRIVE ;\n  IGMMA.64x256x32.S8.S8 R24, gdesc[UR16], R24 ;\n"
      "  IGMMA.64x256x32.S8.S8 R24, gdesc[UR16], R24, gsb0 ;\n  WARPGROUP.DEPBAR.LE gsb0, 0x1 ;\n";
  EXPECT_EQ(count_gmma(back_to_back).drains_between, 0);
}

TEST(SassGmma, NoSm90aUnitSerialisesItsWarpGroupMmas) {
  int units = 0;
  for (const auto& [unit, object] : native_units()) {
    if (!is_sm90a(object)) continue;
    ++units;
    SCOPED_TRACE(unit);
    const std::string sass = sass_of(object);
    ASSERT_NE(sass.find("Function :"), std::string::npos) << "cuobjdump gave no SASS:\n" << sass.substr(0, 500);
    const GmmaCounts c = count_gmma(sass);
    std::cout << unit << ": " << c.igmma << " IGMMA, " << c.drains << " drains, " << c.drains_between
              << " between two IGMMA\n";
    EXPECT_GT(c.igmma, 0);
    EXPECT_EQ(c.drains_between, 0);
  }
  EXPECT_EQ(units, 4);
}

TEST(PtxasReport, NoSm90aUnitReportsSerialisedWarpGroupMmas) {
  int units = 0;
  for (const auto& [unit, object] : native_units()) {
    if (!is_sm90a(object)) continue;
    ++units;
    std::istringstream report(read_file(object + ".ptxas.log"));
    std::string line;
    int notes = 0;
    while (std::getline(report, line)) {
      EXPECT_EQ(line.find("(C7520)"), std::string::npos) << unit << ": " << line;
      if (line.find("(C7519)") != std::string::npos) ++notes;
    }
    std::cout << unit << ": " << notes << " C7519 notes (warpgroup.arrive injected)\n";
  }
  EXPECT_EQ(units, 4);
}

}  // namespace
}  // namespace zk_pow::native_test
