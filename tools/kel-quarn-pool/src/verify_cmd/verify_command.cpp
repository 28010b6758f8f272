/*
 * Runs one offline proof check. read_inputs decodes the header hex, which must be 76 bytes, parses
 * the nbits text, and reads and decodes the proof file, taking standard input for "-". run_verify
 * then prints a summary of the decoded proof, times verify_plain_proof, and prints the verdict.
 * The return value separates unusable input, rejection and acceptance, and each outcome's text
 * goes to out.
 */
#include "kel_quarn_pool/verify_cmd/verify_command.hpp"

#include "kel_quarn_pool/codec/hex.hpp"
#include "kel_quarn_pool/codec/nbits_text.hpp"
#include "kel_quarn_pool/codec/proof_payload.hpp"

#include <zk_pow/verify/verify_plain_proof.hpp>

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <fstream>
#include <iostream>
#include <iterator>
#include <vector>

namespace kel_quarn_pool::verify_cmd {
namespace {

quarn::Result<std::vector<std::uint8_t>> read_all(const std::filesystem::path& path) {
  // "-" reads standard input to its end, in binary, through the same byte vector.
  if (path == "-") {
    return std::vector<std::uint8_t>(std::istreambuf_iterator<char>(std::cin), std::istreambuf_iterator<char>());
  }
  std::ifstream in(path, std::ios::binary);
  if (!in) return quarn::Error::format("cannot open {}", path.string());
  std::vector<std::uint8_t> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // Only bad() counts as a read failure, since reading to the end always sets eof and fail.
  if (in.bad()) return quarn::Error::format("cannot read {}", path.string());
  return bytes;
}

struct Inputs {
  std::array<std::uint8_t, 76> header{};
  std::uint32_t nbits = 0;
  codec::DecodedProof decoded;
};

quarn::Result<Inputs> read_inputs(const VerifyRequest& request) {
  Inputs in;
  // A decode failure carries the added context "the header is not hex".
  QUARN_TRY(const auto header, codec::decode_hex(request.header_hex).context("the header is not hex"));
  if (header.size() != in.header.size()) {
    return quarn::Error::format("the header must be 76 bytes (152 hex digits), got {}", header.size());
  }
  std::copy(header.begin(), header.end(), in.header.begin());
  QUARN_TRY(in.nbits, codec::parse_nbits(request.nbits_text));
  QUARN_TRY(const auto contents, read_all(request.proof_file));
  // max_proof_bytes bounds decoding, and a failure names the file it came from.
  QUARN_TRY(in.decoded, codec::decode_proof_file(contents, request.format, request.max_proof_bytes)
                            .context("cannot read a proof from " + request.proof_file.string()));
  return in;
}

}  // namespace

int run_verify(const VerifyRequest& request, std::ostream& out) {
  auto inputs = read_inputs(request);
  if (!inputs.ok()) {
    // joined() gives the error together with each context added along the way.
    out << "error: " << inputs.error().joined() << "\n";
    return kUnusableInput;
  }
  const auto& proof = inputs->decoded.proof;
  out << fmt::format("proof: {} layout, {}, {} bytes; m {} n {} k {} rank {}; {} rows of A, {} rows of Bt\n",
                     zk_pow::ffi::debug_string(inputs->decoded.format),
                     codec::compression_name(inputs->decoded.compression), inputs->decoded.proof_bytes, proof.m, proof.n,
                     proof.k, proof.noise_rank, proof.a.row_indices.size(), proof.bt.row_indices.size());
  // The timing covers only verification, not reading or decoding.
  const auto start = std::chrono::steady_clock::now();
  const auto verdict = zk_pow::verify::verify_plain_proof(inputs->header, inputs->nbits, proof);
  const std::chrono::duration<double, std::milli> took = std::chrono::steady_clock::now() - start;
  if (!verdict.accepted()) {
    out << fmt::format("rejected: {}: {}\n", zk_pow::verify::reason_text(*verdict.reason), verdict.detail);
    return kRejected;
  }
  const auto& tile = *verdict.accepted_tile;
  out << fmt::format("accepted: tile {} (first row {}, first column {}), digest 0x{} <= bound 0x{} ({:.1f} ms)\n",
                     tile.tile, tile.first_row, tile.first_col,
                     zk_pow::api::u256_to_hex(zk_pow::api::u256_from_le_bytes(tile.digest)),
                     zk_pow::api::u256_to_hex(tile.bound),
                     took.count());
  return kAccepted;
}

}  // namespace kel_quarn_pool::verify_cmd
