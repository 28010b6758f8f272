// `kel-quarn-pool verify` on proof files: its answer and exit status.
#include "kel_quarn_pool/verify_cmd/verify_command.hpp"

#include "kel_quarn_pool/codec/base64.hpp"
#include "kel_quarn_pool/codec/hex.hpp"

#include "support/scratch.hpp"
#include "support/share_fixture.hpp"

#include <gtest/gtest.h>

#include <sstream>

namespace kel_quarn_pool::verify_cmd {
namespace {

using testing::ScratchDir;
using zk_pow::ffi::ProofWireFormat;

// Header seed 3, shared by the fixture's proof and run's default header.
const testing::Header kHeader = testing::test_header(3);

struct Outcome {
  int status;
  std::string text;
};

// With no format given, the command has to work out the layout itself; the test below accepts both
// layouts this way.
Outcome run(const std::filesystem::path& file, const std::string& nbits, std::string header_hex = codec::encode_hex(kHeader),
            std::optional<ProofWireFormat> format = std::nullopt) {
  std::ostringstream out;
  const int status = run_verify(VerifyRequest{file, std::move(header_hex), nbits, format}, out);
  return {status, out.str()};
}

class VerifyCommand : public ::testing::Test {
 protected:
  // Each test gets its own scratch folder holding one proof, tile 17 with its tail at slot 40 on
  // the fragment shape, written once in each wire layout.
  VerifyCommand() {
    proof_ = testing::tail_proof(kHeader, testing::kFragmentShape, 40, 17);
    testing::write_file(dir_ / "official", testing::layout_bytes(proof_, ProofWireFormat::Official));
    testing::write_file(dir_ / "legacy", testing::layout_bytes(proof_, ProofWireFormat::LegacyDense));
  }
  ScratchDir dir_;
  zk_pow::ffi::PlainProof proof_;
};

TEST_F(VerifyCommand, AcceptsAGenuineProofInAnyPackaging) {
  // This needs zstd, gzip and base64 on the PATH. gzip -k keeps legacy in place, and the last file
  // is base64 of the zstd file, so packaging is nested.
  ASSERT_EQ(testing::run_shell("cd " + dir_.path().string() + " && zstd -q official -o official.zst && gzip -k legacy && "
                               "base64 official.zst > official.zst.b64"),
            0);
  for (const char* name : {"official", "legacy", "official.zst", "legacy.gz", "official.zst.b64"}) {
    const Outcome o = run(dir_ / name, "0x2100ffff");
    EXPECT_EQ(o.status, kAccepted) << name << ": " << o.text;
    EXPECT_NE(o.text.find("accepted: tile 17 "), std::string::npos) << o.text;
  }
  // 0x2100ffff = 33 * 2^24 + 65535 = 553713663.
  EXPECT_EQ(run(dir_ / "official", "553713663").status, kAccepted);  // the same target in decimal
}

TEST_F(VerifyCommand, RejectsAProofThatDoesNotMeetItsTargetOrHeader) {
  // Target 1, which no tile meets, so a well-formed proof is rejected rather than refused as
  // input.
  const Outcome hard = run(dir_ / "official", "0x03000001");
  EXPECT_EQ(hard.status, kRejected);
  EXPECT_NE(hard.text.find("rejected: above target"), std::string::npos) << hard.text;
  // A valid proof checked against another header is a rejection (kRejected), not unusable input.
  const Outcome other = run(dir_ / "official", "0x2100ffff", codec::encode_hex(testing::test_header(4)));
  EXPECT_EQ(other.status, kRejected) << other.text;
}

TEST_F(VerifyCommand, UnusableInputIsStatusTwo) {
  testing::write_file(dir_ / "garbage", std::string("this is no proof"));
  struct Case {
    const char* what;
    std::filesystem::path file;
    std::string nbits;
    std::string header;
    std::optional<ProofWireFormat> format;
  };
  const std::string good_header = codec::encode_hex(kHeader);
  const Case cases[] = {
      {"missing file", dir_ / "missing", "0x2100ffff", good_header, std::nullopt},
      {"not a proof", dir_ / "garbage", "0x2100ffff", good_header, std::nullopt},
      {"header not hex", dir_ / "official", "0x2100ffff", "zz", std::nullopt},
      {"header too short", dir_ / "official", "0x2100ffff", good_header.substr(2), std::nullopt},
      {"nbits malformed", dir_ / "official", "2100ffff", good_header, std::nullopt},
      {"layout forced wrong", dir_ / "official", "0x2100ffff", good_header, ProofWireFormat::LegacyDense},
  };
  for (const auto& c : cases) {
    const Outcome o = run(c.file, c.nbits, c.header, c.format);
    EXPECT_EQ(o.status, kUnusableInput) << c.what << ": " << o.text;
    // rfind at position 0 tests whether the text starts with "error: ".
    EXPECT_EQ(o.text.rfind("error: ", 0), 0u) << c.what << ": " << o.text;
  }
}

}  // namespace
}  // namespace kel_quarn_pool::verify_cmd
