// Device code on the emulated device: the model kernel that feeds the
// warp-group epilogues their fragments.
#include <quarn_cuda/platform.cuh>

#include "warp_group_model.hpp"

#include <quarn_cuda/kcheckpoint/warp_group_epilogue.cuh>

#include <stdexcept>

namespace zk_pow::native_test {
namespace {

using namespace quarn_cuda::kcheckpoint;

// Handed by value to every modelled thread. c_q holds one row-major m x n array per checkpoint,
// and fingerprints points at the zeroed 16 words per tile.
struct ModelArgs {
  ModelShape shape;
  const std::int32_t* const* c_q;
  int checkpoints;
  std::uint32_t* fingerprints;
};

// Block (x, y) is block tile (x, y) of N columns; its 256 threads are the two
// consumer warp groups (rows 0-63 and 64-127 of the tile).
template <int N, ModelEpilogue Kind>
void model_kernel(ModelArgs args) {
  const int mma_thread = static_cast<int>(threadIdx.x);
  const unsigned lane = static_cast<unsigned>(mma_thread % 32);
  const ModelShape& s = args.shape;
  // row0 gives 128 rows per block, 64 per warp group and 16 per warp. Thread 200 of block x is in
  // group 1, warp 2, at row 128x + 96; col0 starts block y at N columns.
  const StripPlace at{128 * static_cast<int>(blockIdx.x) + 64 * (mma_thread / 128) + 16 * ((mma_thread % 128) / 32),
                      N * static_cast<int>(blockIdx.y), s.m, s.n, s.tiles_n, s.h, s.w};
  // N/2 values per thread across the 128 threads of a warp group cover a 64 x N strip.
  std::int32_t acc[N / 2];
  const auto value = [&acc](int v) { return acc[v]; };
  // The slots are cleared first and persist across every checkpoint; they are written out once, by
  // flush, after the loop.
  StripSlots<N, N / 64> slots;
  slots.clear();
  for (int q = 0; q < args.checkpoints; ++q) {
    for (int v = 0; v < N / 2; ++v) {
      const FragmentCoord c = wgmma_fragment_coord(v, lane);
      const int row = at.row0 + c.row, col = at.col0 + c.col;
      // The grid rounds m and n up, so positions past the matrix read as zero.
      acc[v] = row < s.m && col < s.n ? args.c_q[q][static_cast<std::size_t>(row) * s.n + col] : 0;
    }
    const auto uq = static_cast<std::uint32_t>(q);
    // The 2x64 and 16x16 epilogues write into the fingerprints at each checkpoint; the other kinds
    // fold into slots and need the flush below.
    if constexpr (Kind == ModelEpilogue::Native2x64) {
      fragment_2x64_checkpoint(value, args.fingerprints, at, lane, uq);
    } else if constexpr (Kind == ModelEpilogue::Native16x16) {
      strip_16x16_checkpoint(value, args.fingerprints, at, lane, uq);
    } else {
      slots.checkpoint(value, lane, uq);
    }
  }
  if constexpr (Kind == ModelEpilogue::Strip128 || Kind == ModelEpilogue::NativeTiles64) {
    slots.flush(args.fingerprints, at, lane);
  }
}

template <int N, ModelEpilogue Kind>
void launch(const ModelArgs& args) {
  // For example, m = 256, n = 512, N = 256 gives a 2 x 2 grid of 256-thread blocks.
  const dim3 grid((args.shape.m + 127) / 128, (args.shape.n + N - 1) / N, 1);
  auto done = quarn_cuda::emu::run_grid("model_kernel", grid, dim3(256, 1, 1), 0, [&args] { model_kernel<N, Kind>(args); });
  // A failed emulated launch becomes an exception that carries its message.
  if (!done) throw std::runtime_error(done.error().message());
}

}  // namespace

std::vector<std::uint32_t> run_model(ModelEpilogue kind, const ModelShape& shape,
                                     const std::vector<std::vector<std::int32_t>>& c_q, std::size_t tile_count) {
  // Raw pointers into c_q, which the caller keeps alive through the launch.
  std::vector<const std::int32_t*> pointers;
  for (const auto& c : c_q) pointers.push_back(c.data());
  std::vector<std::uint32_t> fingerprints(16 * tile_count, 0);
  const ModelArgs args{shape, pointers.data(), static_cast<int>(c_q.size()), fingerprints.data()};
  // Strip128 models 128-column blocks and the native kinds model 256. With no default, a kind
  // outside these cases launches nothing and returns zeros.
  switch (kind) {
    case ModelEpilogue::Strip128: launch<128, ModelEpilogue::Strip128>(args); break;
    case ModelEpilogue::Native2x64: launch<256, ModelEpilogue::Native2x64>(args); break;
    case ModelEpilogue::Native16x16: launch<256, ModelEpilogue::Native16x16>(args); break;
    case ModelEpilogue::NativeTiles64: launch<256, ModelEpilogue::NativeTiles64>(args); break;
  }
  return fingerprints;
}

}  // namespace zk_pow::native_test
