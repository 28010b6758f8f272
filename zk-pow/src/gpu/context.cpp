/*
 * Plans and allocates the device memory for one mining context. The internal layout function
 * checks a shape (m, n, k, rank and an h by w tile) against the compute capability's major
 * version. It derives the tile counts, the chunk count and the element length of every buffer, and
 * slots lists those buffers in a fixed order with their byte sizes. context_device_bytes adds up
 * that list to report what a shape needs without a device. GpuMinerContext::create settles the
 * capability, runs the same layout, checks free memory and then allocates every slot zeroed,
 * keeping each pointer in allocated_ so free_buffers can release them in reverse order.
 */
#include <zk_pow/gpu/context.hpp>
#include <zk_pow/gpu/startup_checks.hpp>

#include <quarn/log.hpp>

#include "device/driver_errors.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <optional>

namespace zk_pow::gpu {
namespace {

// Size of one commitment chunk of A; chunk_count rounds m*k up to whole chunks, and tail lengths
// must divide it evenly.
constexpr std::uint64_t kChunkBytes = 1024;

// Reports the condition text with the nonzero remainder, e.g. value 100 and divisor 16 give
// remainder 4. The caller must rule out a zero divisor first, since % by zero is undefined.
quarn::Result<void> require_divisible(const char* condition, std::uint64_t value, std::uint64_t divisor) {
  std::uint64_t remainder = value % divisor;
  if (remainder != 0) return quarn::Error::format("Condition failed: `{}` ({} vs 0)", condition, remainder);
  return {};
}

// The native Hopper back-end keeps 16x16 partial products only when asked for
// with exactly "1".
bool native_partial16_requested() {
  // Read again at every layout call, so each new context sees the current setting.
  const char* value = std::getenv("QUARN_NATIVE_PARTIAL16");
  return value != nullptr && std::strcmp(value, "1") == 0;
}

// a * b, or nothing when the product does not fit in 64 bits.
std::optional<std::uint64_t> times(std::uint64_t a, std::uint64_t b) {
  std::uint64_t product = 0;
  // The builtin returns true when the product wrapped, and the wrapped value is then dropped.
  if (__builtin_mul_overflow(a, b, &product)) return std::nullopt;
  return product;
}

// Everything the shape decides: the checked shape, the tiling and the length
// of every buffer.
struct Layout {
  // Tile counts along m and n, and the number of kChunkBytes chunks that A spans.
  std::uint64_t tiles_m = 0, tiles_n = 0, chunk_count = 0;
  // 1 when the 2x64 fragment tiling for compute capability 9 is chosen, else 0.
  std::uint32_t hopper_2x64 = 0;
  // layout sets only each buffer's len; the pointers are filled in later by allocate_buffers.
  ContextBuffers buffers;
};

// Checks the shape and derives every length from it without touching a device. Order matters: the
// zero checks run before the divisibility checks, which divide by h, w and rank, and the overflow
// checks run before the buffer lengths below are built from m*k, n*k, m*n and h*k.
quarn::Result<Layout> layout(std::uint64_t m, std::uint64_t n, std::uint64_t k, std::uint64_t rank, std::uint64_t h,
                             std::uint64_t w, std::uint32_t cc_major) {
  if (h == 0 || w == 0 || rank == 0) {
    return quarn::Error::format("invalid shape: tile height, tile width and rank must be non-zero (h={}, w={}, rank={})",
                                h, w, rank);
  }
  QUARN_TRY_VOID(require_divisible("m % h == 0", m, h));
  QUARN_TRY_VOID(require_divisible("n % w == 0", n, w));
  QUARN_TRY_VOID(require_divisible("k % rank == 0", k, rank));

  auto a_bytes = times(m, k);
  auto b_bytes = times(n, k);
  auto c_words = times(m, n);
  // c_acc holds m*n words, so the product m*n*4 is checked as well, and so is h*k for hit_rows.
  if (!a_bytes || !b_bytes || !c_words || !times(*c_words, 4) || !times(h, k)) {
    return quarn::Error::format("shape too large: m={}, n={}, k={} overflow the buffer sizes", m, n, k);
  }
  // A matrix of one chunk is committed differently by the chunk tree and by the
  // plain keyed hash, so a proof over it could never verify.
  if (*a_bytes <= kChunkBytes || *b_bytes <= kChunkBytes) {
    return quarn::Error::format(
        "shape too small: A (m*k = {}) and B (n*k = {}) must each span more than one {}-byte chunk", *a_bytes,
        *b_bytes, kChunkBytes);
  }

  Layout out;
  // The special tiling needs major 9 and exactly 2x64 tiles; any other capability, including 0
  // when none is known, takes the generic path.
  out.hopper_2x64 = cc_major == 9 && h == 2 && w == 64 ? 1 : 0;
  if (out.hopper_2x64 != 0) {
    // Counted per 16-row slab and 256-column block, rounded down.
    out.tiles_m = m / 16 * 8;
    // E.g. m=40, n=600 gives tiles_m = 2*8 = 16 and tiles_n = 2*4 = 8, and the rows and columns
    // past the last whole slab or block are not counted.
    out.tiles_n = n / 256 * 4;
  } else {
    // Exact divisions, since m and n were checked to be multiples of h and w.
    out.tiles_m = m / h;
    out.tiles_n = n / w;
  }
  // After the size check m and n are nonzero, so the generic tiling always has a tile; only the
  // 2x64 tiling with m < 16 or n < 256 ends here.
  if (out.tiles_m * out.tiles_n == 0) {
    return quarn::Error::format("shape has no whole tile: m={}, n={} with {}x{} tiles{}", m, n, h, w,
                                out.hopper_2x64 != 0 ? " (the 2x64 fragment tiling needs m >= 16, n >= 256)" : "");
  }
  // Ceiling division: a_bytes 2500 gives (2500+1023)/1024 = 3 chunks.
  out.chunk_count = (*a_bytes + kChunkBytes - 1) / kChunkBytes;

  // Otherwise the slot keeps a length of one element, so it still receives a nonzero allocation.
  std::uint64_t native_partials_len = 1;
  if (native_partial16_requested() && cc_major == 9 && h == 16 && w == 16) {
    // m/16*16 is m rounded down to a multiple of 16; e.g. m=64, n=32 gives 64*32*2 = 4096
    // elements.
    native_partials_len = m / 16 * 16 * 32 * (n / 16);
  }

  ContextBuffers& b = out.buffers;
  b.a_matrix.len = m * k;
  b.a_noisy.len = m * k;
  b.bt_noisy.len = n * k;
  b.c_acc.len = m * n;
  // 16 elements per tile, counted with whichever tiling was chosen above.
  b.tile_fingerprints.len = out.tiles_m * out.tiles_n * 16;
  b.native_partials.len = native_partials_len;
  // Unlike tile_fingerprints, this always uses the generic h by w grid, even when the 2x64 tiling
  // is active.
  b.tile_xor_acc.len = (m / h) * (n / w);
  b.a_root.len = 32;
  b.attempt_key.len = 32;
  b.target_bound.len = 32;
  b.noise_pair_a.len = k;
  b.noise_pair_b.len = k;
  b.hit_flag.len = 1;
  b.hit_record.len = 1;
  b.hit_rows.len = h * k;
  b.tail_bytes.len = 32;
  // Two arrays of 32 elements per chunk, named for alternating use.
  b.chunk_cvs_ping.len = out.chunk_count * 32;
  b.chunk_cvs_pong.len = out.chunk_count * 32;
  return out;
}

// A buffer's name, the address of its pointer field in ContextBuffers and its byte size, so one
// loop can size, allocate or log every buffer.
struct Slot {
  const char* name;
  device::DevicePtr* ptr;
  std::uint64_t bytes;
};

// The buffers in allocation order.
std::array<Slot, 18> slots(ContextBuffers& b) {
  // This order is the allocation order, and so also fixes the reverse order used by free_buffers.
  // A new buffer in ContextBuffers needs a row here and a matching array size.
  return {{
      {"a_matrix", &b.a_matrix.ptr, b.a_matrix.bytes()},
      {"a_noisy", &b.a_noisy.ptr, b.a_noisy.bytes()},
      {"bt_noisy", &b.bt_noisy.ptr, b.bt_noisy.bytes()},
      {"c_acc", &b.c_acc.ptr, b.c_acc.bytes()},
      {"tile_fingerprints", &b.tile_fingerprints.ptr, b.tile_fingerprints.bytes()},
      {"native_partials", &b.native_partials.ptr, b.native_partials.bytes()},
      {"tile_xor_acc", &b.tile_xor_acc.ptr, b.tile_xor_acc.bytes()},
      {"a_root", &b.a_root.ptr, b.a_root.bytes()},
      {"attempt_key", &b.attempt_key.ptr, b.attempt_key.bytes()},
      {"target_bound", &b.target_bound.ptr, b.target_bound.bytes()},
      {"noise_pair_a", &b.noise_pair_a.ptr, b.noise_pair_a.bytes()},
      {"noise_pair_b", &b.noise_pair_b.ptr, b.noise_pair_b.bytes()},
      {"hit_flag", &b.hit_flag.ptr, b.hit_flag.bytes()},
      {"hit_record", &b.hit_record.ptr, b.hit_record.bytes()},
      {"hit_rows", &b.hit_rows.ptr, b.hit_rows.bytes()},
      {"tail_bytes", &b.tail_bytes.ptr, b.tail_bytes.bytes()},
      {"chunk_cvs_ping", &b.chunk_cvs_ping.ptr, b.chunk_cvs_ping.bytes()},
      {"chunk_cvs_pong", &b.chunk_cvs_pong.ptr, b.chunk_cvs_pong.bytes()},
  }};
}

}  // namespace

// Runs the same layout as create but without a device, so a shape can be sized before any device
// is opened. A negative capability major is clamped to 0, the generic path.
quarn::Result<std::uint64_t> context_device_bytes(std::uint64_t m, std::uint64_t n, std::uint64_t k,
                                                  std::uint64_t rank, std::uint64_t h, std::uint64_t w,
                                                  device::ComputeCapability cc) {
  QUARN_TRY(Layout planned, layout(m, n, k, rank, h, w, static_cast<std::uint32_t>(std::max(cc.major, 0))));
  std::uint64_t total = 0;
  for (const Slot& slot : slots(planned.buffers)) {
    // Checked addition: each buffer size fits in 64 bits, but their sum might not.
    if (__builtin_add_overflow(total, slot.bytes, &total)) {
      return quarn::Error::format("shape too large: m={}, n={}, k={} overflow the buffer sizes", m, n, k);
    }
  }
  return total;
}

// Works in a fixed order: check the ordinal, open the handle, settle the compute capability, plan
// the layout, check free memory, then allocate. Any failing step returns its error.
quarn::Result<std::unique_ptr<GpuMinerContext>> GpuMinerContext::create(std::shared_ptr<device::Device> device,
                                                                        std::uint64_t ordinal, std::uint64_t m,
                                                                        std::uint64_t n, std::uint64_t k,
                                                                        std::uint64_t rank, std::uint64_t h,
                                                                        std::uint64_t w,
                                                                        std::optional<device::ComputeCapability> cc) {
  // Ordinals beyond int range are refused because the capability query below takes an int ordinal.
  if (ordinal > static_cast<std::uint64_t>(std::numeric_limits<int>::max())) {
    return device::driver_errors::error(device::driver_errors::invalid_device);
  }
  auto ordinal32 = static_cast<unsigned>(ordinal);
  QUARN_TRY(std::unique_ptr<DeviceHandle> handle, DeviceHandle::open(device, ordinal32));

  if (!cc) {
    // Without a plan's capability the context reads it; a failed query means
    // the generic paths (0.0).
    int major = 0;
    int minor = 0;
    if (!device->compute_capability(static_cast<int>(ordinal32), &major, &minor) || major < 0 || minor < 0) {
      major = 0;
      minor = 0;
    }
    cc = device::ComputeCapability{major, minor};
  } else if (cc->major < 0 || cc->minor < 0) {
    // A given capability with a negative part is replaced by the default value, like an unknown
    // one.
    cc = device::ComputeCapability{};
  }

  QUARN_TRY(Layout planned, layout(m, n, k, rank, h, w, static_cast<std::uint32_t>(cc->major)));

  std::unique_ptr<GpuMinerContext> context(new GpuMinerContext(std::move(handle)));
  GpuMinerContext& c = *context;
  c.m_ = m;
  c.n_ = n;
  c.k_ = k;
  c.rank_ = rank;
  c.h_ = h;
  c.w_ = w;
  c.cc_major_ = static_cast<std::uint32_t>(cc->major);
  c.cc_minor_ = static_cast<std::uint32_t>(cc->minor);
  c.hopper_2x64_ = planned.hopper_2x64;
  c.tiles_m_ = planned.tiles_m;
  c.tiles_n_ = planned.tiles_n;
  c.chunk_count_ = planned.chunk_count;
  // Copies lengths only; the pointers are set by allocate_buffers.
  c.buffers_ = planned.buffers;

  // An allocation that fails half way reads like a device fault; a GPU whose
  // free memory cannot hold the buffers is refused before the first one.
  std::uint64_t need = 0;
  for (const Slot& slot : slots(c.buffers_)) need += slot.bytes;
  QUARN_TRY_VOID(check_free_memory(*device, ordinal32, need));

  // On failure allocate_buffers has already freed what it obtained, and the context is dropped
  // together with the returned error.
  QUARN_TRY_VOID(c.allocate_buffers());
  return context;
}

GpuMinerContext::GpuMinerContext(std::unique_ptr<DeviceHandle> device) : device_(std::move(device)) {}

// Releases whatever allocate_buffers obtained, so dropping a context from any point in create
// gives its memory back.
GpuMinerContext::~GpuMinerContext() { free_buffers(); }

// Allocates each slot in order and writes the pointer straight into buffers_ through the slot's
// pointer field, also recording it in allocated_. The first failure is logged at debug level with
// the buffer's name and size; everything already obtained is then freed and the device's error is
// returned.
quarn::Result<void> GpuMinerContext::allocate_buffers() {
  for (const Slot& slot : slots(buffers_)) {
    auto ptr = device_->allocate_zeroed(slot.bytes);
    if (!ptr.ok()) {
      quarn::log::get("zk_pow::gpu::context")
          ->debug("GPU {}: allocating {} ({} bytes) failed: {}", device_->ordinal(), slot.name, slot.bytes,
                  ptr.error().message());
      free_buffers();
      return std::move(ptr).error();
    }
    *slot.ptr = *ptr;
    allocated_.push_back(*ptr);
  }
  return {};
}

void GpuMinerContext::free_buffers() {
  // Frees in the reverse order of allocation. A failed free is only logged, so teardown goes on
  // with the remaining buffers.
  for (auto it = allocated_.rbegin(); it != allocated_.rend(); ++it) {
    auto freed = device_->free(*it);
    if (!freed.ok()) {
      quarn::log::get("zk_pow::gpu::context")
          ->warn("GPU {}: freeing a device buffer failed: {}", device_->ordinal(), freed.error().message());
    }
  }
  allocated_.clear();
  // Resets every pointer and length, so a second call, such as the destructor's after a failed
  // allocation, finds nothing left to free.
  buffers_ = ContextBuffers{};
}

// Counts the tail_len-sized slots across A's m*k bytes.
quarn::Result<std::uint64_t> GpuMinerContext::tail_slot_count(std::uint64_t tail_len) const {
  // tail_len must lie in 1..32 and divide the chunk size, so 1, 2, 4, 8, 16 and 32 pass, while 24
  // fails because 1024 % 24 is 16.
  if (tail_len == 0 || tail_len > 32 || kChunkBytes % tail_len != 0) return quarn::Error("invalid tail_len");
  // Rounds down: m*k = 2000 with tail_len 32 gives 62 slots.
  std::uint64_t slots = m_ * k_ / tail_len;
  if (slots == 0) return quarn::Error("tail_len too large for A matrix");
  return slots;
}

quarn::Result<unsigned> device_count(device::Device& device) { return device.device_count(); }

}  // namespace zk_pow::gpu
