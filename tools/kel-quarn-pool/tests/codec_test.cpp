// Hex, base64, compression detection and bounded decompression, checked
// against the zstd, gzip and base64 command-line tools.
#include "kel_quarn_pool/codec/base64.hpp"
#include "kel_quarn_pool/codec/decompress.hpp"
#include "kel_quarn_pool/codec/hex.hpp"
#include "kel_quarn_pool/codec/nbits_text.hpp"

#include "support/scratch.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace kel_quarn_pool::codec {
namespace {

using testing::ScratchDir;

// Copies a string's characters as bytes, for comparing decoded text.
std::vector<std::uint8_t> bytes_of(const std::string& s) { return {s.begin(), s.end()}; }

TEST(Hex, DecodesEitherCaseAndRefusesMalformedText) {
  // Mixed-case input decodes, while encoding always gives lowercase.
  EXPECT_EQ(decode_hex("00aFfF10").value(), (std::vector<std::uint8_t>{0x00, 0xaf, 0xff, 0x10}));
  EXPECT_EQ(encode_hex(std::vector<std::uint8_t>{0x00, 0xaf, 0xff, 0x10}), "00afff10");
  EXPECT_TRUE(decode_hex("").value().empty());
  // Odd length, a non-hex digit, a 0x prefix and a leading space are each refused.
  for (const char* bad : {"abc", "0g", "0x12", " 12"}) EXPECT_FALSE(decode_hex(bad).ok()) << bad;
}

TEST(NbitsText, ReadsHexWithPrefixOrDecimal) {
  // Hex needs a 0x or 0X prefix. Bare digits are read as decimal, so "1d00ffff" fails, as do empty
  // text, a lone prefix, values past 32 bits in either form, a sign and trailing space.
  EXPECT_EQ(parse_nbits("0x1d00ffff").value(), 0x1d00ffffu);
  EXPECT_EQ(parse_nbits("0X2100FFFF").value(), 0x2100ffffu);
  EXPECT_EQ(parse_nbits("486604799").value(), 486604799u);
  for (const char* bad : {"", "0x", "1d00ffff", "0x100000000", "4294967296", "-1", "12 "}) {
    EXPECT_FALSE(parse_nbits(bad).ok()) << bad;
  }
}

TEST(Base64, AgreesWithTheBase64Tool) {
  ScratchDir dir;
  std::vector<std::uint8_t> data;
  for (int i = 0; i < 1000; ++i) data.push_back(static_cast<std::uint8_t>(i * 37 + i / 7));
  // Lengths 0 to 3 cover every padding case, and 1000 covers a long run.
  for (const std::size_t len : {std::size_t{0}, std::size_t{1}, std::size_t{2}, std::size_t{3}, std::size_t{1000}}) {
    const std::vector<std::uint8_t> piece(data.begin(), data.begin() + static_cast<std::ptrdiff_t>(len));
    testing::write_file(dir / "raw", piece);
    // -w0 turns off line wrapping, so the tool's output is one line comparable with encode_base64.
    ASSERT_EQ(testing::run_shell("base64 -w0 " + (dir / "raw").string() + " > " + (dir / "b64").string()), 0);
    const auto text = testing::read_file(dir / "b64");
    const std::string b64(text.begin(), text.end());
    EXPECT_EQ(encode_base64(piece), b64);
    EXPECT_EQ(decode_base64(b64).value(), piece) << len;
  }
}

TEST(Base64, RefusesWhatTheStandardDoesNotAllow) {
  // Refused: missing padding, extra padding, data after padding, a newline, a space, the URL-safe
  // alphabet and leading padding; is_base64 must agree on each.
  for (const char* bad : {"QQ", "QQ=", "Q===", "QQ=A", "QUJD\n", "QU JD", "QUJ-", "=QUJ"}) {
    EXPECT_FALSE(decode_base64(bad).ok()) << bad;
    EXPECT_FALSE(is_base64(bad)) << bad;
  }
  EXPECT_EQ(decode_base64("QUI=").value(), bytes_of("AB"));
}

TEST(Decompress, DetectsTheFormatFromItsMagic) {
  // gzip is detected only with method byte 8; the 0x1F 0x8B pair with method 0, and input shorter
  // than a magic, both give None.
  EXPECT_EQ(detect_compression(std::vector<std::uint8_t>{0x28, 0xB5, 0x2F, 0xFD, 0}), Compression::Zstd);
  EXPECT_EQ(detect_compression(std::vector<std::uint8_t>{0x1F, 0x8B, 0x08, 0}), Compression::Gzip);
  EXPECT_EQ(detect_compression(std::vector<std::uint8_t>{0x1F, 0x8B, 0x00, 0}), Compression::None);
  EXPECT_EQ(detect_compression(std::vector<std::uint8_t>{0x20, 0, 0, 0, 0, 0, 0, 0}), Compression::None);
  EXPECT_EQ(detect_compression(std::vector<std::uint8_t>{0x28, 0xB5}), Compression::None);
}

struct Tool {
  const char* name;
  const char* command;  // compresses "in" to standard output
  Compression kind;
};
// Each command writes its frame to standard output, and kind is the detection each frame must
// produce.
const Tool kTools[] = {{"zstd", "zstd -q -c -19", Compression::Zstd}, {"gzip", "gzip -c -9", Compression::Gzip}};

class DecompressTool : public ::testing::TestWithParam<Tool> {
 protected:
  // Compresses `data` with the tool and returns the frame.
  std::vector<std::uint8_t> compress(const std::vector<std::uint8_t>& data) {
    testing::write_file(dir_ / "in", data);
    // For example "zstd -q -c -19 <dir>/in > <dir>/out"; a nonzero exit fails the test and still
    // returns whatever was read.
    const std::string cmd = std::string(GetParam().command) + " " + (dir_ / "in").string() + " > " + (dir_ / "out").string();
    EXPECT_EQ(testing::run_shell(cmd), 0) << cmd;
    return testing::read_file(dir_ / "out");
  }
  ScratchDir dir_;
};

TEST_P(DecompressTool, RestoresTheToolsOutputExactly) {
  // 300000 mostly zero bytes with a mark every 97; the limit equals the exact size, so the
  // boundary itself must pass.
  std::vector<std::uint8_t> data(300'000, 0);
  for (std::size_t i = 0; i < data.size(); i += 97) data[i] = static_cast<std::uint8_t>(i);
  const auto frame = compress(data);
  ASSERT_EQ(detect_compression(frame), GetParam().kind);
  EXPECT_EQ(decompress(frame, GetParam().kind, data.size()).value(), data);
}

TEST_P(DecompressTool, StopsAtTheLimitInsteadOfInflatingABomb) {
  // 16 MiB of zeros shrinks below 100000 bytes, and decompression must stop at the 1 MiB limit
  // with exactly this message.
  const std::vector<std::uint8_t> zeros(16u << 20, 0);  // some kilobytes once compressed
  const auto frame = compress(zeros);
  ASSERT_LT(frame.size(), 100'000u);
  const auto out = decompress(frame, GetParam().kind, 1u << 20);
  ASSERT_FALSE(out.ok());
  EXPECT_EQ(out.error().message(), "decompressed proof exceeds 1048576 bytes");
}

TEST_P(DecompressTool, RefusesTruncatedAndTrailingBytes) {
  std::vector<std::uint8_t> data(5000);
  for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<std::uint8_t>(i * i);
  auto frame = compress(data);
  // Cutting 5 bytes truncates the frame and appending one byte adds trailing data; both must fail.
  const std::vector<std::uint8_t> cut(frame.begin(), frame.end() - 5);
  EXPECT_FALSE(decompress(cut, GetParam().kind, 1u << 20).ok());
  frame.push_back(0x42);
  EXPECT_FALSE(decompress(frame, GetParam().kind, 1u << 20).ok());
}

INSTANTIATE_TEST_SUITE_P(Tools, DecompressTool, ::testing::ValuesIn(kTools),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(Decompress, PlainBytesPassUnderTheSameLimit) {
  const std::vector<std::uint8_t> data(100, 7);
  // The limit applies to uncompressed bytes too: 100 bytes pass at 100 and fail at 99.
  EXPECT_EQ(decompress(data, Compression::None, 100).value(), data);
  EXPECT_FALSE(decompress(data, Compression::None, 99).ok());
}

}  // namespace
}  // namespace kel_quarn_pool::codec
