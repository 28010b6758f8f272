/*
 * Implements the BLAKE3 chunk-tree primitives on the reference library's internal compressions. A
 * hasher holds eight starting words, either the standard IV or the key's words after with_key,
 * together with the detected platform. Each method starts its chaining value from those words and
 * ORs in KEYED_HASH in keyed mode. hash_chunks batches the whole chunks of each 64-chunk group and
 * compresses a trailing partial chunk on its own; combine_layer batches parent blocks; root_cv
 * does the last compression with the ROOT flag. Callers reduce with combine_layer until two values
 * remain, then call root_cv.
 */
#include "quarn_blake3/hasher.hpp"

#include "blake3_internal.hpp"

#include <tbb/blocked_range.h>
#include <quarn/parallel_for.hpp>

#include <algorithm>
#include <stdexcept>

namespace quarn_blake3 {
namespace {

// Because Hash is packed, a vector of Hash can be reinterpreted as contiguous 32-byte output slots
// for blake3_hash_many, in both hash_chunks and combine_layer.
static_assert(sizeof(Hash) == BLAKE3_OUT_LEN && alignof(Hash) == 1, "levels are read as packed 32-byte values");
static_assert(kChunkLen == BLAKE3_CHUNK_LEN);

// 1024 / 64 = 16 blocks per full chunk.
constexpr std::size_t kBlocksPerChunk = BLAKE3_CHUNK_LEN / BLAKE3_BLOCK_LEN;
// Parent nodes handed to one batch call of combine_layer; bounds the pointer array on the stack.
constexpr std::size_t kParentsPerBatch = 256;

Blake3Hasher::Platform detect_platform() {
  switch (blake3_simd_degree()) {
    case 16:
      return Blake3Hasher::Platform::Avx512;
    case 8:
      return Blake3Hasher::Platform::Avx2;
    case 4:
#if defined(__x86_64__) || defined(__i386__)
      // SIMD degree 4 covers both SSE2 and SSE4.1 on x86, so the CPU is asked which one applies.
      // On other targets a degree of 4 maps to Portable.
      return __builtin_cpu_supports("sse4.1") ? Blake3Hasher::Platform::Sse41 : Blake3Hasher::Platform::Sse2;
#else
      return Blake3Hasher::Platform::Portable;
#endif
    default:
      return Blake3Hasher::Platform::Portable;
  }
}

Hash store_words(const std::uint32_t words[8]) {
  Hash out;
  // Writes the eight words into the 32-byte output layout the library uses for chaining values.
  store_cv_words(out.data(), const_cast<std::uint32_t*>(words));
  return out;
}

}  // namespace

// A one-shot digest through the public API, keyed when a key is present.
Hash blake3_digest(std::span<const std::uint8_t> data, const std::optional<Key>& key) {
  blake3_hasher hasher;
  if (key) {
    blake3_hasher_init_keyed(&hasher, key->data());
  } else {
    blake3_hasher_init(&hasher);
  }
  blake3_hasher_update(&hasher, data.data(), data.size());
  Hash out;
  blake3_hasher_finalize(&hasher, out.data(), out.size());
  return out;
}

// A plain hasher starts every chaining value from the standard IV. The platform is detected for
// each hasher built.
Blake3Hasher::Blake3Hasher() : platform_(detect_platform()) { std::copy(IV, IV + 8, key_words_.begin()); }

Blake3Hasher Blake3Hasher::with_key(const Key& key) {
  Blake3Hasher hasher;
  // The key's 32 bytes replace the IV words, and keyed_ makes mode_flag add KEYED_HASH to every
  // compression.
  load_key_words(key.data(), hasher.key_words_.data());
  hasher.keyed_ = true;
  return hasher;
}

std::uint8_t Blake3Hasher::mode_flag() const { return keyed_ ? KEYED_HASH : 0; }

Hash Blake3Hasher::chunk_cv(std::span<const std::uint8_t> chunk, std::uint64_t index) const {
  if (chunk.size() > kChunkLen) throw std::invalid_argument("chunk_cv: chunk longer than 1024 bytes");
  std::array<std::uint32_t, 8> cv = key_words_;
  // An empty chunk is still one (empty) block, as in the standard chunk state.
  const std::size_t blocks = std::max<std::size_t>(1, (chunk.size() + BLAKE3_BLOCK_LEN - 1) / BLAKE3_BLOCK_LEN);
  for (std::size_t b = 0; b < blocks; ++b) {
    const std::size_t offset = b * BLAKE3_BLOCK_LEN;
    const std::size_t len = std::min<std::size_t>(BLAKE3_BLOCK_LEN, chunk.size() - offset);
    // Zeros fill the tail of a short last block; the length passed to the compression says how
    // much of it is input.
    std::uint8_t block[BLAKE3_BLOCK_LEN] = {};
    if (len > 0) std::memcpy(block, chunk.data() + offset, len);
    std::uint8_t flags = mode_flag();
    if (b == 0) flags |= CHUNK_START;
    // A one-block chunk carries both CHUNK_START and CHUNK_END.
    if (b + 1 == blocks) flags |= CHUNK_END;
    // Every block of the chunk uses the chunk index as its counter.
    blake3_compress_in_place(cv.data(), block, static_cast<std::uint8_t>(len), index, flags);
  }
  return store_words(cv.data());
}

Hash Blake3Hasher::parent_cv(const Hash& left, const Hash& right) const {
  std::uint8_t block[BLAKE3_BLOCK_LEN];
  std::memcpy(block, left.data(), 32);
  std::memcpy(block + 32, right.data(), 32);
  std::array<std::uint32_t, 8> cv = key_words_;
  // A parent compresses a full 64-byte block with counter 0 and no ROOT flag, so the result can
  // feed a higher parent.
  blake3_compress_in_place(cv.data(), block, BLAKE3_BLOCK_LEN, 0, static_cast<std::uint8_t>(PARENT | mode_flag()));
  return store_words(cv.data());
}

Hash Blake3Hasher::root_cv(const Hash& left, const Hash& right) const {
  std::uint8_t block[BLAKE3_BLOCK_LEN];
  std::memcpy(block, left.data(), 32);
  std::memcpy(block + 32, right.data(), 32);
  std::uint8_t out[64];
  // The XOF compression yields 64 output bytes; the root keeps the first 32, starting from the key
  // words as for any parent.
  blake3_compress_xof(key_words_.data(), block, BLAKE3_BLOCK_LEN, 0,
                      static_cast<std::uint8_t>(PARENT | ROOT | mode_flag()), out);
  Hash root;
  std::memcpy(root.data(), out, root.size());
  return root;
}

std::vector<Hash> Blake3Hasher::hash_chunks(std::span<const std::uint8_t> data) const {
  // Example: 1025 bytes give 2 chunks, 1 whole chunk and 1 group.
  const std::size_t chunks = (data.size() + kChunkLen - 1) / kChunkLen;
  const std::size_t whole_chunks = data.size() / kChunkLen;
  const std::size_t groups = (chunks + kChunksPerGroup - 1) / kChunksPerGroup;
  std::vector<Hash> cvs(chunks);
  // Output goes straight into the cvs storage; the static_assert on Hash keeps this layout valid.
  auto* out = reinterpret_cast<std::uint8_t*>(cvs.data());

  // Each group writes only its own slots of cvs, so the result does not depend on how the groups
  // are split among workers.
  quarn::parallel_for(tbb::blocked_range<std::size_t>(0, groups), [&](const tbb::blocked_range<std::size_t>& range) {
    for (std::size_t group = range.begin(); group != range.end(); ++group) {
      const std::size_t first = group * kChunksPerGroup;
      // Example: 200*64 whole chunks plus 777 bytes give 12,800 whole chunks in 201 groups. The
      // last group has first = 12,800 = end_whole, so it runs no batch.
      const std::size_t end_whole = std::min(first + kChunksPerGroup, whole_chunks);
      if (end_whole > first) {
        const std::uint8_t* inputs[kChunksPerGroup];
        for (std::size_t i = first; i < end_whole; ++i) inputs[i - first] = data.data() + i * kChunkLen;
        // The batch takes 16 blocks per input and starts the counter at `first`. The increment
        // flag gives input i the counter first+i, and the start and end flags mark each input's
        // first and last block.
        blake3_hash_many(inputs, end_whole - first, kBlocksPerChunk, key_words_.data(), first, true, mode_flag(),
                         CHUNK_START, CHUNK_END, out + first * BLAKE3_OUT_LEN);
      }
      // Only the last group can hold the trailing partial chunk.
      const std::size_t end = std::min(first + kChunksPerGroup, chunks);
      // This is true only in the group that contains index whole_chunks while a partial chunk
      // exists. In the example above, first 12,800 ≤ 12,800 and end 12,801 > 12,800. Data that is
      // a multiple of 1024 never enters here.
      if (end > whole_chunks && whole_chunks >= first) {
        cvs[whole_chunks] = chunk_cv(data.subspan(whole_chunks * kChunkLen), whole_chunks);
      }
    }
  });
  return cvs;
}

std::vector<Hash> Blake3Hasher::combine_layer(std::span<const Hash> level) const {
  // Example: a level of 1001 gives 500 pairs and 501 next values.
  const std::size_t pairs = level.size() / 2;
  std::vector<Hash> next((level.size() + 1) / 2);
  const auto* in = reinterpret_cast<const std::uint8_t*>(level.data());
  auto* out = reinterpret_cast<std::uint8_t*>(next.data());

  // Each pair is one 64-byte parent block; the library's batch hash compresses
  // them side by side, as its own tree hashing does.
  quarn::parallel_for(tbb::blocked_range<std::size_t>(0, pairs, kParentsPerBatch),
                    [&](const tbb::blocked_range<std::size_t>& range) {
                      // The grain size is only a lower bound, so a range can exceed
                      // kParentsPerBatch; the inner loop splits it into batches that fit this
                      // array.
                      const std::uint8_t* inputs[kParentsPerBatch];
                      for (std::size_t start = range.begin(); start < range.end(); start += kParentsPerBatch) {
                        const std::size_t count = std::min(kParentsPerBatch, range.end() - start);
                        // Pair k is the 64 bytes starting at byte 64k of the level.
                        for (std::size_t i = 0; i < count; ++i) inputs[i] = in + (start + i) * 2 * BLAKE3_OUT_LEN;
                        // Each batch uses one block per input, a counter of 0 that is not
                        // incremented, and PARENT plus the mode flag, with no chunk flags. Pair
                        // start+i lands in slot start+i.
                        blake3_hash_many(inputs, count, 1, key_words_.data(), 0, false,
                                         static_cast<std::uint8_t>(PARENT | mode_flag()), 0, 0,
                                         out + start * BLAKE3_OUT_LEN);
                      }
                    });
  // The odd node is copied up unhashed. The parallel loop never writes this last slot, so it is
  // filled only here.
  if (level.size() % 2 == 1) next.back() = level.back();
  return next;
}

}  // namespace quarn_blake3
