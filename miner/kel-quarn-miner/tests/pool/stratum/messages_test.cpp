// Classifying incoming messages, parsing job announcements, mapping submit errors.

#include "kel_quarn_miner/pool/stratum/incoming.hpp"
#include "kel_quarn_miner/pool/stratum/parse_notify.hpp"
#include "kel_quarn_miner/pool/stratum/reject_reason.hpp"

#include "log_capture.hpp"

#include <gtest/gtest.h>

namespace kel_quarn_miner::pool::stratum {
namespace {

// Byte i is i * 3, at most 75 * 3 = 225, so the job's header[1] is 3 and header[75] is 225.
const std::string kHeaderHex = [] {
  std::string hex;
  for (int i = 0; i < 76; ++i) hex += fmt::format("{:02X}", i * 3);  // upper case on purpose
  return hex;
}();
// Four zero bytes, then ffff, then zeros: 12 + 52 = 64 hex digits, or 32 bytes, which parse_notify
// turns into nbits 0x1d00ffff.
const std::string kTargetHex = "00000000ffff" + std::string(52, '0');

// The smallest valid announcement; tests add fields to it or break them.
Json notify_params(const std::string& header, const std::string& target) {
  return Json{{"job_id", "j1"}, {"header", header}, {"target", target}};
}

// A method that is a text makes a push even when an id is present. Otherwise any id, even null,
// makes a reply, and everything else is ignored.
TEST(Classify, SortsMessagesIntoPushesRepliesAndTheRest) {
  struct Case {
    const char* json;
    int kind;  // 0 Notification, 1 Response, 2 Ignored
  } cases[] = {
      {R"({"method":"mining.notify","params":{}})", 0},
      {R"({"id":5,"method":"mining.notify","params":{}})", 0},  // an id does not make a push a reply
      {R"({"method":"x"})", 0},
      {R"({"id":1,"result":true,"error":null})", 1},
      {R"({"id":null})", 1},
      {R"({"id":"a","method":7})", 1},  // a method that is not a text is no push
      {R"({"result":true})", 2},
      {R"([1,2])", 2},
      {R"("text")", 2},
  };
  // Compares the alternative index of the result variant, so the kind numbers follow the order of
  // classify's result alternatives.
  for (const auto& c : cases) EXPECT_EQ(classify(Json::parse(c.json)).index(), static_cast<size_t>(c.kind)) << c.json;

  auto push = std::get<Notification>(classify(Json::parse(R"({"method":"x"})")));
  // A push without params carries null params.
  EXPECT_TRUE(push.params.is_null());
  auto reply = std::get<Response>(classify(Json::parse(R"({"id":1,"result":true,"error":null})")));
  EXPECT_EQ(reply.result, Json(true));
  EXPECT_FALSE(reply.error.has_value());  // JSON null counts as absent
}

TEST(ParseNotify, BuildsTheJobAndLogsIt) {
  testing::LogCapture logs;
  Json params = notify_params(kHeaderHex, kTargetHex);
  params["height"] = 812;
  auto job = parse_notify(params);
  ASSERT_TRUE(job.ok()) << job.error().joined();
  EXPECT_EQ(job->job_id, "j1");
  EXPECT_EQ(job->height, 812u);
  EXPECT_EQ(job->header[1], 3);
  EXPECT_EQ(job->header[75], 225);
  EXPECT_EQ(job->share_nbits, 0x1d00ffffu);
  // The log line shows the first 8 header bytes in upper-case hex followed by an ellipsis, the
  // height as Some(812), and the target derived from nbits.
  EXPECT_TRUE(logs.contains("debug", "notify: job_id=j1 height=Some(812) header=000306090C0F1215\u2026 target=" +
                                         kTargetHex + " -> nbits=0x1d00ffff (derived target=0xffff" +
                                         std::string(52, '0') + ")"));
}

// Only unsigned integers up to UINT64_MAX are kept. A negative number, a float, a text, or 2^64
// leaves the height empty while the job itself still parses.
TEST(ParseNotify, HeightIsKeptOnlyWhenANonNegativeInteger) {
  struct Case {
    const char* height;
    std::optional<std::uint64_t> expected;
  } cases[] = {{"0", 0u}, {"18446744073709551615", UINT64_MAX}, {"-1", std::nullopt},
               {"1.0", std::nullopt}, {"\"5\"", std::nullopt}, {"18446744073709551616", std::nullopt}};
  for (const auto& c : cases) {
    Json params = notify_params(kHeaderHex, kTargetHex);
    params["height"] = Json::parse(c.height);
    EXPECT_EQ(parse_notify(params)->height, c.expected) << c.height;
  }
}

// params given as an array fail like an empty object, and a numeric target is reported as missing.
// Hex errors carry their cause as a second link in the chain.
TEST(ParseNotify, RefusesMalformedAnnouncements) {
  Json missing_header = notify_params(kHeaderHex, kTargetHex);
  missing_header.erase("header");
  Json numeric_target = notify_params(kHeaderHex, kTargetHex);
  numeric_target["target"] = 5;
  struct Case {
    Json params;
    std::vector<std::string> chain;
  } cases[] = {
      {Json::array({"j1", kHeaderHex, kTargetHex}), {"mining.notify missing job_id"}},
      {Json::object(), {"mining.notify missing job_id"}},
      {missing_header, {"mining.notify missing header"}},
      {numeric_target, {"mining.notify missing target"}},
      {notify_params(kHeaderHex.substr(0, 151), kTargetHex), {"header is not valid hex", "odd number of hex digits"}},
      {notify_params(kHeaderHex.substr(0, 150), kTargetHex), {"header must be 76 bytes (152 hex chars), got 75"}},
      {notify_params("zz" + kHeaderHex.substr(2), kTargetHex), {"header is not valid hex", "invalid hex digit"}},
      {notify_params(kHeaderHex, "0x" + kTargetHex.substr(2)), {"target is not valid hex", "invalid hex digit"}},
      {notify_params(kHeaderHex, kTargetHex + "00"), {"target must be 32 bytes (64 hex chars), got 33"}},
  };
  for (const auto& c : cases) {
    auto job = parse_notify(c.params);
    ASSERT_FALSE(job.ok()) << c.params.dump();
    // chain() lists the messages from the outermost to the cause.
    EXPECT_EQ(job.error().chain(), c.chain) << c.params.dump();
  }
}

// Codes 21 to 24 map to named reasons, and every other integer becomes "code N: msg". A
// non-integer code such as 23.0, a code beyond int64 such as 2^63, a missing code, or an error
// that is not an object all give -1. A msg that is not a text leaves the text part empty.
TEST(RejectReasonFor, MapsPoolCodes) {
  struct Case {
    const char* error;
    RejectReason reason;
  } cases[] = {
      {R"({"code":21,"msg":"stale"})", RejectReason::stale_job()},
      {R"({"code":22})", RejectReason::duplicate()},
      {R"({"code":23,"msg":"anything"})", RejectReason::low_difficulty()},
      {R"({"code":24,"msg":"who"})", RejectReason::unauthorized()},
      {R"({"code":20,"msg":"x"})", RejectReason::other("code 20: x")},
      {R"({"code":23.0,"msg":"x"})", RejectReason::other("code -1: x")},
      {R"({"code":9223372036854775808,"msg":"x"})", RejectReason::other("code -1: x")},
      {R"({"code":-7,"msg":5})", RejectReason::other("code -7: ")},
      {R"({"msg":"no code"})", RejectReason::other("code -1: no code")},
      {R"([23,"x"])", RejectReason::other("code -1: ")},
      {R"("just text")", RejectReason::other("code -1: ")},
  };
  for (const auto& c : cases) EXPECT_EQ(reject_reason_for(Json::parse(c.error)), c.reason) << c.error;
}

}  // namespace
}  // namespace kel_quarn_miner::pool::stratum
