#pragma once
// Compression of a serialised proof before it is base64-encoded.

#include "kel_quarn_miner/pool/pool.hpp"

#include <quarn/error.hpp>

#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

namespace kel_quarn_miner::pool::stratum {

// None: the bytes unchanged. Zstd: one frame from the streaming compressor at
// the level, no dictionary. Gzip: one RFC 1952 member, DEFLATE at the level,
// modification time 0 and no name, comment or extra field.
quarn::Result<std::vector<std::uint8_t>> compress(std::span<const std::uint8_t> bytes, const Compression& compression);

// "plain", "zstd" or "gzip" as shown in the submission log line.
std::string_view compression_label(const Compression& compression);

}  // namespace kel_quarn_miner::pool::stratum
