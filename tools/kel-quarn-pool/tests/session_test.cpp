// The conversation of one connection, message by message: authorization,
// dialects, and the verdict codes of mining.submit.
#include "kel_quarn_pool/serve/session.hpp"

#include "kel_quarn_pool/codec/base64.hpp"
#include "kel_quarn_pool/codec/hex.hpp"

#include "support/share_fixture.hpp"

#include <gtest/gtest.h>

namespace kel_quarn_pool::serve {
namespace {

using testing::kEasyNbits;
using testing::kSmallShape;
using zk_pow::ffi::ProofWireFormat;

struct Pool {
  explicit Pool(std::uint32_t nbits = kEasyNbits)
      : jobs(JobPlan{}, TargetPolicy{target::MinerShape{}, 6, std::nullopt, 1, nbits}),
        log(ShareLog::open(std::nullopt).value()),
        core{jobs, tally, log, "plain_proof", JudgeLimits{}} {}
  JobBook jobs;
  Tally tally;
  ShareLog log;
  PoolCore core;
};

Json request(int id, const char* method, Json params) {
  return Json{{"id", id}, {"method", method}, {"params", std::move(params)}};
}

Json authorize(const char* wallet, std::optional<const char*> type = std::nullopt, const char* worker = "rig") {
  Json p{{"agent", "test/1"}, {"wallet", wallet}, {"worker", worker}};
  if (type) p["type"] = *type;
  return request(1, "mining.authorize", p);
}

// The single reply to a message.
Json reply(Session& s, const Json& message) {
  auto replies = s.handle(message);
  EXPECT_EQ(replies.size(), 1u) << message.dump();
  return replies.empty() ? Json() : replies.front();
}

int error_code(const Json& r) { return r["error"].is_object() ? r["error"]["code"].get<int>() : 0; }

struct AnnouncedJob {
  std::string job_id;
  testing::Header header{};
};

AnnouncedJob announced(Session& s) {
  const auto notify = s.announce(Clock::now()).value();
  EXPECT_TRUE(notify.has_value());
  AnnouncedJob job;
  job.job_id = (*notify)["params"]["job_id"].get<std::string>();
  const auto header = codec::decode_hex((*notify)["params"]["header"].get<std::string>()).value();
  std::copy(header.begin(), header.end(), job.header.begin());
  return job;
}

Json submit(int id, const std::string& job_id, const zk_pow::ffi::PlainProof& proof, ProofWireFormat format) {
  return request(id, "mining.submit",
                 Json{{"job_id", job_id}, {"plain_proof", codec::encode_base64(testing::layout_bytes(proof, format))}});
}

TEST(Session, AuthorizeAnswersTrueOrTheReasonItCannot) {
  struct Case {
    Json message;
    int code;  // 0: result true
  };
  const Case cases[] = {
      {authorize("wallet"), 0},
      {authorize("wallet", "zstd"), 0},
      {authorize("wallet", "v2"), 0},
      {authorize(""), 24},
      {request(1, "mining.authorize", Json{{"agent", "a"}}), 24},
      {authorize("wallet", "v3"), 20},
  };
  for (const auto& c : cases) {
    Pool pool;
    Session session(pool.core, "peer");
    const Json r = reply(session, c.message);
    EXPECT_EQ(error_code(r), c.code) << c.message.dump() << " -> " << r.dump();
    EXPECT_EQ(r["id"], 1);
    if (c.code == 0) {
      EXPECT_EQ(r["result"], true);
    }
    EXPECT_EQ(session.login().has_value(), c.code == 0);
  }
}

TEST(Session, AnnouncesTheLoginsJobOnceAuthorized) {
  Pool pool;
  Session session(pool.core, "peer");
  EXPECT_FALSE(session.announce(Clock::now()).value().has_value());
  reply(session, authorize("wallet"));
  const auto notify = session.announce(Clock::now()).value();
  ASSERT_TRUE(notify.has_value());
  EXPECT_EQ((*notify)["method"], "mining.notify");
  const Json& p = (*notify)["params"];
  EXPECT_EQ(p["header"].get<std::string>().size(), 152u);
  EXPECT_EQ(p["target"].get<std::string>().size(), 64u);
  EXPECT_EQ(p["height"], 1);
  EXPECT_EQ(p["job_id"], pool.jobs.current("wallet.rig", Clock::now()).value()->job().job_id);
  EXPECT_FALSE(session.announce(Clock::now()).value().has_value());
}

TEST(Session, PingIsAnsweredInTheFortuneDialectOnly) {
  Pool pool;
  Session fortune(pool.core, "a");
  reply(fortune, authorize("wallet", "v2"));
  EXPECT_EQ(reply(fortune, request(2, "mining.ping", Json::object()))["result"], "pong");
  Session lucky(pool.core, "b");
  reply(lucky, authorize("wallet", "zstd"));
  EXPECT_EQ(error_code(reply(lucky, request(2, "mining.ping", Json::object()))), 20);
}

TEST(Session, SubmitCodesFollowWhatIsWrongWithTheShare) {
  Pool pool;
  Session session(pool.core, "peer");
  const Json early = reply(session, submit(2, "1", zk_pow::ffi::PlainProof{}, ProofWireFormat::LegacyDense));
  EXPECT_EQ(error_code(early), 24);

  reply(session, authorize("wallet"));  // lucky: LegacyDense
  const AnnouncedJob job = announced(session);
  const auto proof = testing::tail_proof(job.header, kSmallShape, 5, 3);
  const auto other_header = testing::tail_proof(testing::test_header(99), kSmallShape, 5, 3);

  struct Case {
    const char* what;
    Json message;
    int code;
  };
  const Case cases[] = {
      {"genuine", submit(3, job.job_id, proof, ProofWireFormat::LegacyDense), 0},
      {"the same tile again", submit(4, job.job_id, proof, ProofWireFormat::LegacyDense), 22},
      {"another tile of the attempt", submit(5, job.job_id, testing::tail_proof(job.header, kSmallShape, 5, 4),
                                              ProofWireFormat::LegacyDense),
       0},
      {"unknown job", submit(6, "nope", proof, ProofWireFormat::LegacyDense), 21},
      {"proof of another header", submit(7, job.job_id, other_header, ProofWireFormat::LegacyDense), 23},
      {"layout of the other dialect", submit(8, job.job_id, proof, ProofWireFormat::Official), 23},
      {"no proof field", request(9, "mining.submit", Json{{"job_id", job.job_id}}), 23},
      {"proof not base64", request(10, "mining.submit", Json{{"job_id", job.job_id}, {"plain_proof", "%%%"}}), 23},
  };
  for (const auto& c : cases) {
    const Json r = reply(session, c.message);
    EXPECT_EQ(error_code(r), c.code) << c.what << ": " << r.dump();
    EXPECT_EQ(r["id"], c.message["id"]);
  }
  const auto tally = pool.tally.snapshot();
  EXPECT_EQ(tally.at("wallet.rig").accepted, 2u);
  EXPECT_EQ(tally.at("wallet.rig").rejected_total(), 6u);
  EXPECT_EQ(tally.at("(not authorized)").rejected.at("not authorized"), 1u);
}

TEST(Session, AShareAboveTheTargetIsInvalid) {
  Pool pool(testing::kHardNbits);
  Session session(pool.core, "peer");
  reply(session, authorize("wallet", "v2"));
  const AnnouncedJob job = announced(session);
  const Json r = reply(session, submit(2, job.job_id, testing::tail_proof(job.header, kSmallShape, 1, 0),
                                       ProofWireFormat::Official));
  EXPECT_EQ(error_code(r), 23);
  EXPECT_EQ(pool.tally.snapshot().at("wallet.rig").rejected.at("above target"), 1u);
}

TEST(Session, MalformedRequestsGetAProtocolError) {
  Pool pool;
  Session session(pool.core, "peer");
  EXPECT_EQ(error_code(reply(session, Json::array({1, 2}))), 20);
  EXPECT_EQ(error_code(reply(session, Json{{"id", 3}, {"params", Json::object()}})), 20);
  EXPECT_EQ(error_code(reply(session, request(4, "mining.subscribe", Json::object()))), 20);
  EXPECT_TRUE(session.handle(Json{{"method", "mining.ping"}}).empty());  // no id, no reply
}

}  // namespace
}  // namespace kel_quarn_pool::serve
