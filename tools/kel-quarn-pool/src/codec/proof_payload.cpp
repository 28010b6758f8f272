/*
 * Turns proof bytes into a DecodedProof. The steps are optional base64 decoding, compression
 * detected from the leading bytes, and decompression capped at the proof-size limit. The result is
 * then deserialized in the requested layout; when no layout is given, Official is tried first and
 * then LegacyDense. peek_stated_sizes decodes only the start of a base64 proof to read four
 * leading 64-bit fields without decoding the whole proof.
 */
#include "kel_quarn_pool/codec/proof_payload.hpp"

#include "kel_quarn_pool/codec/base64.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <string>

namespace kel_quarn_pool::codec {
namespace {

quarn::Result<DecodedProof> decode_binary(std::span<const std::uint8_t> payload, std::optional<ProofWireFormat> format,
                                          std::size_t max_proof_bytes) {
  DecodedProof out;
  out.payload_bytes = payload.size();
  out.compression = detect_compression(payload);
  QUARN_TRY(const auto bytes, decompress(payload, out.compression, max_proof_bytes)
                                  .context(fmt::format("cannot decompress the {} proof", compression_name(out.compression))));
  out.proof_bytes = bytes.size();
  const ProofWireFormat first = format.value_or(ProofWireFormat::Official);
  auto proof = zk_pow::ffi::deserialize(bytes, first);
  // The fallback runs only when no layout was asked for; if both layouts fail, the error reported
  // is the Official one's.
  if (!proof.ok() && !format.has_value()) {
    auto legacy = zk_pow::ffi::deserialize(bytes, ProofWireFormat::LegacyDense);
    if (legacy.ok()) {
      out.proof = std::move(legacy).value();
      out.format = ProofWireFormat::LegacyDense;
      return out;
    }
    return std::move(proof).error().context("the bytes are a proof in neither layout");
  }
  if (!proof.ok()) {
    return std::move(proof).error().context(fmt::format("not a proof in the {} layout", zk_pow::ffi::debug_string(first)));
  }
  out.proof = std::move(proof).value();
  out.format = first;
  return out;
}

bool is_space(std::uint8_t c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

}  // namespace

quarn::Result<DecodedProof> decode_submitted_proof(std::string_view base64_text, ProofWireFormat format,
                                                   std::size_t max_proof_bytes) {
  QUARN_TRY(const auto payload, decode_base64(base64_text).context("the proof is not base64"));
  return decode_binary(payload, format, max_proof_bytes);
}

quarn::Result<std::optional<StatedSizes>> peek_stated_sizes(std::string_view base64_text, std::size_t max_payload_bytes) {
  // The number of base64 characters covering at most max_payload_bytes, rounded up to whole
  // groups: a limit of 100 bytes gives 136 characters, or 102 bytes.
  const std::size_t chars = std::min(base64_text.size(), (max_payload_bytes + 2) / 3 * 4);
  std::string_view head = base64_text.substr(0, chars);
  // Cut text is trimmed to whole four-character groups, as padding_of requires; uncut text keeps
  // its own padding.
  if (chars < base64_text.size()) head = head.substr(0, head.size() / 4 * 4);  // whole groups, no padding inside
  QUARN_TRY(const auto payload, decode_base64(head).context("the proof is not base64"));
  QUARN_TRY(const auto first, decompress_prefix(payload, detect_compression(payload), 32));
  // Data too short for the four fields gives no sizes rather than an error.
  if (first.size() < 32) return std::optional<StatedSizes>();
  auto u64 = [&first](std::size_t at) {
    std::uint64_t v = 0;
    // Little-endian: the byte at offset at + 7 ends up most significant.
    for (std::size_t i = 8; i-- > 0;) v = v << 8 | first[at + i];
    return v;
  };
  return std::optional<StatedSizes>(StatedSizes{u64(0), u64(8), u64(16), u64(24)});
}

quarn::Result<DecodedProof> decode_proof_file(std::span<const std::uint8_t> contents,
                                              std::optional<ProofWireFormat> format, std::size_t max_proof_bytes) {
  // Base64 files may be wrapped into lines. Binary proofs and compressed
  // frames always hold bytes outside the base64 alphabet (the zero high bytes
  // of m, the magic numbers), so they never pass for text.
  std::string text;
  text.reserve(contents.size());
  for (const auto c : contents) {
    if (!is_space(c)) text.push_back(static_cast<char>(c));
  }
  // A file that is empty or holds only whitespace skips the base64 path.
  if (!text.empty() && is_base64(text)) {
    QUARN_TRY(const auto payload, decode_base64(text));
    return decode_binary(payload, format, max_proof_bytes);
  }
  // Not base64: the original bytes, whitespace included, are read as binary.
  return decode_binary(contents, format, max_proof_bytes);
}

}  // namespace kel_quarn_pool::codec
