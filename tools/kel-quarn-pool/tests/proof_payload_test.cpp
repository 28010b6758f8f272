// A proof as miners send it (base64 of a possibly compressed layout) and as
// files hold it, back to the record.
#include "kel_quarn_pool/codec/base64.hpp"
#include "kel_quarn_pool/codec/proof_payload.hpp"

#include "support/scratch.hpp"
#include "support/share_fixture.hpp"

#include <gtest/gtest.h>

namespace kel_quarn_pool::codec {
namespace {

using testing::ScratchDir;

// The proof is built on the first call and then shared, so every encoding, layout and test
// compares against one and the same record.
const PlainProof& sample() {
  static const PlainProof proof = testing::tail_proof(testing::test_header(1), testing::kSmallShape, 3, 2);
  return proof;
}

struct Encoding {
  const char* name;
  const char* compressor;  // shell command from file to standard output; empty: none
  Compression kind;
};
// Every TEST_P below runs once per entry; each compressor runs at level 6, and the expected
// Compression kind is the value the decoder must report for it.
const Encoding kEncodings[] = {
    {"plain", "", Compression::None}, {"zstd", "zstd -q -c -6", Compression::Zstd}, {"gzip", "gzip -c -6", Compression::Gzip}};

class ProofEncoding : public ::testing::TestWithParam<Encoding> {
 protected:
  // Writes the chosen layout to "proof" in the scratch directory and, unless the compressor is
  // empty, pipes it through the shell command into "packed"; each call overwrites both files, so
  // the returned vector is the only copy of an earlier payload.
  std::vector<std::uint8_t> encode(ProofWireFormat format) {
    testing::write_file(dir_ / "proof", testing::layout_bytes(sample(), format));
    // An empty compressor is detected by its first character, and the plain payload is the layout
    // bytes unchanged.
    if (*GetParam().compressor == '\0') return testing::read_file(dir_ / "proof");
    const std::string cmd = std::string(GetParam().compressor) + " " + (dir_ / "proof").string() + " > " +
                            (dir_ / "packed").string();
    // A failing compressor is recorded as a test failure, but the test still goes on with whatever
    // "packed" holds.
    EXPECT_EQ(testing::run_shell(cmd), 0);
    return testing::read_file(dir_ / "packed");
  }
  ScratchDir dir_;
};

TEST_P(ProofEncoding, SubmittedProofDecodesInItsDialectsLayout) {
  for (const auto format : {ProofWireFormat::LegacyDense, ProofWireFormat::Official}) {
    const auto payload = encode(format);
    // The limit passed is 1 MiB (1u << 20); ProofPayload below checks the limit on its own.
    const auto decoded = decode_submitted_proof(encode_base64(payload), format, 1u << 20);
    ASSERT_TRUE(decoded.ok()) << decoded.error().joined();
    EXPECT_EQ(decoded->proof, sample());
    EXPECT_EQ(decoded->compression, GetParam().kind);
    // payload_bytes counts the possibly compressed bytes before base64, and proof_bytes the layout
    // after inflating, so the two differ for zstd and gzip.
    EXPECT_EQ(decoded->payload_bytes, payload.size());
    EXPECT_EQ(decoded->proof_bytes, zk_pow::ffi::serialized_size(sample(), format));
  }
}

// A layout must be refused under the other dialect's format whatever the compression, so format is
// never guessed for submissions.
TEST_P(ProofEncoding, TheOtherLayoutIsRefused) {
  const auto legacy = encode_base64(encode(ProofWireFormat::LegacyDense));
  EXPECT_FALSE(decode_submitted_proof(legacy, ProofWireFormat::Official, 1u << 20).ok());
  const auto official = encode_base64(encode(ProofWireFormat::Official));
  EXPECT_FALSE(decode_submitted_proof(official, ProofWireFormat::LegacyDense, 1u << 20).ok());
}

TEST_P(ProofEncoding, FileInEitherLayoutRawOrBase64IsRecognised) {
  for (const auto format : {ProofWireFormat::LegacyDense, ProofWireFormat::Official}) {
    const auto payload = encode(format);
    const std::string text = "\n" + encode_base64(payload) + "\n";
    // Tries the same payload as raw bytes and as base64 text wrapped in newlines; with no format
    // given (nullopt), the decoder must itself tell the text from the bytes, the layout and the
    // compression.
    for (const auto& contents : {payload, std::vector<std::uint8_t>(text.begin(), text.end())}) {
      const auto decoded = decode_proof_file(contents, std::nullopt, 1u << 20);
      ASSERT_TRUE(decoded.ok()) << decoded.error().joined();
      EXPECT_EQ(decoded->proof, sample());
      EXPECT_EQ(decoded->format, format);
      EXPECT_EQ(decoded->compression, GetParam().kind);
    }
  }
}

TEST_P(ProofEncoding, TheStatedSizesAreReadFromTheStartAlone) {
  const auto text = encode_base64(encode(ProofWireFormat::Official));
  // This runs for all three encodings, so the sizes must also come out of the start of a
  // compressed payload.
  const auto sizes = peek_stated_sizes(text);
  ASSERT_TRUE(sizes.ok()) << sizes.error().joined();
  ASSERT_TRUE(sizes->has_value());
  EXPECT_EQ((**sizes).m, sample().m);
  EXPECT_EQ((**sizes).n, sample().n);
  EXPECT_EQ((**sizes).k, sample().k);
  EXPECT_EQ((**sizes).noise_rank, sample().noise_rank);
  // Too little of the text to give 32 bytes: nothing stated, no error.
  const auto few = peek_stated_sizes(text.substr(0, 8));
  ASSERT_TRUE(few.ok());
  EXPECT_FALSE(few->has_value());
}

// Names the cases after the encoding, so they appear as plain, zstd and gzip.
INSTANTIATE_TEST_SUITE_P(Encodings, ProofEncoding, ::testing::ValuesIn(kEncodings),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(ProofPayload, ALimitBelowTheProofRefusesIt) {
  const auto bytes = testing::layout_bytes(sample(), ProofWireFormat::Official);
  // The limit is one byte below the uncompressed Official layout, and the refusal must say
  // "exceeds".
  const auto decoded = decode_submitted_proof(encode_base64(bytes), ProofWireFormat::Official, bytes.size() - 1);
  ASSERT_FALSE(decoded.ok());
  EXPECT_NE(decoded.error().joined().find("exceeds"), std::string::npos) << decoded.error().joined();
}

TEST(ProofPayload, TextThatIsNotBase64IsRefused) {
  // The space and the "!" fall outside the base64 alphabet.
  EXPECT_FALSE(decode_submitted_proof("not base64!", ProofWireFormat::Official, 1u << 20).ok());
}

}  // namespace
}  // namespace kel_quarn_pool::codec
