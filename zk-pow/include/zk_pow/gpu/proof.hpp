#pragma once
// Turning a hit into a PlainProof: the rows a tile opens, the general builder
// over a whole matrix, and two caches that give the same bytes without hashing
// the matrices again — one for the all-zero B, one for an A that is zero but
// for one tail run.

#include "zk_pow/ffi/plain_proof.hpp"
#include "zk_pow/gpu/context.hpp"
#include "zk_pow/gpu/proof_gpu_data.hpp"

#include <quarn/error.hpp>
#include <quarn_blake3/hasher.hpp>

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <utility>
#include <vector>

namespace zk_pow::gpu::proof {

using ffi::MatrixMerkleProof;
using ffi::PlainProof;
using quarn_blake3::Hash;
using quarn_blake3::Key;
using Levels = std::vector<std::vector<Hash>>;

// What proof assembly reads from the device context.
struct HitGeometry {
  std::uint64_t m = 0;
  std::uint64_t n = 0;
  std::uint64_t k = 0;
  std::uint64_t noise_rank = 0;
  std::uint64_t h = 0;  // tile height
  std::uint64_t w = 0;  // tile width
  bool hopper_2x64 = false;  // the 2x64 accumulator-fragment tiling
  Key job_key{};
};

// Fills the span (m*k bytes) with the device's a_matrix; a failure is the
// device's error. The context supplies it as a synchronous device-to-host copy.
using ReadAMatrix = std::function<quarn::Result<void>(std::span<std::uint8_t> destination)>;

struct SelectedRows {
  std::vector<std::uint64_t> a_rows;   // rows of A in the tile, in proof order
  std::vector<std::uint64_t> bt_rows;  // rows of B transposed (columns of C)
};

// Fragment tiling: A rows R, R+8 and columns X+8j, X+8j+1 for j < 32;
// otherwise R..R+h-1 and X..X+w-1.
SelectedRows selected_indices(const HitGeometry& geometry, std::uint64_t first_row, std::uint64_t first_col);

// Opens `rows` of a matrix of row_count rows of row_len bytes, committed as its
// bytes zero-extended to whole 1024-byte chunks. Errors: matrix bytes that are
// not row_count*row_len, an empty row list or a row outside the matrix.
quarn::Result<MatrixMerkleProof> build_matrix_proof_flat(std::span<const std::uint8_t> matrix, std::uint64_t row_count,
                                                         std::uint64_t row_len, const Key& key,
                                                         std::span<const std::uint64_t> rows);

// The keyed chunk tree over rows*row_len zero bytes. Every level is kept, so
// openings cost no hashing; the leaves are hashed from one shared zero chunk.
class ZeroMatrixMerkleCache {
 public:
  // Precondition: rows*row_len > 0.
  static ZeroMatrixMerkleCache create(std::uint64_t rows, std::uint64_t row_len, const Key& key);  // `new`

  // The same opening build_matrix_proof_flat gives over the zero matrix.
  // Errors: an empty row list, a row outside the matrix.
  quarn::Result<MatrixMerkleProof> proof_for_rows(std::span<const std::uint64_t> rows) const;

  // The commitment to the zero matrix (for B: b_root).
  const Hash& root() const { return levels_.back().front(); }
  const Levels& levels() const { return levels_; }
  std::uint64_t rows() const { return rows_; }
  std::uint64_t row_len() const { return row_len_; }

 private:
  Levels levels_;
  std::uint64_t rows_ = 0;
  std::uint64_t row_len_ = 0;
};

// One node of a leaf-to-root path: its position in its level and its value.
struct PathNode {
  std::uint64_t position = 0;
  Hash value{};
  friend bool operator==(const PathNode&, const PathNode&) = default;
};
using TailPath = std::vector<PathNode>;  // leaf first, root last

// The tree over an all-zero m x k matrix, from which the tree of "zero but for
// tail_len bytes at slot p" is one path away. Slot p lies in chunk p / per at
// byte (p mod per)*tail_len, with per = 1024 / tail_len.
class TailAMerkleCache {
 public:
  // Preconditions: m*k > 0, tail_len in 1..1024.
  static TailAMerkleCache create(std::uint64_t m, std::uint64_t k, const Key& key, std::uint64_t tail_len);  // `new`

  // The path from the tail's chunk to the root of A with the first tail_len
  // bytes of `tail` written at slot p; its last value is that A's a_root.
  // Preconditions: tail holds at least tail_len bytes; the slot lies wholly inside A.
  TailPath updated_tail_path(std::span<const std::uint8_t> tail, std::uint64_t slot) const;

  // Byte for byte the proof build_plain_proof gives for that A and the same hit.
  quarn::Result<PlainProof> build_proof(const HitGeometry& geometry, const ProofGpuData& hit,
                                        std::span<const std::uint8_t> tail, std::uint64_t slot,
                                        const ZeroMatrixMerkleCache& zero_b) const;

  const Levels& levels() const { return levels_; }
  const Key& key() const { return key_; }
  std::uint64_t m() const { return m_; }
  std::uint64_t k() const { return k_; }
  std::uint64_t tail_len() const { return tail_len_; }

 private:
  struct TailChunk {
    std::uint64_t index = 0;
    quarn_blake3::merkle::Chunk bytes{};
  };
  TailChunk tail_chunk(std::span<const std::uint8_t> tail, std::uint64_t slot) const;

  Levels levels_;
  Key key_{};
  std::uint64_t m_ = 0;
  std::uint64_t k_ = 0;
  std::uint64_t tail_len_ = 0;
};

// Dense A: copies a_matrix from the device, opens the hit tile's rows of A,
// and of B transposed from the cache when given (else from n*k zero bytes).
// Errors: the device copy's, and a hit whose rows lie outside the matrices.
quarn::Result<PlainProof> build_plain_proof(const HitGeometry& geometry, const ProofGpuData& hit,
                                            const ReadAMatrix& read_a,
                                            const ZeroMatrixMerkleCache* zero_b = nullptr);

// The device context as proof assembly sees it. These are inline so that this
// library does not link the device layer; their callers already do.

inline HitGeometry hit_geometry(const GpuMinerContext& context) {
  return HitGeometry{context.m(), context.n(), context.k(), context.rank(), context.h(), context.w(),
                     context.hopper_2x64() != 0, context.job().job_key};
}

// A synchronous copy of the context's a_matrix, after all earlier work on its stream.
inline ReadAMatrix read_a_matrix(const GpuMinerContext& context) {
  return [&context](std::span<std::uint8_t> destination) -> quarn::Result<void> {
    const auto& a = context.buffers().a_matrix;
    if (destination.size() != a.bytes()) {
      return quarn::Error::format("a_matrix holds {} bytes, not {}", a.bytes(), destination.size());
    }
    return context.device().copy_to_host(destination.data(), a.ptr, destination.size());
  };
}

inline quarn::Result<PlainProof> build_plain_proof(const GpuMinerContext& context, const ProofGpuData& hit,
                                                   const ZeroMatrixMerkleCache* zero_b = nullptr) {
  return build_plain_proof(hit_geometry(context), hit, read_a_matrix(context), zero_b);
}

inline quarn::Result<PlainProof> build_proof(const TailAMerkleCache& cache, const GpuMinerContext& context,
                                             const ProofGpuData& hit, std::span<const std::uint8_t> tail,
                                             std::uint64_t slot, const ZeroMatrixMerkleCache& zero_b) {
  return cache.build_proof(hit_geometry(context), hit, tail, slot, zero_b);
}

}  // namespace zk_pow::gpu::proof
