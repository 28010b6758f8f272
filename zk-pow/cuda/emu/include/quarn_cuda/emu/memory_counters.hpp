#pragma once
// Memory-efficiency counters of the emulated device: how the memory operations
// of a kernel would meet the GPU's shared-memory banks and global-memory
// sectors. Off by default; on for a launch when set_enabled(true) was called
// or the environment variable QUARN_EMU_MEMORY_COUNTERS is present (read at
// every launch). Off, each counted operation costs one load of a global flag
// and a branch that is never taken.
//
// What is counted: the operations of the device wrappers — ldmatrix and
// cp.async (quarn_cuda/warp_mma.cuh), wmma fragment loads and stores, and the
// accessors of quarn_cuda/mem_access.cuh that kernels use where their speed
// depends on an access. Plain loads and stores are not seen.
//
// Warp requests. The hardware executes a memory instruction once per warp for
// all its active lanes; the emulation runs lanes one after another. A request
// is rebuilt from the lanes' own order: the n-th operation of a kind (op and
// address space) that a lane makes after its e-th synchronisation point
// (__syncthreads, or any warp collective it takes part in: shuffles, votes,
// __syncwarp, ldmatrix, mma, wmma) joins the n-th of every other lane of the
// warp with the same e. ldmatrix and wmma are collectives, so each call is one
// request with every lane's address at hand.
//
// Divergence. A lane that skips an operation inside a branch takes no part in
// that request; if it skips one that is not the last of its kind before the
// next synchronisation point, its later operations pair with the others'
// earlier ones (the emulation has no program counter to tell them apart).
// Such requests are counted as `partial` (fewer than 32 lanes), so a figure
// that rests on them shows. Kernels in which lanes make different numbers of
// counted operations between synchronisation points get approximate figures.
//
// The model (32 banks of 4 bytes; 32-byte sectors, 128-byte lines):
//   shared: a request is served in phases — all 32 lanes for accesses of up
//   to 4 bytes, half-warps for 8 bytes, quarter-warps for 16 bytes, and each
//   8-address matrix of an ldmatrix; a phase takes as many wavefronts as the
//   most distinct 4-byte words any one bank holds among its lanes' bytes (the
//   same word twice is a broadcast). `ideal` is what the phase's distinct
//   bytes need at 128 bytes per wavefront: a request is conflict-free when its
//   wavefronts equal its ideal.
//   global: the distinct 32-byte sectors and 128-byte lines the lanes' bytes
//   touch, against the fewest sectors that hold the distinct bytes requested
//   (sector efficiency = min_sectors / sectors).
// wmma fragments are modelled on the emulation's own lane layout (see
// wmma.hpp; the hardware's is unspecified): each lane's elements, in runs of
// contiguous bytes split into accesses of at most 16 bytes.
//
// Shared or global: cp.async writes shared memory and reads global memory,
// ldmatrix reads shared memory, the accessors say which they touch; a wmma
// pointer is shared memory when it lies in the worker thread's thread-local
// storage (where __shared__ and the dynamic shared buffer live here).
//
// Grouping keeps each warp's operations until every thread of the block has
// passed a __syncthreads (or the block ends), so a block that makes many
// counted operations without a block barrier holds them all in memory until
// then; the report's small shapes stay far below a megabyte per block.

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace quarn_cuda::emu::counters {

enum class Op : std::uint8_t { ldmatrix, cp_async, wmma_load, wmma_store, load, store };
inline constexpr std::size_t kOps = 6;
enum class Space : std::uint8_t { shared, global };
inline constexpr std::size_t kSpaces = 2;

const char* op_name(Op op);
const char* space_name(Space space);

// Histogram bins: requests by wavefronts (shared) or sectors (global), the
// last bin holding everything at or above it.
inline constexpr std::size_t kHistogramBins = 65;

struct ClassStats {
  std::uint64_t requests = 0;
  std::uint64_t partial = 0;   // requests with fewer than 32 lanes
  std::uint64_t lane_ops = 0;  // lanes' operations, summed over requests
  std::uint64_t bytes = 0;     // bytes the lanes asked for (global: distinct per request)
  std::uint64_t wavefronts = 0;
  std::uint64_t ideal_wavefronts = 0;
  std::uint64_t sectors = 0;
  std::uint64_t min_sectors = 0;
  std::uint64_t lines = 0;
  std::array<std::uint64_t, kHistogramBins> histogram{};

  void add(const ClassStats& o);
  double wavefronts_per_request() const { return requests ? double(wavefronts) / double(requests) : 0.0; }
  // 1 when no request took more wavefronts than its bytes need.
  double shared_efficiency() const { return wavefronts ? double(ideal_wavefronts) / double(wavefronts) : 1.0; }
  double sector_efficiency() const { return sectors ? double(min_sectors) / double(sectors) : 1.0; }
};

struct KernelStats {
  std::string name;
  std::uint64_t launches = 0;
  std::uint64_t blocks = 0;
  std::array<std::array<ClassStats, kSpaces>, kOps> by{};

  ClassStats& at(Op op, Space space) { return by[static_cast<std::size_t>(op)][static_cast<std::size_t>(space)]; }
  const ClassStats& at(Op op, Space space) const {
    return by[static_cast<std::size_t>(op)][static_cast<std::size_t>(space)];
  }
  // Every op of one space together.
  ClassStats total(Space space) const;
  void add(const KernelStats& o);
};

// The device option; the environment variable turns counting on as well.
void set_enabled(bool on);
// Whether the next launch counts.
bool enabled();
// Forgets every kernel's figures.
void reset();
// Every kernel counted since the last reset, by name (launches of one name add up).
std::vector<KernelStats> snapshot();

namespace detail {

// True from the first counted launch on (until set_enabled(false) with the
// environment variable unset): the slow paths then look for the block's
// collector, which a launch that does not count leaves null.
extern std::atomic<bool> g_armed;

inline bool armed() { return g_armed.load(std::memory_order_relaxed); }

void lane_op(Op op, Space space, const void* address, std::uint32_t bytes);
void cp_async(void* shared_dst, const void* global_src, std::uint32_t src_bytes);

// Called from the warp collectives' bodies with every lane's call (lanes[i] for
// bit i of mask): lanes[i]->in[0] is the row address of lane i.
void warp_ldmatrix(const void* const* row_addresses, int count);
// A wmma load or store: lane i's fragment starts at base[i] with leading
// dimension ldm; kind and layout as in wmma.hpp's flags.
void warp_wmma(bool store, const void* const* base, unsigned ldm, std::uint32_t flags);

// Synchronisation points and the launch's life (from the runtime).
void on_collective();
void on_barrier();

class LaunchCollector;
// Null when the launch does not count.
LaunchCollector* begin_launch(const char* kernel_name);
void end_launch(LaunchCollector* launch);

// Collects one block on the calling worker thread, from construction to
// destruction.
class BlockScope {
 public:
  BlockScope(LaunchCollector* launch, unsigned bx, unsigned by, unsigned threads);
  ~BlockScope();
  BlockScope(const BlockScope&) = delete;
  BlockScope& operator=(const BlockScope&) = delete;

 private:
  bool active_;
};

}  // namespace detail

// Hot-path hooks for the wrappers.
inline void lane_op(Op op, Space space, const void* address, std::uint32_t bytes) {
  if (detail::armed()) [[unlikely]] {
    detail::lane_op(op, space, address, bytes);
  }
}
inline void cp_async(void* shared_dst, const void* global_src, std::uint32_t src_bytes) {
  if (detail::armed()) [[unlikely]] {
    detail::cp_async(shared_dst, global_src, src_bytes);
  }
}

}  // namespace quarn_cuda::emu::counters
