// Memory-efficiency report of the kernels that run on the emulated device:
// each one runs once with the memory counters on, on a small representative
// shape, and the table shows per kernel its warp requests, the wavefronts per
// shared request (against the conflict-free figure), the sector efficiency of
// its global requests and the bytes moved per multiply-accumulate.
//
//   zk_pow_memory_report [--detail]
//
// --detail adds each kernel's figures per operation and address space, with
// the histogram of wavefronts (shared) or sectors (global) per request.

#include "kernel_runs.hpp"

#include <fmt/format.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <exception>
#include <string>

namespace {

namespace counters = quarn_cuda::emu::counters;
using zk_pow::efficiency::KernelRun;

std::string per_mac(double bytes, double macs) { return macs > 0 ? fmt::format("{:.4f}", bytes / macs) : "-"; }

void print_summary(const KernelRun& r) {
  const auto sh = r.stats.total(counters::Space::shared);
  const auto gl = r.stats.total(counters::Space::global);
  const double global_bytes = 32.0 * double(gl.sectors);
  const auto ratio = [](std::uint64_t a, std::uint64_t b) { return b ? fmt::format("{:.2f}", double(a) / double(b)) : "-"; };
  fmt::print("{:<58} {:>9} {:>9} {:>6} {:>6} {:>8} {:>8} {:>8} {:>7.2f}\n", r.label, sh.requests, gl.requests,
             ratio(sh.wavefronts, sh.requests), ratio(sh.ideal_wavefronts, sh.requests),
             gl.requests ? fmt::format("{:.1f}%", 100.0 * gl.sector_efficiency()) : "-", per_mac(global_bytes, r.macs),
             per_mac(double(sh.bytes), r.macs), r.seconds);
}

void print_histogram(const counters::ClassStats& s) {
  std::string text;
  for (std::size_t i = 0; i < counters::kHistogramBins; ++i) {
    if (s.histogram[i] == 0) continue;
    text += fmt::format(" {}{}:{}", i, i + 1 == counters::kHistogramBins ? "+" : "", s.histogram[i]);
  }
  fmt::print("      per request{}\n", text);
}

void print_detail(const KernelRun& r) {
  for (std::size_t o = 0; o < counters::kOps; ++o) {
    for (std::size_t sp = 0; sp < counters::kSpaces; ++sp) {
      const auto op = static_cast<counters::Op>(o);
      const auto space = static_cast<counters::Space>(sp);
      const auto& s = r.stats.at(op, space);
      if (s.requests == 0) continue;
      if (space == counters::Space::shared) {
        fmt::print("    {:<10} {:<6} requests {:>8} (partial {}) bytes {:>10} wavefronts {:>9} ideal {:>9} "
                   "({:.2f}/request)\n",
                   counters::op_name(op), counters::space_name(space), s.requests, s.partial, s.bytes, s.wavefronts,
                   s.ideal_wavefronts, s.wavefronts_per_request());
      } else {
        fmt::print("    {:<10} {:<6} requests {:>8} (partial {}) bytes {:>10} sectors {:>9} min {:>9} lines {:>8} "
                   "({:.1f}% sector efficiency)\n",
                   counters::op_name(op), counters::space_name(space), s.requests, s.partial, s.bytes, s.sectors,
                   s.min_sectors, s.lines, 100.0 * s.sector_efficiency());
      }
      print_histogram(s);
    }
  }
}

}  // namespace

int main(int argc, char** argv) {
  bool detail = false;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--detail") == 0) {
      detail = true;
    } else {
      std::fprintf(stderr, "usage: %s [--detail]\n", argv[0]);
      return 2;
    }
  }
  try {
    fmt::print("Memory efficiency on the emulated device (32 banks x 4 B; 32 B sectors)\n");
    fmt::print("  shared req / global req: warp requests; wf/req: wavefronts per shared request, ideal: the\n"
               "  conflict-free figure; sectors: global sector efficiency; B/MAC: global bytes (sectors x 32)\n"
               "  and shared bytes per multiply-accumulate; s: seconds on the emulator, counters on.\n\n");
    fmt::print("{:<58} {:>9} {:>9} {:>6} {:>6} {:>8} {:>8} {:>8} {:>7}\n", "kernel", "shared", "global", "wf/req",
               "ideal", "sectors", "gB/MAC", "sB/MAC", "s");
    for (auto runs : {zk_pow::efficiency::warp_mma_runs(), zk_pow::efficiency::module_runs()}) {
      for (const KernelRun& r : runs) {
        print_summary(r);
        if (detail) print_detail(r);
      }
    }
  } catch (const std::exception& e) {
    std::fprintf(stderr, "zk_pow_memory_report: %s\n", e.what());
    return 1;
  }
  return 0;
}
