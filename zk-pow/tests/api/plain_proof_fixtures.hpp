/*
 * Builds PlainProof and MoEProofParams values from fixed seeds for the serializer and reader
 * tests. hash_of and chunk_of turn a seed into a byte pattern, so distinct seeds give distinct
 * contents. empty_proof fixes only the four dimensions, and full_proof builds on it.
 */
#pragma once
// Proofs shared by the layout tests.

#include "zk_pow/ffi/plain_proof.hpp"

#include <cstdint>

namespace zk_pow::ffi::testing {

// Bytes seed, seed + 1, ... wrapping mod 256, so distinct seeds give distinct hashes.
inline quarn_blake3::Hash hash_of(std::uint8_t seed) {
  quarn_blake3::Hash h{};
  for (std::size_t i = 0; i < h.size(); ++i) h[i] = static_cast<std::uint8_t>(seed + i);
  return h;
}

// Byte i is seed XOR 7i truncated to a byte; byte 0 equals the seed, so chunks of different seeds
// differ.
inline quarn_blake3::merkle::Chunk chunk_of(std::uint8_t seed) {
  quarn_blake3::merkle::Chunk c{};
  for (std::size_t i = 0; i < c.size(); ++i) c[i] = static_cast<std::uint8_t>(seed ^ (i * 7));
  return c;
}

// Every list stays empty and moe is left unset; the layout tests expect this to encode as 176
// bytes legacy and 177 official.
inline PlainProof empty_proof() {
  PlainProof p;
  p.m = 2560;
  p.n = 131072;
  p.k = 16384;
  p.noise_rank = 1024;
  return p;
}

// Every list non-empty and every field distinct, as the prover would fill them.
inline PlainProof full_proof() {
  PlainProof p = empty_proof();
  p.a.merkle.leaves = {chunk_of(1), chunk_of(2)};
  p.a.merkle.leaf_indices = {48, 49};
  p.a.merkle.leaf_count = 40960;
  p.a.merkle.root = hash_of(3);
  p.a.merkle.siblings = {hash_of(4), hash_of(5), hash_of(6)};
  p.a.row_indices = {3, 3, 1};
  p.bt.merkle.leaves = {chunk_of(7)};
  p.bt.merkle.leaf_indices = {0};
  p.bt.merkle.leaf_count = 2097152;
  p.bt.merkle.root = hash_of(8);
  p.bt.merkle.siblings = {hash_of(9)};
  p.bt.row_indices = {0};
  return p;
}

// value_a has eight distinct bytes, so a byte-order error shows, and u32_items holds 0xffffffff,
// the top of its range.
inline MoEProofParams moe_params() {
  MoEProofParams moe;
  moe.value_a = 0x0102030405060708;
  moe.value_b = 42;
  moe.value_c = 0xbeef;
  moe.u32_items = {1, 0xffffffff};
  moe.u64_items = {7};
  moe.opening.leaves = {chunk_of(10)};
  moe.opening.leaf_indices = {5};
  moe.opening.leaf_count = 6;
  moe.opening.root = hash_of(11);
  moe.opening.siblings = {hash_of(12), hash_of(13)};
  return moe;
}

}  // namespace zk_pow::ffi::testing
