// mma.sync m16n8k32 s8 and ldmatrix with the hardware lane layouts; see
// quarn_cuda/emu/warp_matrix.hpp for the layouts.

#include <quarn_cuda/emu/memory_counters.hpp>
#include <quarn_cuda/emu/warp_collective.hpp>
#include <quarn_cuda/emu/warp_matrix.hpp>

#include <fmt/format.h>

#include <cstdint>
#include <cstring>
#include <limits>

namespace quarn_cuda::emu {

namespace {

using detail::LaneCall;

// Faults the kernel unless all 32 mask bits are set, and prints the mask in the message as 0x
// followed by eight hex digits.
void require_full_warp(std::uint32_t mask, const char* what) {
  if (mask != 0xffffffffu) {
    detail::kernel_fault(fmt::format("{} needs all 32 lanes of the warp (lanes present {:#010x})", what, mask).c_str());
  }
}

// Byte j of the register, with j = 0 the lowest byte, read as signed.
std::int8_t byte_of(std::uint32_t reg, int j) { return static_cast<std::int8_t>(reg >> (8 * j)); }

// Runs once for the whole warp. It gathers every lane's A registers (four), B registers (two) and
// C registers (four) into whole 16x32, 32x8 and 16x8 matrices, multiplies in 64 bits, and scatters
// D back in C's layout.
void op_mma_m16n8k32_s8(LaneCall* const* lanes, std::uint32_t mask) {
  require_full_warp(mask, "mma.m16n8k32");
  std::int8_t a[16][32];
  std::int8_t b[32][8];
  std::int64_t c[16][8];
  for (int lane = 0; lane < 32; ++lane) {
    const int g = lane / 4;
    const int t = lane % 4;
    const auto* ar = static_cast<const std::uint32_t*>(lanes[lane]->in[0]);
    const auto* br = static_cast<const std::uint32_t*>(lanes[lane]->in[1]);
    const auto* cr = static_cast<const std::int32_t*>(lanes[lane]->in[2]);
    for (int r = 0; r < 4; ++r) {
      // g = lane / 4 picks the row and t = lane % 4 picks four adjacent columns. Odd registers add
      // 8 rows and registers 2 and 3 add 16 columns, so lane 5 (g 1, t 1) fills a[9][20..23] from
      // its register 3.
      for (int j = 0; j < 4; ++j) a[g + 8 * (r % 2)][4 * t + j + 16 * (r / 2)] = byte_of(ar[r], j);
      c[g + 8 * (r / 2)][2 * t + r % 2] = cr[r];
    }
    for (int r = 0; r < 2; ++r) {
      // B is held by columns: g is the column, and register r covers k rows 4t..4t+3 plus 16r.
      for (int j = 0; j < 4; ++j) b[4 * t + j + 16 * r][g] = byte_of(br[r], j);
    }
  }
  for (int m = 0; m < 16; ++m) {
    for (int n = 0; n < 8; ++n) {
      std::int64_t sum = 0;
      // int8 products promote to int, and a sum of 32 of them stays far inside int64, so adding C
      // is exact before any clamping.
      for (int k = 0; k < 32; ++k) sum += a[m][k] * b[k][n];
      c[m][n] += sum;
    }
  }
  for (int lane = 0; lane < 32; ++lane) {
    const int g = lane / 4;
    const int t = lane % 4;
    const bool satfinite = lanes[lane]->flags != 0;
    auto* dr = static_cast<std::int32_t*>(lanes[lane]->out);
    for (int r = 0; r < 4; ++r) {
      std::int64_t v = c[g + 8 * (r / 2)][2 * t + r % 2];
      // satfinite clamps to the int32 range. Without it, the low 32 bits are kept and the value
      // wraps.
      if (satfinite) {
        v = std::min<std::int64_t>(std::max<std::int64_t>(v, std::numeric_limits<std::int32_t>::min()),
                                   std::numeric_limits<std::int32_t>::max());
      }
      dr[r] = static_cast<std::int32_t>(static_cast<std::uint32_t>(v));
    }
  }
}

std::uint16_t load16(const void* p) {
  std::uint16_t v;
  std::memcpy(&v, p, 2);
  return v;
}

// Lane 8i+j passes the address of row j of matrix i. The form is read from lane 0, and every other
// lane must pass the same count and trans.
void op_ldmatrix(LaneCall* const* lanes, std::uint32_t mask) {
  require_full_warp(mask, "ldmatrix");
  const int count = lanes[0]->arg;
  const bool trans = lanes[0]->flags != 0;
  for (int lane = 1; lane < 32; ++lane) {
    if (lanes[lane]->arg != count || (lanes[lane]->flags != 0) != trans) {
      detail::kernel_fault("lanes of one warp meet in different ldmatrix forms");
    }
  }
  if (counters::detail::armed()) {
    const void* rows[32];
    for (int lane = 0; lane < 32; ++lane) rows[lane] = lanes[lane]->in[0];
    counters::detail::warp_ldmatrix(rows, count);
  }
  for (int lane = 0; lane < 32; ++lane) {
    auto* d = static_cast<std::uint32_t*>(lanes[lane]->out);
    for (int i = 0; i < count; ++i) {
      if (trans) {
        // Transposed, a lane takes column lane / 4 from rows 2*(lane%4) and the row after it. The
        // first row's 16-bit element goes in the low half of the result and the second row's
        // element in the high half.
        const auto* row0 = static_cast<const unsigned char*>(lanes[8 * i + 2 * (lane % 4)]->in[0]);
        const auto* row1 = static_cast<const unsigned char*>(lanes[8 * i + 2 * (lane % 4) + 1]->in[0]);
        const int col = lane / 4;
        d[i] = load16(row0 + 2 * col) | (static_cast<std::uint32_t>(load16(row1 + 2 * col)) << 16);
      } else {
        // Untransposed, a lane takes 4 bytes of row lane / 4 at byte offset 4*(lane%4), so lane 13
        // reads bytes 4..7 of row 3.
        const auto* row = static_cast<const unsigned char*>(lanes[8 * i + lane / 4]->in[0]);
        std::memcpy(&d[i], row + 4 * (lane % 4), 4);
      }
    }
  }
}

}  // namespace

// Each lane passes pointers to its own fragments. detail::warp_collective gathers the calls of the
// warp and runs op_mma_m16n8k32_s8 once over them.
void mma_m16n8k32_s8(std::int32_t* d, const std::uint32_t* a, const std::uint32_t* b, const std::int32_t* c,
                     bool satfinite) {
  LaneCall call;
  call.op = &op_mma_m16n8k32_s8;
  call.mask = 0xffffffffu;
  call.flags = satfinite ? 1 : 0;
  call.in[0] = a;
  call.in[1] = b;
  call.in[2] = c;
  call.out = d;
  detail::warp_collective(call);
}

void ldmatrix(std::uint32_t* d, const void* row_address, int count, bool trans) {
  LaneCall call;
  call.op = &op_ldmatrix;
  call.mask = 0xffffffffu;
  call.arg = count;
  call.flags = trans ? 1 : 0;
  call.in[0] = row_address;
  call.out = d;
  detail::warp_collective(call);
}

}  // namespace quarn_cuda::emu
