#pragma once
// Keeps the packed form of recently seen right operands, so a caller that
// hands over a raw bt_noisy on every attempt (the cpu device's native entry
// points) packs it once per job. An entry is reused only when the operand's
// address, shape and content digest all match: a new job that rewrites the
// same buffer is packed afresh.

#include <zk_pow/cpu_product/packed_rhs.hpp>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

namespace zk_pow::cpu_product {

// 64-bit digest of the first `columns` bytes of every row of bt (rows hashed
// in parallel, then combined in order). Not cryptographic: it tells one job's
// operand from the next, it does not resist a forger.
std::uint64_t content_digest(Operand bt, std::uint64_t columns);

class PackedRhsCache {
 public:
  // Each entry holds as many bytes as its operand.
  explicit PackedRhsCache(std::size_t capacity = 2) : capacity_(capacity) {}

  // The packing of bt for (k, rank): from the cache when bt is unchanged,
  // else packed now (the oldest entry makes room). Safe to call from several
  // threads; the result stays valid while the caller holds it.
  std::shared_ptr<const PackedRhs> get(Operand bt, std::uint64_t k, std::uint64_t rank);

 private:
  struct Entry {
    const std::int8_t* data;
    std::uint64_t rows, ld, k, rank, digest;
    std::shared_ptr<const PackedRhs> packed;
  };
  std::size_t capacity_;
  std::mutex mutex_;
  std::vector<Entry> entries_;  // most recently used last
};

}  // namespace zk_pow::cpu_product
