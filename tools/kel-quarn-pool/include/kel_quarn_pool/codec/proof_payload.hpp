#pragma once
// From what a miner sends (base64 text) or what a user hands the verify
// command (a file) to a PlainProof: text encoding, compression and layout.

#include "kel_quarn_pool/codec/decompress.hpp"

#include <zk_pow/ffi/plain_proof.hpp>

#include <quarn/error.hpp>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

namespace kel_quarn_pool::codec {

using zk_pow::ffi::PlainProof;
using zk_pow::ffi::ProofWireFormat;

struct DecodedProof {
  PlainProof proof;
  ProofWireFormat format = ProofWireFormat::Official;
  Compression compression = Compression::None;
  std::size_t payload_bytes = 0;  // after base64, before decompression
  std::size_t proof_bytes = 0;    // the serialised proof
};

// The proof field of mining.submit: base64 of the layout, compressed or not.
quarn::Result<DecodedProof> decode_submitted_proof(std::string_view base64_text, ProofWireFormat format,
                                                   std::size_t max_proof_bytes);

// The sizes a submitted proof states first (m, n, k, noise rank), read from
// the start of the base64 text only: at most `max_payload_bytes` of it are
// decoded and only 32 bytes decompressed. None when the start does not give
// them (the full decode then decides); errors for text that is plainly bad.
struct StatedSizes {
  std::uint64_t m = 0, n = 0, k = 0, noise_rank = 0;
};
quarn::Result<std::optional<StatedSizes>> peek_stated_sizes(std::string_view base64_text,
                                                            std::size_t max_payload_bytes = 64 * 1024);

// A proof file: the layout, possibly compressed, possibly as base64 text
// (line breaks and other whitespace ignored). Without a format both layouts are tried;
// they never both read the same bytes, since the official one ends in the
// option byte that the legacy one lacks.
quarn::Result<DecodedProof> decode_proof_file(std::span<const std::uint8_t> contents,
                                              std::optional<ProofWireFormat> format, std::size_t max_proof_bytes);

}  // namespace kel_quarn_pool::codec
