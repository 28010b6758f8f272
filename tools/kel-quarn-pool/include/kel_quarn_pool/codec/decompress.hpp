#pragma once
// Proof payloads arrive plain, as a zstd frame or as a gzip member; which one
// is told by the first bytes. Every decoder stops at a size limit, so a small
// hostile payload cannot make the pool allocate without bound.

#include <quarn/error.hpp>

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

namespace kel_quarn_pool::codec {

enum class Compression { None, Zstd, Gzip };

// "none", "zstd", "gzip".
std::string_view compression_name(Compression compression);

// Zstd: the frame magic 28 B5 2F FD. Gzip: 1F 8B followed by the DEFLATE
// method byte 08. Anything else is plain (a serialised proof starts with its
// row count m, whose low bytes never spell either magic for a real shape).
Compression detect_compression(std::span<const std::uint8_t> bytes);

// Errors: a damaged or truncated stream, bytes after the end of the gzip
// member, and output beyond max_output bytes ("decompressed proof exceeds {}
// bytes"). None returns a copy, under the same limit.
quarn::Result<std::vector<std::uint8_t>> decompress(std::span<const std::uint8_t> bytes, Compression compression,
                                                    std::size_t max_output);

// The first `count` bytes of the decompressed stream, decoding no further
// than they need; fewer when the input (possibly cut short) does not give
// them. Errors for data that is plainly damaged.
quarn::Result<std::vector<std::uint8_t>> decompress_prefix(std::span<const std::uint8_t> bytes,
                                                           Compression compression, std::size_t count);

}  // namespace kel_quarn_pool::codec
