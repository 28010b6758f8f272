#pragma once
// The per-GPU object of the mining pipeline: one opened device, the checked
// matrix shape, the device's compute capability, every device buffer one
// attempt touches (allocated once, zero-filled) and the host-side state of the
// job currently loaded on the device. One miner thread owns it.

#include <zk_pow/gpu/device/device.hpp>
#include <zk_pow/gpu/device_handle.hpp>
#include <zk_pow/gpu/proof_gpu_data.hpp>

#include <quarn/error.hpp>

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

namespace zk_pow::gpu {

// A device allocation of `len` elements of T.
template <class T>
struct DeviceBuffer {
  device::DevicePtr ptr = 0;
  std::uint64_t len = 0;
  std::uint64_t bytes() const { return len * sizeof(T); }
};

// In allocation order.
struct ContextBuffers {
  DeviceBuffer<std::int8_t> a_matrix;             // A, m x k
  DeviceBuffer<std::int8_t> a_noisy;              // A + E_A, m x k
  DeviceBuffer<std::int8_t> bt_noisy;             // (B + E_B) transposed, n x k
  DeviceBuffer<std::int32_t> c_acc;               // C, m x n, per-checkpoint GEMM paths only
  DeviceBuffer<std::uint32_t> tile_fingerprints;  // 16 words per tile
  DeviceBuffer<std::uint32_t> native_partials;    // scratch of the native Hopper back-end
  DeviceBuffer<std::uint32_t> tile_xor_acc;       // one word per tile, generic CUTLASS XOR path
  DeviceBuffer<std::uint8_t> a_root;
  DeviceBuffer<std::uint8_t> attempt_key;
  DeviceBuffer<std::uint8_t> target_bound;
  DeviceBuffer<std::uint16_t> noise_pair_a;
  DeviceBuffer<std::uint16_t> noise_pair_b;
  DeviceBuffer<std::int32_t> hit_flag;
  DeviceBuffer<ProofGpuData> hit_record;
  DeviceBuffer<std::int8_t> hit_rows;             // the hit tile's h rows of A
  DeviceBuffer<std::uint8_t> tail_bytes;
  DeviceBuffer<std::uint8_t> chunk_cvs_ping;      // one chaining value per 1 KiB chunk of A
  DeviceBuffer<std::uint8_t> chunk_cvs_pong;
};

using Bytes32 = std::array<std::uint8_t, 32>;

// Chaining values of an all-zero A for the sparse-prefix hashing, keyed by
// HostJobState::zeroed_a_key.
struct ZeroTreeCache {
  std::vector<Bytes32> values;
  std::uint64_t chunk_count = 0;
};

// Written by the per-job setup and the attempt lanes.
struct HostJobState {
  Bytes32 job_key{};
  Bytes32 b_seed{};
  Bytes32 bound{};  // the bound last uploaded to target_bound
  std::uint32_t nbits = 0;
  std::uint64_t gemm_fallbacks = 0;
  Bytes32 zeroed_a_key{};
  std::uint8_t a_zeroed = 0;
  ZeroTreeCache zero_tree_cache;
};

class GpuMinerContext {
 public:
  // Opens the device, checks the shape, takes the compute capability the
  // start-up plan read (or reads it when none is given: a failed query is
  // 0.0), checks the free memory and allocates the buffers; a failure leaves
  // nothing allocated. The plan's capability and tiling travel together, so
  // the fingerprints always follow the tiling the configuration announces.
  static quarn::Result<std::unique_ptr<GpuMinerContext>> create(std::shared_ptr<device::Device> device,
                                                                std::uint64_t ordinal, std::uint64_t m,
                                                                std::uint64_t n, std::uint64_t k, std::uint64_t rank,
                                                                std::uint64_t h, std::uint64_t w,
                                                                std::optional<device::ComputeCapability> cc = {});
  ~GpuMinerContext();
  GpuMinerContext(const GpuMinerContext&) = delete;
  GpuMinerContext& operator=(const GpuMinerContext&) = delete;

  std::uint64_t m() const { return m_; }
  std::uint64_t n() const { return n_; }
  std::uint64_t k() const { return k_; }
  std::uint64_t rank() const { return rank_; }
  std::uint64_t h() const { return h_; }
  std::uint64_t w() const { return w_; }
  std::uint64_t tiles_m() const { return tiles_m_; }
  std::uint64_t tiles_n() const { return tiles_n_; }
  std::uint64_t tile_count() const { return tiles_m_ * tiles_n_; }
  std::uint64_t checkpoint_count() const { return k_ / rank_; }
  // 1 KiB chunks of A.
  std::uint64_t chunk_count() const { return chunk_count_; }
  // 1 in the 2x64 fragment tiling of compute capability 9, else 0.
  std::uint32_t hopper_2x64() const { return hopper_2x64_; }
  // (0, 0) when the query failed.
  std::uint32_t cc_major() const { return cc_major_; }
  std::uint32_t cc_minor() const { return cc_minor_; }

  const ContextBuffers& buffers() const { return buffers_; }
  DeviceHandle& device() const { return *device_; }
  HostJobState& job() { return job_; }
  const HostJobState& job() const { return job_; }

  // Tail slots lying wholly inside A: floor(m*k / tail_len). Errors:
  // "invalid tail_len" (not in 1 ... 32 or not dividing 1024) and
  // "tail_len too large for A matrix" (no slot fits).
  quarn::Result<std::uint64_t> tail_slot_count(std::uint64_t tail_len) const;

 private:
  explicit GpuMinerContext(std::unique_ptr<DeviceHandle> device);
  quarn::Result<void> allocate_buffers();
  void free_buffers();

  std::unique_ptr<DeviceHandle> device_;
  std::uint64_t m_ = 0, n_ = 0, k_ = 0, rank_ = 0, h_ = 0, w_ = 0;
  std::uint64_t tiles_m_ = 0, tiles_n_ = 0, chunk_count_ = 0;
  std::uint32_t hopper_2x64_ = 0, cc_major_ = 0, cc_minor_ = 0;
  ContextBuffers buffers_;
  std::vector<device::DevicePtr> allocated_;  // in allocation order
  HostJobState job_;
};

// Loads the kernel module on the context's device; call once before any launch.
quarn::Result<void> init_gpu(GpuMinerContext& context);

// Loads the embedded PTX text as the module "all" and resolves its kernels in
// order: "load embedded all_kernels.ptx: <driver error>" or
// "get_func all::<kernel>" on failure.
quarn::Result<void> load_all_kernels(DeviceHandle& device);

// The number of CUDA devices.
quarn::Result<unsigned> device_count(device::Device& device);

}  // namespace zk_pow::gpu
