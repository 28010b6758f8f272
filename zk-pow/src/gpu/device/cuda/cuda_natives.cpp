#include "cuda_natives.hpp"

#include "../native_stand_ins.hpp"

namespace zk_pow::gpu::device::cuda {

// The CUTLASS products and K-checkpoint back-ends are not compiled into the
// program yet; until their units join quarn_cuda_native, every entry refuses
// with "not built into this program". Fill this table from their C entry
// points when they land.
const NativeEntryPoints& native_entry_points() { return natives_not_built(); }

}  // namespace zk_pow::gpu::device::cuda
