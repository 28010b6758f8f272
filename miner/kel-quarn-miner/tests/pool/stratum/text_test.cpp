// Texts for logs and the JSON the pool sees.

#include "kel_quarn_miner/pool/stratum/json_text.hpp"
#include "kel_quarn_miner/pool/stratum/log_text.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace kel_quarn_miner::pool::stratum {
namespace {

// 276 bytes is the longest text kept whole. At 277 bytes, the first 200 and the last 60 are kept,
// and the marker counts the 17 in between.
TEST(TruncateForLog, KeepsShortTextsAndElidesTheMiddleOfLongOnes) {
  const std::string text276(276, 'a');
  EXPECT_EQ(truncate_for_log(text276), text276);

  std::string text277 = std::string(200, 'h') + std::string(17, 'm') + std::string(60, 't');
  EXPECT_EQ(truncate_for_log(text277), std::string(200, 'h') + "\u2026[17 bytes elided]\u2026" + std::string(60, 't'));
}

TEST(TruncateForLog, CutsOnlyBetweenUtf8Characters) {
  // "é" is two bytes; placing one across byte 200 and one across the tail cut
  // moves the head cut back by one byte and the tail cut forward by one.
  std::string text = std::string(199, 'a') + "\u00e9" + std::string(100, 'b') + "\u00e9" + std::string(59, 'c');
  ASSERT_EQ(text.size(), 199u + 2 + 100 + 2 + 59);
  // Kept 199 + elided 104 + kept 59 = 362, the whole input.
  EXPECT_EQ(truncate_for_log(text), std::string(199, 'a') + "\u2026[104 bytes elided]\u2026" + std::string(59, 'c'));
}

// Each invalid byte, or a truncated sequence, becomes U+FFFD; a valid four-byte character passes
// through unchanged.
TEST(Utf8Lossy, ReplacesEachInvalidSequence) {
  struct Case {
    std::string in, out;
  } cases[] = {
      {"plain", "plain"},
      {"caf\xc3\xa9", "caf\u00e9"},
      {"a\xffz", "a\uFFFDz"},
      {"\xe2\x82", "\uFFFD"},             // truncated three-byte sequence: one replacement
      {"\xc0\xaf", "\uFFFD\uFFFD"},       // overlong form: two
      {"\xed\xa0\x80", "\uFFFD\uFFFD\uFFFD"},  // surrogate
      {"\xf0\x9f\x98\x80", "\U0001F600"},
  };
  for (const auto& c : cases) EXPECT_EQ(utf8_lossy(c.in), c.out) << c.in;
}

// Whole seconds are written as seconds, amounts below a second as milliseconds, and anything else
// as decimal seconds.
TEST(DurationText, WritesWholeSecondsMillisecondsAndFractions) {
  EXPECT_EQ(duration_text(std::chrono::seconds(15)), "15s");
  EXPECT_EQ(duration_text(std::chrono::milliseconds(250)), "250ms");
  EXPECT_EQ(duration_text(std::chrono::milliseconds(1500)), "1.5s");
}

// Keys are sorted by byte value, so "B" comes before "a". The uint64 maximum is written exactly,
// NaN and infinity become null, 1e300 is written 1e+300, and é stays unescaped.
TEST(CompactJson, SortsKeysAndWritesNumbersExactly) {
  Json value = Json::object();
  value["params"] = {{"z", 1}, {"B", 2}, {"a", nullptr}};
  value["id"] = std::numeric_limits<std::uint64_t>::max();
  value["method"] = "m\"\n\u00e9";
  value["hs"] = 0.1;
  value["nan"] = std::nan("");
  value["inf"] = std::numeric_limits<double>::infinity();
  value["big"] = 1e300;
  EXPECT_EQ(to_compact_json(value),
            R"({"big":1e+300,"hs":0.1,"id":18446744073709551615,"inf":null,"method":"m\"\n)"
            "\u00e9"
            R"(","nan":null,"params":{"B":2,"a":null,"z":1}})");
}

// Only a non-negative JSON integer equal to the number matches; strings, floats, negatives and
// other kinds never do. The whole uint64 range is covered.
TEST(RequestId, OnlyNonNegativeJsonIntegersMatch) {
  struct Case {
    const char* id;
    bool matches_1;
  } cases[] = {{"1", true}, {"\"1\"", false}, {"1.0", false}, {"-1", false}, {"2", false},
               {"null", false}, {"[1]", false}, {"true", false}};
  for (const auto& c : cases) EXPECT_EQ(id_matches(Json::parse(c.id), 1), c.matches_1) << c.id;
  EXPECT_TRUE(id_matches(Json::parse("18446744073709551615"), std::numeric_limits<std::uint64_t>::max()));
}

// An optional is wrapped in Some(...) or written None; a bare value shows only its kind and
// content.
TEST(JsonDebug, NamesTheKindAndTheContent) {
  EXPECT_EQ(json_debug(std::optional<Json>()), "None");
  EXPECT_EQ(json_debug(std::optional<Json>(Json(false))), "Some(Bool(false))");
  EXPECT_EQ(json_debug(Json("ok")), "String(\"ok\")");
  EXPECT_EQ(json_debug(Json::parse("[1,2]")), "Array([1,2])");
  EXPECT_EQ(json_debug(Json::parse("1.5")), "Number(1.5)");
}

}  // namespace
}  // namespace kel_quarn_miner::pool::stratum
