#pragma once
// The keyed BLAKE3 chunk tree of A on the device, and a single compression
// with caller-given inputs.

#include "common.cuh"

namespace quarn_cuda {

// Message words of bytes [first, first + 64) of `data`, zero at or beyond `len`.
QUARN_DEVICE_INLINE void load_block_zero_extended(const uint8_t* data, uint64_t len, uint64_t first,
                                                  uint32_t m[16]) {
  if (first + 64u <= len) {
    const uint4* v = reinterpret_cast<const uint4*>(data + first);
QUARN_UNROLL
    for (int i = 0; i < 4; ++i) {
      const uint4 q = v[i];
      m[4 * i + 0] = q.x;
      m[4 * i + 1] = q.y;
      m[4 * i + 2] = q.z;
      m[4 * i + 3] = q.w;
    }
    return;
  }
QUARN_UNROLL
  for (int i = 0; i < 16; ++i) {
    uint32_t w = 0;
    for (int b = 0; b < 4; ++b) {
      const uint64_t at = first + uint64_t(4 * i + b);
      if (at < len) w |= uint32_t(data[at]) << (8 * b);
    }
    m[i] = w;
  }
}

QUARN_DEVICE_INLINE void store_words8(uint8_t* dst, const uint32_t w[8]) {
  uint4* v = reinterpret_cast<uint4*>(dst);
  v[0] = make_uint4(w[0], w[1], w[2], w[3]);
  v[1] = make_uint4(w[4], w[5], w[6], w[7]);
}

QUARN_DEVICE_INLINE void load_words8(const uint8_t* src, uint32_t w[8]) {
  const uint4* v = reinterpret_cast<const uint4*>(src);
  const uint4 a = v[0];
  const uint4 b = v[1];
  w[0] = a.x;
  w[1] = a.y;
  w[2] = a.z;
  w[3] = a.w;
  w[4] = b.x;
  w[5] = b.y;
  w[6] = b.z;
  w[7] = b.w;
}

}  // namespace quarn_cuda

// Chaining value (never ROOT) of each 1024-byte chunk of A, zero-extended
// past byte_count; one thread per chunk.
extern "C" __global__ void hash_a_chunks_kernel(const uint8_t* a_matrix, uint32_t byte_count, uint32_t chunk_count,
                                                const uint8_t* key, uint8_t* out_nodes) {
  using namespace quarn_cuda;
  uint32_t kw[8];
  load_key(key, kw);
  for (size_t c = global_thread_index(); c < chunk_count; c += grid_thread_count()) {
    uint32_t cv[8];
QUARN_UNROLL
    for (int i = 0; i < 8; ++i) cv[i] = kw[i];
    for (uint32_t b = 0; b < 16; ++b) {
      uint32_t m[16];
      load_block_zero_extended(a_matrix, byte_count, uint64_t(c) * 1024u + 64u * b, m);
      const uint32_t flags = B3_KEYED_HASH | (b == 0 ? B3_CHUNK_START : 0u) | (b == 15 ? B3_CHUNK_END : 0u);
      b3_compress(cv, m, uint32_t(c), 0, B3_BLOCK_LEN, flags, cv);
    }
    store_words8(out_nodes + 32u * c, cv);
  }
}

// One level of the tree: node i of the output is the parent of input nodes 2i
// and 2i + 1 (ROOT when the level has two nodes and root_flag is set); an odd
// last node is carried up unchanged.
extern "C" __global__ void hash_a_reduce_kernel(const uint8_t* in_nodes, uint8_t* out_nodes, const uint8_t* key,
                                                uint32_t node_count, uint32_t root_flag) {
  using namespace quarn_cuda;
  uint32_t kw[8];
  load_key(key, kw);
  const uint32_t pairs = node_count / 2u;
  const uint32_t flags = B3_PARENT | B3_KEYED_HASH | ((node_count == 2u && root_flag != 0u) ? B3_ROOT : 0u);
  for (size_t i = global_thread_index(); i < pairs; i += grid_thread_count()) {
    uint32_t m[16];
    load_words8(in_nodes + 64u * i, m);
    load_words8(in_nodes + 64u * i + 32u, m + 8);
    uint32_t out[8];
    b3_compress(kw, m, 0, 0, B3_BLOCK_LEN, flags, out);
    store_words8(out_nodes + 32u * i, out);
  }
  if ((node_count & 1u) != 0u && global_thread_index() == 0) {
    uint32_t last[8];
    load_words8(in_nodes + 32u * size_t(node_count - 1u), last);
    store_words8(out_nodes + 32u * size_t(pairs), last);
  }
}

// One compression with the message words taken through B3_MSG_SCHED: thread 0
// of block 0 writes the first eight output words.
extern "C" __global__ void blake3_test_kernel(const uint32_t* message, const uint32_t* chaining_value, uint32_t flags,
                                              uint32_t counter_lo, uint32_t* out) {
  using namespace quarn_cuda;
  if (blockIdx.x != 0 || threadIdx.x != 0) return;
  uint32_t m[16];
  uint32_t cv[8];
  for (int i = 0; i < 16; ++i) m[i] = message[i];
  for (int i = 0; i < 8; ++i) cv[i] = chaining_value[i];
  uint32_t h[8];
  b3_compress_scheduled(cv, m, counter_lo, 0, B3_BLOCK_LEN, flags, h);
  for (int i = 0; i < 8; ++i) out[i] = h[i];
}
