// Memory-efficiency counters: warp requests rebuilt from the lanes' operations
// and measured against the bank and sector model of memory_counters.hpp.

#include <quarn_cuda/emu/builtins.hpp>
#include <quarn_cuda/emu/memory_counters.hpp>
#include <quarn_cuda/emu/wmma.hpp>

#include <link.h>

#include <algorithm>
#include <cstdlib>
#include <map>
#include <mutex>
#include <tuple>
#include <utility>

namespace quarn_cuda::emu::counters {

const char* op_name(Op op) {
  switch (op) {
    case Op::ldmatrix: return "ldmatrix";
    case Op::cp_async: return "cp.async";
    case Op::wmma_load: return "wmma.load";
    case Op::wmma_store: return "wmma.store";
    case Op::load: return "load";
    case Op::store: return "store";
  }
  return "?";
}

const char* space_name(Space space) { return space == Space::shared ? "shared" : "global"; }

// Adds every counter and histogram bin field by field.
void ClassStats::add(const ClassStats& o) {
  requests += o.requests;
  partial += o.partial;
  lane_ops += o.lane_ops;
  bytes += o.bytes;
  wavefronts += o.wavefronts;
  ideal_wavefronts += o.ideal_wavefronts;
  sectors += o.sectors;
  min_sectors += o.min_sectors;
  lines += o.lines;
  for (std::size_t i = 0; i < kHistogramBins; ++i) histogram[i] += o.histogram[i];
}

// Sums one memory space over all ops.
ClassStats KernelStats::total(Space space) const {
  ClassStats t;
  for (const auto& op : by) t.add(op[static_cast<std::size_t>(space)]);
  return t;
}

void KernelStats::add(const KernelStats& o) {
  launches += o.launches;
  blocks += o.blocks;
  for (std::size_t i = 0; i < kOps; ++i) {
    for (std::size_t j = 0; j < kSpaces; ++j) by[i][j].add(o.by[i][j]);
  }
}

namespace detail {

// Set by begin_launch(). set_enabled(false) clears it only when the environment switch is unset.
std::atomic<bool> g_armed{false};

namespace {

// Any value enables counting, because enabled() checks only whether the variable exists.
constexpr const char* kEnvironmentSwitch = "QUARN_EMU_MEMORY_COUNTERS";
std::atomic<bool> g_option{false};

std::mutex g_registry_mutex;
// Kernel totals keyed by name. The map is only accessed under g_registry_mutex.
std::map<std::string, KernelStats>& registry() {
  static std::map<std::string, KernelStats> kernels;
  return kernels;
}

// One lane's access within a request.
struct Access {
  std::uint32_t lane;
  std::uintptr_t address;
  std::uint32_t bytes;
};

// Values of kHistogramBins - 1 or more all land in the last bin.
std::size_t bin(std::uint64_t v) { return static_cast<std::size_t>(std::min<std::uint64_t>(v, kHistogramBins - 1)); }

// Distinct bytes of a set of accesses (intervals merged).
std::uint64_t distinct_bytes(std::vector<std::pair<std::uintptr_t, std::uintptr_t>>& spans) {
  std::sort(spans.begin(), spans.end());
  std::uint64_t total = 0;
  std::uintptr_t end = 0;
  bool any = false;
  for (const auto& [lo, hi] : spans) {
    if (!any || lo >= end) {
      total += hi - lo;
      end = hi;
      any = true;
    } else if (hi > end) {
      total += hi - end;
      end = hi;
    }
  }
  return total;
}

// A shared request served in phases of `lanes_per_phase` lanes.
void measure_shared(const std::vector<Access>& request, std::uint32_t lanes_per_phase, ClassStats& s) {
  std::uint64_t wavefronts = 0;
  std::uint64_t ideal = 0;
  std::uint64_t bytes = 0;
  std::vector<std::uintptr_t> words;
  std::vector<std::pair<std::uintptr_t, std::uintptr_t>> spans;
  for (std::uint32_t first = 0; first < 32; first += lanes_per_phase) {
    words.clear();
    spans.clear();
    for (const Access& a : request) {
      // Zero-byte accesses, such as a cp.async zero-fill, touch no bank.
      if (a.lane < first || a.lane >= first + lanes_per_phase || a.bytes == 0) continue;
      for (std::uintptr_t w = a.address >> 2; w <= (a.address + a.bytes - 1) >> 2; ++w) words.push_back(w);
      spans.emplace_back(a.address, a.address + a.bytes);
      bytes += a.bytes;
    }
    if (words.empty()) continue;
    std::sort(words.begin(), words.end());
    words.erase(std::unique(words.begin(), words.end()), words.end());
    std::array<std::uint32_t, 32> per_bank{};
    std::uint32_t worst = 0;
    for (std::uintptr_t w : words) worst = std::max(worst, ++per_bank[w & 31u]);
    wavefronts += worst;
    ideal += (distinct_bytes(spans) + 127) / 128;
  }
  // A request in which every access had zero bytes is not counted at all.
  if (wavefronts == 0) return;
  ++s.requests;
  // Size counts every lane's record, zero-byte ones included, so partial means fewer than 32 lanes
  // took part.
  if (request.size() < 32) ++s.partial;
  s.lane_ops += request.size();
  s.bytes += bytes;
  s.wavefronts += wavefronts;
  s.ideal_wavefronts += ideal;
  ++s.histogram[bin(wavefronts)];
}

// Counts distinct 32-byte sectors (address >> 5) and 128-byte lines (address >> 7). Example: 32
// lanes reading 4 bytes each from an aligned base touch 4 sectors and 1 line, and need a minimum
// of 4 sectors.
void measure_global(const std::vector<Access>& request, ClassStats& s) {
  std::vector<std::uintptr_t> sectors;
  std::vector<std::uintptr_t> lines;
  std::vector<std::pair<std::uintptr_t, std::uintptr_t>> spans;
  for (const Access& a : request) {
    if (a.bytes == 0) continue;
    const std::uintptr_t last = a.address + a.bytes - 1;
    for (std::uintptr_t x = a.address >> 5; x <= last >> 5; ++x) sectors.push_back(x);
    for (std::uintptr_t x = a.address >> 7; x <= last >> 7; ++x) lines.push_back(x);
    spans.emplace_back(a.address, a.address + a.bytes);
  }
  if (sectors.empty()) return;  // every lane's copy was all zero-fill
  std::sort(sectors.begin(), sectors.end());
  sectors.erase(std::unique(sectors.begin(), sectors.end()), sectors.end());
  std::sort(lines.begin(), lines.end());
  lines.erase(std::unique(lines.begin(), lines.end()), lines.end());
  const std::uint64_t bytes = distinct_bytes(spans);
  ++s.requests;
  if (request.size() < 32) ++s.partial;
  s.lane_ops += request.size();
  s.bytes += bytes;
  s.sectors += sectors.size();
  s.min_sectors += (bytes + 31) / 32;
  s.lines += lines.size();
  ++s.histogram[bin(sectors.size())];
}

// Accesses of up to 4 bytes are served for the whole warp at once, 8-byte ones
// per half-warp, 16-byte ones per quarter-warp.
std::uint32_t lanes_per_phase(const std::vector<Access>& request) {
  std::uint32_t widest = 0;
  for (const Access& a : request) widest = std::max(widest, a.bytes);
  return widest <= 4 ? 32u : (widest <= 8 ? 16u : 8u);
}

void measure(Space space, const std::vector<Access>& request, ClassStats& s) {
  if (space == Space::shared) {
    measure_shared(request, lanes_per_phase(request), s);
  } else {
    measure_global(request, s);
  }
}

// One lane operation, held until its warp is flushed. epoch counts the collectives the lane has
// passed, and seq counts earlier operations of the same class in that epoch. Each lane's nth
// operation of a class in an epoch joins the other lanes' nth in one request.
struct Record {
  std::uintptr_t address;
  std::uint32_t epoch;
  std::uint32_t seq;
  std::uint32_t bytes;
  std::uint8_t lane;
  std::uint8_t cls;  // op * kSpaces + space
};

struct LaneState {
  std::uint32_t epoch = 0;
  std::array<std::uint32_t, kOps * kSpaces> seq{};
};

}  // namespace

// Shared by every block of one launch, which may run on several OS threads, so merge() and take()
// lock.
class LaunchCollector {
 public:
  explicit LaunchCollector(const char* name) { stats_.name = name; }
  void merge(const KernelStats& block) {
    std::lock_guard lock(mutex_);
    stats_.add(block);
  }
  KernelStats take() {
    std::lock_guard lock(mutex_);
    stats_.launches = 1;
    return std::move(stats_);
  }

 private:
  std::mutex mutex_;
  KernelStats stats_;
};

namespace {

// Per OS thread. A null launch turns every hook into a no-op.
struct BlockState {
  LaunchCollector* launch = nullptr;
  unsigned bx = 1;
  unsigned by = 1;
  unsigned threads = 0;
  unsigned barrier_arrivals = 0;
  std::vector<LaneState> lanes;
  std::vector<std::vector<Record>> warps;
  KernelStats stats;
};

thread_local BlockState tls_block;

// Uses the same linear order as the block runner: x + bx*(y + by*z).
std::uint32_t current_thread() {
  const uint3 i = ::quarn_cuda::emu::detail::tls_thread_idx;
  return i.x + tls_block.bx * (i.y + tls_block.by * i.z);
}

// Groups a warp's kept operations into requests and measures them.
void flush_warp(std::vector<Record>& records) {
  if (records.empty()) return;
  std::sort(records.begin(), records.end(), [](const Record& a, const Record& b) {
    return std::tie(a.cls, a.epoch, a.seq, a.lane) < std::tie(b.cls, b.epoch, b.seq, b.lane);
  });
  std::vector<Access> request;
  for (std::size_t i = 0; i < records.size();) {
    const Record& head = records[i];
    request.clear();
    std::size_t j = i;
    for (; j < records.size() && records[j].cls == head.cls && records[j].epoch == head.epoch &&
           records[j].seq == head.seq;
         ++j) {
      request.push_back(Access{records[j].lane, records[j].address, records[j].bytes});
    }
    const auto op = static_cast<Op>(head.cls / kSpaces);
    const auto space = static_cast<Space>(head.cls % kSpaces);
    measure(space, request, tls_block.stats.at(op, space));
    i = j;
  }
  records.clear();
}

void flush_all() {
  for (auto& w : tls_block.warps) flush_warp(w);
}

// The worker thread's thread-local storage blocks, where __shared__ variables
// and the dynamic shared buffer live in the host build.
struct TlsRanges {
  bool ready = false;
  std::vector<std::pair<std::uintptr_t, std::uintptr_t>> ranges;
};
thread_local TlsRanges tls_ranges;

// Called by dl_iterate_phdr for each loaded object. It records that object's TLS block for the
// calling thread; returning 0 keeps the iteration going.
int collect_tls(dl_phdr_info* info, std::size_t, void* data) {
  auto* out = static_cast<TlsRanges*>(data);
  if (info->dlpi_tls_data == nullptr) return 0;
  for (ElfW(Half) i = 0; i < info->dlpi_phnum; ++i) {
    if (info->dlpi_phdr[i].p_type == PT_TLS) {
      const auto lo = reinterpret_cast<std::uintptr_t>(info->dlpi_tls_data);
      out->ranges.emplace_back(lo, lo + info->dlpi_phdr[i].p_memsz);
    }
  }
  return 0;
}

// Ranges are gathered once per OS thread on first use. An address inside any of them counts as
// shared, and anything else as global.
Space space_of(const void* p) {
  if (!tls_ranges.ready) {
    dl_iterate_phdr(&collect_tls, &tls_ranges);
    tls_ranges.ready = true;
  }
  const auto a = reinterpret_cast<std::uintptr_t>(p);
  for (const auto& [lo, hi] : tls_ranges.ranges) {
    if (a >= lo && a < hi) return Space::shared;
  }
  return Space::global;
}

}  // namespace

void lane_op(Op op, Space space, const void* address, std::uint32_t bytes) {
  BlockState& b = tls_block;
  if (b.launch == nullptr) return;
  const std::uint32_t t = current_thread();
  LaneState& lane = b.lanes[t];
  // Packs op and space into one index, op * kSpaces + space, which is the same key flush_warp()
  // decodes.
  const auto cls = static_cast<std::uint8_t>(static_cast<std::size_t>(op) * kSpaces + static_cast<std::size_t>(space));
  // seq is post-incremented, so a lane's first operation of each class in an epoch gets 0.
  b.warps[t / 32].push_back(
      Record{reinterpret_cast<std::uintptr_t>(address), lane.epoch, lane.seq[cls]++, bytes,
             static_cast<std::uint8_t>(t % 32), cls});
}

void cp_async(void* shared_dst, const void* global_src, std::uint32_t src_bytes) {
  if (tls_block.launch == nullptr) return;
  detail::lane_op(Op::cp_async, Space::shared, shared_dst, 16);
  // A zero-fill of the whole chunk reads nothing; it keeps its place in the
  // order so that the lanes' later copies still pair up.
  detail::lane_op(Op::cp_async, Space::global, global_src, std::min<std::uint32_t>(src_bytes, 16));
}

// Each of the count matrices has 8 rows of 16 bytes, one row address per lane; count 4 gives 32
// rows. Served 8 lanes per phase and measured immediately instead of being recorded.
void warp_ldmatrix(const void* const* row_addresses, int count) {
  if (tls_block.launch == nullptr) return;
  std::vector<Access> request;
  for (int lane = 0; lane < 8 * count; ++lane) {
    request.push_back(Access{static_cast<std::uint32_t>(lane), reinterpret_cast<std::uintptr_t>(row_addresses[lane]),
                             16});
  }
  measure_shared(request, 8, tls_block.stats.at(Op::ldmatrix, Space::shared));
}

// Lane l holds 8 elements: major l/2 and minor (l%2)*8 + e, with row and column swapped for
// matrix_b. Accumulator elements are 4 bytes; the others are 1. Example: row-major matrix_a with
// ldm 16 gives lane 3 offsets 24 to 31, one 8-byte access. An accumulator lane has 32 contiguous
// bytes, split into two 16-byte accesses that fall into requests 0 and 1.
void warp_wmma(bool store, const void* const* base, unsigned ldm, std::uint32_t flags) {
  namespace w = ::quarn_cuda::emu::detail;
  if (tls_block.launch == nullptr) return;
  const std::uint32_t kind = flags & w::wmma_kind_mask;
  const bool col_major = (flags & w::wmma_col_major) != 0;
  const std::uint32_t size = kind == w::wmma_accumulator ? 4 : 1;
  // Each lane's elements as runs of contiguous bytes, cut into accesses of at
  // most 16 bytes; access j of every lane forms request j.
  std::vector<std::vector<Access>> requests;
  for (std::uint32_t lane = 0; lane < 32; ++lane) {
    const auto origin = reinterpret_cast<std::uintptr_t>(base[lane]);
    std::size_t next = 0;
    std::uintptr_t run_start = 0;
    std::uint32_t run_bytes = 0;
    auto emit = [&] {
      if (run_bytes == 0) return;
      if (requests.size() <= next) requests.resize(next + 1);
      requests[next++].push_back(Access{lane, run_start, run_bytes});
      run_bytes = 0;
    };
    for (std::uint32_t e = 0; e < 8; ++e) {
      const std::uint32_t major = lane / 2;
      const std::uint32_t minor = (lane % 2) * 8 + e;
      const std::uint32_t row = kind == w::wmma_matrix_b ? minor : major;
      const std::uint32_t col = kind == w::wmma_matrix_b ? major : minor;
      const std::size_t offset = col_major ? std::size_t{col} * ldm + row : std::size_t{row} * ldm + col;
      const std::uintptr_t at = origin + size * offset;
      if (run_bytes != 0 && at == run_start + run_bytes && run_bytes + size <= 16) {
        run_bytes += size;
      } else {
        emit();
        run_start = at;
        run_bytes = size;
      }
    }
    emit();
  }
  // The space of the whole fragment is decided from lane 0's address alone.
  const Space space = space_of(base[0]);
  ClassStats& s = tls_block.stats.at(store ? Op::wmma_store : Op::wmma_load, space);
  for (const auto& r : requests) measure(space, r, s);
}

void on_collective() {
  BlockState& b = tls_block;
  if (b.launch == nullptr) return;
  LaneState& lane = b.lanes[current_thread()];
  // A new epoch keeps operations after the collective from pairing with those before it.
  ++lane.epoch;
  lane.seq.fill(0);
}

void on_barrier() {
  BlockState& b = tls_block;
  if (b.launch == nullptr) return;
  on_collective();
  // The last thread to arrive: every operation before the barrier is kept.
  if (++b.barrier_arrivals == b.threads) {
    b.barrier_arrivals = 0;
    flush_all();
  }
}

// Returns null when counting is off; that null reaches the BlockScope and the hooks, turning them
// into no-ops. The collector lives on the heap until end_launch().
LaunchCollector* begin_launch(const char* kernel_name) {
  if (!enabled()) return nullptr;
  g_armed.store(true, std::memory_order_relaxed);
  return new LaunchCollector(kernel_name);
}

void end_launch(LaunchCollector* launch) {
  if (launch == nullptr) return;
  KernelStats stats = launch->take();
  delete launch;
  std::lock_guard lock(g_registry_mutex);
  // Launches of the same kernel name are summed into one entry, so launches counts them.
  auto [it, fresh] = registry().try_emplace(stats.name);
  if (fresh) it->second.name = stats.name;
  it->second.add(stats);
}

// Prepares this OS thread's state for one block. Warp buffers are cleared rather than reallocated,
// so they keep their capacity between blocks.
BlockScope::BlockScope(LaunchCollector* launch, unsigned bx, unsigned by, unsigned threads)
    : active_(launch != nullptr) {
  if (!active_) return;
  BlockState& b = tls_block;
  b.launch = launch;
  b.bx = bx;
  b.by = by;
  b.threads = threads;
  b.barrier_arrivals = 0;
  b.lanes.assign(threads, LaneState{});
  b.warps.resize((threads + 31) / 32);
  for (auto& w : b.warps) w.clear();
  b.stats = KernelStats{};
}

BlockScope::~BlockScope() {
  if (!active_) return;
  BlockState& b = tls_block;
  // Measures what is left since the last barrier before the block's stats go to the launch.
  flush_all();
  b.stats.blocks = 1;
  b.launch->merge(b.stats);
  b.launch = nullptr;
}

}  // namespace detail

void set_enabled(bool on) {
  detail::g_option.store(on, std::memory_order_relaxed);
  // While the environment switch is set, counting stays armed even after set_enabled(false).
  if (!on && std::getenv(detail::kEnvironmentSwitch) == nullptr) detail::g_armed.store(false, std::memory_order_relaxed);
}

bool enabled() {
  return detail::g_option.load(std::memory_order_relaxed) || std::getenv(detail::kEnvironmentSwitch) != nullptr;
}

void reset() {
  std::lock_guard lock(detail::g_registry_mutex);
  detail::registry().clear();
}

// Copies every kernel's totals, in name order.
std::vector<KernelStats> snapshot() {
  std::lock_guard lock(detail::g_registry_mutex);
  std::vector<KernelStats> out;
  for (const auto& [name, stats] : detail::registry()) out.push_back(stats);
  return out;
}

}  // namespace quarn_cuda::emu::counters
