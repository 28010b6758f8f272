// kel-quarn-pool's decoder of submitted proofs: base64 text, then zstd, gzip
// or nothing (told by the first bytes, stopped at a size cap), then the layout.
// The first input byte picks what is decoded: the submit field (either layout),
// a proof file (with or without a layout), or the codecs alone. What the pool
// reads from the start of a submit field before verifying (the sizes the proof
// states) must agree with the full decode.

#include "support.hpp"

#include <kel_quarn_pool/codec/base64.hpp>
#include <kel_quarn_pool/codec/decompress.hpp>
#include <kel_quarn_pool/codec/hex.hpp>
#include <kel_quarn_pool/codec/proof_payload.hpp>

#include <zstd.h>
#include <zlib.h>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

namespace codec = kel_quarn_pool::codec;
using zk_pow::ffi::ProofWireFormat;

namespace {

// Small enough that a decompression bomb in a few KiB of input reaches it.
constexpr std::size_t kCap = 256 * 1024;

std::vector<std::uint8_t> zstd_of(const std::vector<std::uint8_t>& bytes) {
  std::vector<std::uint8_t> out(ZSTD_compressBound(bytes.size()));
  out.resize(ZSTD_compress(out.data(), out.size(), bytes.data(), bytes.size(), 3));
  return out;
}

std::vector<std::uint8_t> gzip_of(const std::vector<std::uint8_t>& bytes) {
  z_stream z{};
  deflateInit2(&z, 6, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY);
  std::vector<std::uint8_t> out(deflateBound(&z, bytes.size()) + 32);
  z.next_in = const_cast<Bytef*>(bytes.data());
  z.avail_in = static_cast<uInt>(bytes.size());
  z.next_out = out.data();
  z.avail_out = static_cast<uInt>(out.size());
  deflate(&z, Z_FINISH);
  out.resize(z.total_out);
  deflateEnd(&z);
  return out;
}

std::vector<std::uint8_t> with_mode(std::uint8_t mode, std::string_view text) {
  std::vector<std::uint8_t> out{mode};
  out.insert(out.end(), text.begin(), text.end());
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  if (kel_fuzz::writing_seeds()) {
    std::vector<kel_fuzz::Seed> seeds;
    const auto proofs = kel_fuzz::genuine_proofs(kel_fuzz::fixed_header());
    const auto& g = proofs.front();
    for (const auto format : {ProofWireFormat::LegacyDense, ProofWireFormat::Official}) {
      const auto layout = zk_pow::ffi::serialize(g.proof, format).value();
      const std::uint8_t mode = format == ProofWireFormat::Official ? 1 : 0;
      const std::string tag = format == ProofWireFormat::Official ? "official" : "legacy";
      seeds.emplace_back("submit-plain-" + tag, with_mode(mode, codec::encode_base64(layout)));
      seeds.emplace_back("submit-zstd-" + tag, with_mode(mode, codec::encode_base64(zstd_of(layout))));
      seeds.emplace_back("submit-gzip-" + tag, with_mode(mode, codec::encode_base64(gzip_of(layout))));
      auto file = zstd_of(layout);
      file.insert(file.begin(), 2);
      seeds.emplace_back("file-zstd-" + tag, file);
    }
    // A zstd frame that claims far more than the cap.
    seeds.emplace_back("bomb-zstd", [] {
      auto out = zstd_of(std::vector<std::uint8_t>(4 * kCap, 0));
      out.insert(out.begin(), 5);
      return out;
    }());
    seeds.emplace_back("hex", with_mode(6, "00ff7Fa1"));
    kel_fuzz::write_seeds_and_exit(seeds);
  }
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::uint8_t mode = data[0];
  const std::span<const std::uint8_t> rest(data + 1, size - 1);
  const std::string_view text(reinterpret_cast<const char*>(rest.data()), rest.size());
  switch (mode % 8) {
    case 0:
    case 1: {
      const auto format = mode % 8 == 1 ? ProofWireFormat::Official : ProofWireFormat::LegacyDense;
      auto decoded = codec::decode_submitted_proof(text, format, kCap);
      // Bit 3 peeks at no more than a few dozen bytes of the payload.
      const std::size_t peek_bytes = (mode & 8) != 0 ? 24 + (mode >> 4) * 4 : 64 * 1024;
      const auto stated = codec::peek_stated_sizes(text, peek_bytes);
      if (!stated.ok()) KEL_FUZZ_CHECK(!decoded.ok());
      if (!decoded.ok()) return 0;
      if (stated.ok() && stated->has_value()) {
        const auto& sizes = **stated;
        const auto& proof = decoded->proof;
        KEL_FUZZ_CHECK(sizes.m == proof.m && sizes.n == proof.n && sizes.k == proof.k &&
                       sizes.noise_rank == proof.noise_rank);
      }
      KEL_FUZZ_CHECK(decoded->proof_bytes <= kCap);
      KEL_FUZZ_CHECK(decoded->format == format);
      KEL_FUZZ_CHECK(zk_pow::ffi::serialized_size(decoded->proof, format) == decoded->proof_bytes);
      // The text is base64 of the payload, and the payload decompresses to the proof's layout.
      const auto payload = codec::decode_base64(text);
      KEL_FUZZ_CHECK(payload.ok());
      KEL_FUZZ_CHECK(payload->size() == decoded->payload_bytes);
      KEL_FUZZ_CHECK(codec::detect_compression(*payload) == decoded->compression);
      const auto layout = codec::decompress(*payload, decoded->compression, kCap);
      KEL_FUZZ_CHECK(layout.ok());
      KEL_FUZZ_CHECK(*layout == zk_pow::ffi::serialize(decoded->proof, format).value());
      break;
    }
    case 2:
    case 3:
    case 4: {
      std::optional<ProofWireFormat> format;
      if (mode % 8 == 3) format = ProofWireFormat::LegacyDense;
      if (mode % 8 == 4) format = ProofWireFormat::Official;
      auto decoded = codec::decode_proof_file(rest, format, kCap);
      if (!decoded.ok()) return 0;
      KEL_FUZZ_CHECK(decoded->proof_bytes <= kCap);
      if (format) KEL_FUZZ_CHECK(decoded->format == *format);
      KEL_FUZZ_CHECK(zk_pow::ffi::serialized_size(decoded->proof, decoded->format) == decoded->proof_bytes);
      break;
    }
    case 5: {
      const auto compression = codec::detect_compression(rest);
      auto out = codec::decompress(rest, compression, kCap);
      if (out.ok()) KEL_FUZZ_CHECK(out->size() <= kCap);
      break;
    }
    case 6: {
      auto bytes = codec::decode_hex(text);
      if (bytes.ok()) {
        std::string lower(text);
        for (auto& c : lower) c = static_cast<char>(c >= 'A' && c <= 'F' ? c - 'A' + 'a' : c);
        KEL_FUZZ_CHECK(codec::encode_hex(*bytes) == lower);
      }
      break;
    }
    case 7: {
      auto bytes = codec::decode_base64(text);
      KEL_FUZZ_CHECK(bytes.ok() == codec::is_base64(text));
      if (bytes.ok()) {
        KEL_FUZZ_CHECK(bytes->size() <= text.size() / 4 * 3);
        // The writer's text reads back to the same bytes.
        KEL_FUZZ_CHECK(codec::decode_base64(codec::encode_base64(*bytes)).value() == *bytes);
      }
      const auto encoded = codec::encode_base64(rest);
      KEL_FUZZ_CHECK(codec::decode_base64(encoded).value() ==
                     std::vector<std::uint8_t>(rest.begin(), rest.end()));
      break;
    }
  }
  return 0;
}
