// Kernels written once for both builds: nvcc compiles them for sm_86/89/90,
// the host compiler runs them on the emulated device.

#include <quarn_cuda/platform.cuh>
#include <quarn_cuda/warp_mma.cuh>

#include <cstdint>

QUARN_DYNAMIC_SHARED(unsigned int, probe_partials);

// One warp: D (16x8) = A (16x32, row-major) * B + C, where bt holds B
// transposed (8x32, row-major) and C, D are row-major. A and B go to shared
// memory with cp.async, then into the mma fragments with ldmatrix.
extern "C" __global__ void probe_mma_kernel(const std::int8_t* a, const std::int8_t* bt, const int* c, int* d,
                                            int saturate) {
  __shared__ __align__(16) std::int8_t a_tile[16 * 32];
  __shared__ __align__(16) std::int8_t b_tile[8 * 32];
  const int lane = threadIdx.x;
  quarn_cuda::cp_async_16(a_tile + 16 * lane, a + 16 * lane);
  if (lane < 16) quarn_cuda::cp_async_16_zfill(b_tile + 16 * lane, bt + 16 * lane, 16);
  quarn_cuda::cp_async_commit();
  quarn_cuda::cp_async_wait<0>();
  __syncwarp();

  // Lane 8i + r names row r of 8x8 matrix i: rows 0-7 / 8-15, bytes 0-15 / 16-31.
  const int i = lane / 8;
  const int r = lane % 8;
  std::uint32_t af[4];
  std::uint32_t bf[2];
  quarn_cuda::ldmatrix_x4(af, a_tile + 32 * (r + 8 * (i % 2)) + 16 * (i / 2));
  quarn_cuda::ldmatrix_x2(bf, b_tile + 32 * r + 16 * (i % 2));

  const int g = lane / 4;
  const int t = lane % 4;
  std::int32_t acc[4];
  for (int k = 0; k < 4; ++k) acc[k] = c[8 * (g + 8 * (k / 2)) + 2 * t + k % 2];
  if (saturate != 0) {
    quarn_cuda::mma_m16n8k32_s8_satfinite(acc, af, bf, acc);
  } else {
    quarn_cuda::mma_m16n8k32_s8(acc, af, bf, acc);
  }
  for (int k = 0; k < 4; ++k) d[8 * (g + 8 * (k / 2)) + 2 * t + k % 2] = acc[k];
}

// One warp loads four 8x8 matrices of 16-bit words (matrix i at m + 64 i,
// row-major) with every ldmatrix form; out receives, per form, 32 lanes of
// four registers (unused registers stay as they were).
extern "C" __global__ void probe_ldmatrix_kernel(const std::uint16_t* m, std::uint32_t* out) {
  __shared__ __align__(16) std::uint16_t tile[4 * 64];
  const int lane = threadIdx.x;
  quarn_cuda::cp_async_16(tile + 8 * lane, m + 8 * lane);
  quarn_cuda::cp_async_commit();
  quarn_cuda::cp_async_wait_all();
  __syncwarp();
  const std::uint16_t* row = tile + 8 * lane;  // lane 8i + r: row r of matrix i
  std::uint32_t* o = out + 4 * lane;
  std::uint32_t r4[4];
  std::uint32_t r2[2];
  quarn_cuda::ldmatrix_x4(r4, row);
  for (int k = 0; k < 4; ++k) o[k] = r4[k];
  quarn_cuda::ldmatrix_x2(r2, row);
  for (int k = 0; k < 2; ++k) o[128 + k] = r2[k];
  quarn_cuda::ldmatrix_x1(o[256], row);
  quarn_cuda::ldmatrix_x4_trans(r4, row);
  for (int k = 0; k < 4; ++k) o[384 + k] = r4[k];
  quarn_cuda::ldmatrix_x2_trans(r2, row);
  for (int k = 0; k < 2; ++k) o[512 + k] = r2[k];
  quarn_cuda::ldmatrix_x1_trans(o[640], row);
}

// Sum of n words: a warp reduction by shuffles, the warps' partial sums in
// dynamic shared memory, one atomic add per block.
extern "C" __global__ void probe_sum_kernel(const unsigned int* in, unsigned int* out, int n) {
  const int i = blockIdx.x * blockDim.x + threadIdx.x;
  unsigned int v = i < n ? in[i] : 0u;
  for (int d = 16; d > 0; d /= 2) v += __shfl_xor_sync(0xffffffffu, v, d);
  const int warp = threadIdx.x / 32;
  if (threadIdx.x % 32 == 0) probe_partials[warp] = v;
  __syncthreads();
  if (threadIdx.x == 0) {
    unsigned int total = 0;
    for (int w = 0; w < static_cast<int>(blockDim.x / 32); ++w) total += probe_partials[w];
    atomicAdd(out, total);
  }
}

struct ProbeRecord {
  std::uint32_t tile;
  std::uint32_t row;
  std::uint32_t col;
  std::uint32_t zero;
};

// Parameters of several kinds, written back so that a test sees each arrive.
extern "C" __global__ void probe_params_kernel(std::uint64_t* out, int a, unsigned char b, unsigned long long c,
                                               const int* __restrict__ d, ProbeRecord e) {
  if (threadIdx.x != 0 || blockIdx.x != 0) return;
  out[0] = static_cast<std::uint64_t>(static_cast<std::int64_t>(a));
  out[1] = b;
  out[2] = c;
  out[3] = static_cast<std::uint64_t>(d[0]);
  out[4] = e.tile + e.row + e.col + e.zero;
}

#ifndef __CUDACC__
std::span<const quarn_cuda::emu::KernelEntry> probe_kernel_table() {
  static const quarn_cuda::emu::KernelEntry table[] = {
      QUARN_EMU_KERNEL(probe_mma_kernel),
      QUARN_EMU_KERNEL(probe_ldmatrix_kernel),
      QUARN_EMU_KERNEL(probe_sum_kernel),
      QUARN_EMU_KERNEL(probe_params_kernel),
  };
  return table;
}
#endif
