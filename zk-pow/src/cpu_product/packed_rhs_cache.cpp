/*
 * Keeps a small cache of packed right operands, ordered from least to most recently used and
 * guarded by one mutex. Each get hashes the operand's content first, in parallel over rows, so a
 * buffer rewritten in place is not served stale packing. A hit is moved to the back of the list. A
 * miss is packed outside the lock and then replaces any entry for the same buffer.
 */
#include <zk_pow/cpu_product/packed_rhs_cache.hpp>

#include <tbb/blocked_range.h>
#include <quarn/parallel_for.hpp>

#include <cstring>

namespace zk_pow::cpu_product {
namespace {

constexpr std::uint64_t kMul = 0x9E3779B97F4A7C15ULL;

std::uint64_t mix(std::uint64_t z) {
  z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ULL;
  z = (z ^ (z >> 27)) * 0x94D049BB133111EBULL;
  return z ^ (z >> 31);
}

// Four independent lanes over 8-byte words keep the multiplier busy (named
// variables: GCC would keep an array of lanes in memory).
std::uint64_t row_digest(const std::int8_t* row, std::uint64_t bytes) {
  std::uint64_t l0 = 1, l1 = 2, l2 = 3, l3 = 4;
  auto step = [](std::uint64_t lane, const std::int8_t* p) {
    std::uint64_t w;
    std::memcpy(&w, p, sizeof w);
    lane = (lane ^ w) * kMul;
    return lane ^ (lane >> 29);
  };
  std::uint64_t i = 0;
  for (; i + 32 <= bytes; i += 32) {
    l0 = step(l0, row + i);
    l1 = step(l1, row + i + 8);
    l2 = step(l2, row + i + 16);
    l3 = step(l3, row + i + 24);
  }
  std::uint64_t tail = bytes;
  // Bytes after the last whole 32-byte block are folded in one at a time, seeded with the length.
  for (; i < bytes; ++i) tail = (tail ^ static_cast<std::uint8_t>(row[i])) * kMul;
  return mix(l0 ^ mix(l1 ^ mix(l2 ^ mix(l3 ^ tail))));
}

}  // namespace

std::uint64_t content_digest(Operand bt, std::uint64_t columns) {
  std::vector<std::uint64_t> rows(bt.rows);
  quarn::parallel_for(tbb::blocked_range<std::uint64_t>(0, bt.rows), [&](const tbb::blocked_range<std::uint64_t>& r) {
    for (std::uint64_t i = r.begin(); i < r.end(); ++i) rows[i] = row_digest(bt.data + i * bt.ld, columns);
  });
  // Seeding with rows and columns gives the same bytes under a different shape a different digest.
  std::uint64_t digest = mix(bt.rows ^ (columns << 32));
  for (const std::uint64_t d : rows) digest = mix(digest ^ d) * kMul;
  return digest;
}

std::shared_ptr<const PackedRhs> PackedRhsCache::get(Operand bt, std::uint64_t k, std::uint64_t rank) {
  // Only the bytes that packing reads are hashed: the whole checkpoints times rank, e.g. k = 10,
  // rank = 4 gives 8. A rank of 0 hashes nothing and lets pack reject it.
  const std::uint64_t columns = rank == 0 ? 0 : (k / rank) * rank;
  const std::uint64_t digest = content_digest(bt, columns);
  auto same = [&](const Entry& e) {
    return e.data == bt.data && e.rows == bt.rows && e.ld == bt.ld && e.k == k && e.rank == rank &&
           e.digest == digest;
  };
  {
    const std::lock_guard lock(mutex_);
    for (auto it = entries_.begin(); it != entries_.end(); ++it) {
      if (!same(*it)) continue;
      // Copied before erase, which invalidates the iterator.
      Entry hit = *it;
      entries_.erase(it);
      entries_.push_back(hit);
      return hit.packed;
    }
  }
  // Packed outside the lock: another device's attempt need not wait for it.
  auto packed = std::make_shared<const PackedRhs>(PackedRhs::pack(bt, k, rank));
  const std::lock_guard lock(mutex_);
  // An entry for the same buffer holds its previous content: drop it first.
  std::erase_if(entries_, [&](const Entry& e) { return e.data == bt.data; });
  if (capacity_ == 0) return packed;
  // The front is the least recently used entry, since hits move to the back.
  if (entries_.size() >= capacity_) entries_.erase(entries_.begin());
  entries_.push_back({bt.data, bt.rows, bt.ld, k, rank, digest, packed});
  return packed;
}

}  // namespace zk_pow::cpu_product
