#pragma once
// Sizes shared by the proof writer and reader.

#include <cstddef>

namespace zk_pow::ffi::layout {

inline constexpr std::size_t kU64 = 8;
inline constexpr std::size_t kU32 = 4;
inline constexpr std::size_t kU16 = 2;
inline constexpr std::size_t kHash = 32;
inline constexpr std::size_t kChunk = 1024;
inline constexpr std::size_t kLeaf = kU64 + kChunk;  // every leaf carries its own length
inline constexpr std::size_t kOptionTag = 1;

}  // namespace zk_pow::ffi::layout
