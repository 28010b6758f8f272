// The conversation of one connection, message by message: authorization,
// dialects, and the verdict codes of mining.submit.
#include "kel_quarn_pool/serve/session.hpp"

#include "kel_quarn_pool/codec/base64.hpp"
#include "kel_quarn_pool/codec/hex.hpp"

#include "support/scratch.hpp"
#include "support/share_fixture.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <functional>

namespace kel_quarn_pool::serve {
namespace {

using testing::kEasyNbits;
using testing::kSmallShape;
using zk_pow::ffi::ProofWireFormat;

// The pool serves the miners' shape, and only that one.
const target::MinerShape kServed{kSmallShape.m, kSmallShape.n, kSmallShape.k, kSmallShape.rank, kSmallShape.h,
                                 kSmallShape.w};

// core is built from jobs, tally and log, and members are initialised in declaration order, so
// core must stay declared after them.
struct Pool {
  explicit Pool(std::uint32_t nbits = kEasyNbits)
      : jobs(JobPlan{}, TargetPolicy{kServed, 6, std::nullopt, 1, nbits}),
        log(ShareLog::open(std::nullopt).value()),
        core{jobs, tally, log, "plain_proof", limits_for(kServed.puzzle_shape())} {}
  JobBook jobs;
  Tally tally;
  ShareLog log;
  PoolCore core;
};

Json request(int id, const char* method, Json params) {
  return Json{{"id", id}, {"method", method}, {"params", std::move(params)}};
}

// The worker defaults to "rig", so logins below are keyed "wallet.rig"; type is sent only when
// given.
Json authorize(const char* wallet, std::optional<const char*> type = std::nullopt, const char* worker = "rig") {
  Json p{{"agent", "test/1"}, {"wallet", wallet}, {"worker", worker}};
  if (type) p["type"] = *type;
  return request(1, "mining.authorize", p);
}

// The single reply to a message.
Json reply(Session& s, const Json& message) {
  // Expects exactly one reply; on none, it returns a null Json so the caller's checks fail instead
  // of reading past an empty vector.
  auto replies = s.handle(message);
  EXPECT_EQ(replies.size(), 1u) << message.dump();
  return replies.empty() ? Json() : replies.front();
}

// Returns 0 when the reply carries no error object, meaning success.
int error_code(const Json& r) { return r["error"].is_object() ? r["error"]["code"].get<int>() : 0; }

struct AnnouncedJob {
  std::string job_id;
  testing::Header header{};
};

// Reads the job from the session's mining.notify: the id as given, and the header decoded from hex
// into the fixed-size header.
AnnouncedJob announced(Session& s) {
  const auto notify = s.announce(Clock::now()).value();
  EXPECT_TRUE(notify.has_value());
  AnnouncedJob job;
  job.job_id = (*notify)["params"]["job_id"].get<std::string>();
  const auto header = codec::decode_hex((*notify)["params"]["header"].get<std::string>()).value();
  std::copy(header.begin(), header.end(), job.header.begin());
  return job;
}

// Sends the proof under "plain_proof", the field the Pool's core reads, as base64 of the layout in
// the given format, uncompressed.
Json submit(int id, const std::string& job_id, const zk_pow::ffi::PlainProof& proof, ProofWireFormat format) {
  return request(id, "mining.submit",
                 Json{{"job_id", job_id}, {"plain_proof", codec::encode_base64(testing::layout_bytes(proof, format))}});
}

TEST(Session, AuthorizeAnswersTrueOrTheReasonItCannot) {
  struct Case {
    Json message;
    int code;  // 0: result true
  };
  // Each case gets a fresh Pool and Session, so a login from one case cannot affect the next;
  // types "zstd" and "v2" are accepted, "v3" is a protocol error (20), and an empty or missing
  // wallet is refused with 24.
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
    // A login is kept only when authorization succeeds.
    EXPECT_EQ(session.login().has_value(), c.code == 0);
  }
}

TEST(Session, AnnouncesTheLoginsJobOnceAuthorized) {
  Pool pool;
  Session session(pool.core, "peer");
  // Before authorization there is nothing to announce.
  EXPECT_FALSE(session.announce(Clock::now()).value().has_value());
  reply(session, authorize("wallet"));
  const auto notify = session.announce(Clock::now()).value();
  ASSERT_TRUE(notify.has_value());
  EXPECT_EQ((*notify)["method"], "mining.notify");
  const Json& p = (*notify)["params"];
  // 152 hex digits are a 76-byte header, and 64 hex digits a 32-byte target.
  EXPECT_EQ(p["header"].get<std::string>().size(), 152u);
  EXPECT_EQ(p["target"].get<std::string>().size(), 64u);
  EXPECT_EQ(p["height"], 1);
  EXPECT_EQ(p["job_id"], pool.jobs.current("wallet.rig", Clock::now()).value()->job().job_id);
  // A second announce of the same job sends nothing, so a notify goes out only when the login's
  // job changes.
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
  // A submit before authorization gets 24 and is tallied under "(not authorized)", not under any
  // login.
  const Json early = reply(session, submit(2, "1", zk_pow::ffi::PlainProof{}, ProofWireFormat::LegacyDense));
  EXPECT_EQ(error_code(early), 24);

  reply(session, authorize("wallet"));  // lucky: LegacyDense
  const AnnouncedJob job = announced(session);
  const auto proof = testing::tail_proof(job.header, kSmallShape, 5, 3);
  // A proof made for another header, of test_header(99), with the same attempt and tile.
  const auto other_header = testing::tail_proof(testing::test_header(99), kSmallShape, 5, 3);

  struct Case {
    const char* what;
    Json message;
    int code;
  };
  // Of the eight cases, two are accepted and six rejected (one 22, one 21, four 23), which the
  // tally totals below must match.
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
    // Every reply echoes the id of its request.
    EXPECT_EQ(r["id"], c.message["id"]);
  }
  const auto tally = pool.tally.snapshot();
  EXPECT_EQ(tally.at("wallet.rig").accepted, 2u);
  EXPECT_EQ(tally.at("wallet.rig").rejected_total(), 6u);
  EXPECT_EQ(tally.at("(not authorized)").rejected.at("not authorized"), 1u);
}

TEST(Session, AShareAboveTheTargetIsInvalid) {
  // With the hard nbits the fixture's proof does not meet the target, so a well-formed share is
  // still refused with 23, counted as "above target".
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
  // An array, a request without a method, and an unknown method each get code 20.
  EXPECT_EQ(error_code(reply(session, Json::array({1, 2}))), 20);
  EXPECT_EQ(error_code(reply(session, Json{{"id", 3}, {"params", Json::object()}})), 20);
  EXPECT_EQ(error_code(reply(session, request(4, "mining.subscribe", Json::object()))), 20);
  // A message without an id gets no reply at all.
  EXPECT_TRUE(session.handle(Json{{"method", "mining.ping"}}).empty());  // no id, no reply
}

std::string base64_of(std::span<const std::uint8_t> bytes) { return codec::encode_base64(bytes); }

Json submit_text(int id, const std::string& job_id, std::string proof_text) {
  return request(id, "mining.submit", Json{{"job_id", job_id}, {"plain_proof", std::move(proof_text)}});
}

// A genuine proof sent again with its sizes changed, each opening's leaf count
// made to fit the claimed size.
zk_pow::ffi::PlainProof resized(zk_pow::ffi::PlainProof p, std::int64_t dm, std::int64_t dn) {
  // The sizes go through int64 so that negative deltas can be applied.
  p.m = static_cast<std::uint64_t>(static_cast<std::int64_t>(p.m) + dm);
  p.n = static_cast<std::uint64_t>(static_cast<std::int64_t>(p.n) + dn);
  // Rounds up to whole leaves of 1024: m·k = 6144 gives 6 leaves, and 6145 gives 7.
  p.a.merkle.leaf_count = (p.m * p.k + 1023) / 1024;
  p.bt.merkle.leaf_count = (p.n * p.k + 1023) / 1024;
  return p;
}

// A bomb that states the served sizes: the first 32 bytes of a genuine
// proof, then zeros.
std::vector<std::uint8_t> bomb(const testing::ScratchDir& dir, const char* tool, std::span<const std::uint8_t> genuine,
                               std::size_t zeros) {
  const auto head = dir / "head", path = dir / tool;
  testing::write_file(head, genuine.first(32));
  // Each tool is given "-c" to write to standard output; "{{" and "}}" are fmt's escapes for
  // literal braces in the shell group.
  EXPECT_EQ(testing::run_shell(fmt::format("{{ cat {}; head -c {} /dev/zero; }} | {} -c > {}", head.string(), zeros, tool,
                                           path.string())),
            0);
  return testing::read_file(path);
}

TEST(Session, EveryTileOfAnAttemptIsPaidOnceWhateverSizesItsProofClaims) {
  Pool pool;
  Session session(pool.core, "peer");
  reply(session, authorize("wallet"));
  const AnnouncedJob job = announced(session);
  const auto lucky = ProofWireFormat::LegacyDense;
  int id = 10;
  // Tile 4 starts at row 16, column 0; with n = 48 it would be numbered 3,
  // a tile of the attempt not yet paid.
  const auto genuine = testing::tail_proof(job.header, kSmallShape, 5, 4);
  struct Case {
    const char* what;
    zk_pow::ffi::PlainProof proof;
    int code;
  };
  // Every resized proof is refused with 23, neither accepted nor called a duplicate, so no claimed
  // size can make tile 4 pass as another tile; the same tile of attempt 6 is still new.
  const Case cases[] = {
      {"the genuine share", genuine, 0},
      {"the same proof", genuine, 22},
      {"n - 16", resized(genuine, 0, -16), 23},
      {"n - 32", resized(genuine, 0, -32), 23},
      {"n + 16", resized(genuine, 0, 16), 23},
      {"m - 16", resized(genuine, -16, 0), 23},
      {"m + 16", resized(genuine, 16, 0), 23},
      {"the same tile of another attempt", testing::tail_proof(job.header, kSmallShape, 6, 4), 0},
  };
  for (const auto& c : cases) {
    const Json r = reply(session, submit(++id, job.job_id, c.proof, lucky));
    EXPECT_EQ(error_code(r), c.code) << c.what << ": " << r.dump();
  }
  // Every other tile of the attempt is still its own share.
  for (std::uint64_t tile = 0; tile < kSmallShape.tile_count(); ++tile) {
    if (tile == 4) continue;
    const Json r = reply(session, submit(++id, job.job_id, testing::tail_proof(job.header, kSmallShape, 5, tile), lucky));
    EXPECT_EQ(error_code(r), 0) << "tile " << tile << ": " << r.dump();
  }
  // The count is every tile of attempt 5 plus tile 4 of attempt 6.
  EXPECT_EQ(pool.tally.snapshot().at("wallet.rig").accepted, kSmallShape.tile_count() + 1);
}

TEST(Session, HostileSubmissionsAreRefusedAndCostNoMoreThanTheServedShape) {
  testing::ScratchDir dir;
  Pool pool;
  Session session(pool.core, "peer");
  reply(session, authorize("wallet", "v2"));  // fortune: Official layout
  const AnnouncedJob job = announced(session);
  Session other(pool.core, "other");
  reply(other, authorize("someone-else", "v2"));
  const AnnouncedJob other_job = announced(other);

  const auto official = ProofWireFormat::Official;
  const auto proof = testing::tail_proof(job.header, kSmallShape, 3, 2);
  const auto bytes = testing::layout_bytes(proof, official);
  const std::string genuine = base64_of(bytes);
  // Builds a base64 Official proof of the session's header in another shape; the cases below
  // change one size at a time from the served one.
  auto of_shape = [&](const testing::Shape& shape, std::uint64_t tile) {
    return base64_of(testing::layout_bytes(testing::tail_proof(job.header, shape, 3, tile), official));
  };
  std::vector<std::uint8_t> with_garbage = bytes;
  with_garbage.insert(with_garbage.end(), {1, 2, 3, 4});
  // The core's limit, derived from the served shape by limits_for.
  const std::size_t limit = pool.core.limits.max_proof_bytes;
  std::vector<std::uint8_t> oversized = bytes;  // the served sizes, and more bytes than any tile of them needs
  // The genuine proof padded with the byte 7 to one byte over the limit.
  oversized.resize(limit + 1, 7);
  // The bytes of a proof whose k differs, used as the head of a bomb, so its stated sizes do not
  // match the served shape.
  const auto of_shape_bytes =
      testing::layout_bytes(testing::tail_proof(job.header, {32, 64, 256, 32, 16, 16, testing::Tiling::Contiguous}, 3, 1),
                            official);

  struct Case {
    const char* what;
    Json message;
    int code;
    const char* says = "";  // part of the error message
  };
  // All but the last are refused; says must occur in the message: shape mismatch, undecodable
  // proof, not base64, exceeds, stale job or bad opening.
  const Case cases[] = {
      {"another k", submit_text(2, job.job_id, of_shape({32, 64, 256, 32, 16, 16, testing::Tiling::Contiguous}, 1)), 23,
       "shape mismatch"},
      {"another rank", submit_text(3, job.job_id, of_shape({32, 64, 128, 64, 16, 16, testing::Tiling::Contiguous}, 1)),
       23, "shape mismatch"},
      {"another m", submit_text(4, job.job_id, of_shape({64, 64, 128, 32, 16, 16, testing::Tiling::Contiguous}, 1)), 23,
       "shape mismatch"},
      {"the 2x64 tile", submit_text(5, job.job_id, of_shape(testing::kFragmentShape, 1)), 23, "shape mismatch"},
      {"a 32x32 tile", submit_text(6, job.job_id, of_shape({64, 64, 128, 32, 32, 32, testing::Tiling::Contiguous}, 1)),
       23, "shape mismatch"},
      {"garbage after a valid proof", submit_text(7, job.job_id, base64_of(with_garbage)), 23, "undecodable proof"},
      {"truncated base64", submit_text(8, job.job_id, genuine.substr(0, genuine.size() - 1)), 23, "not base64"},
      {"oversized proof", submit_text(9, job.job_id, base64_of(oversized)), 23, "exceeds"},
      {"zstd bomb", submit_text(10, job.job_id, base64_of(bomb(dir, "zstd", bytes, 16u << 20))), 23, "exceeds"},
      {"gzip bomb", submit_text(11, job.job_id, base64_of(bomb(dir, "gzip", bytes, 16u << 20))), 23, "exceeds"},
      {"a bomb of another shape", submit_text(15, job.job_id, base64_of(bomb(dir, "zstd", of_shape_bytes, 16u << 20))),
       23, "shape mismatch"},
      {"another login's job", submit(12, other_job.job_id, proof, official), 21, "stale job"},
      {"a proof for another login's job", submit(13, job.job_id, testing::tail_proof(other_job.header, kSmallShape, 3, 2), official),
       23, "bad opening"},
      {"the genuine share", submit_text(14, job.job_id, genuine), 0},
  };
  for (const auto& c : cases) {
    const Json r = reply(session, c.message);
    EXPECT_EQ(error_code(r), c.code) << c.what << ": " << r.dump();
    if (c.code != 0) {
      EXPECT_NE(r["error"]["msg"].get<std::string>().find(c.says), std::string::npos) << c.what << ": " << r.dump();
    }
  }
  // The limit is under 1 MiB, so a 16 MiB bomb or the padded proof is always refused before it
  // could be inflated in full.
  EXPECT_LT(limit, std::size_t{1} << 20);  // a tile of 16 rows of 128 bytes needs a few tens of KiB
}

TEST(Session, EveryBadLineGetsAnErrorReplyAndTheSessionServesOn) {
  const std::string deep(100'000, '[');
  const std::string shallow_end(100'000, ']');
  const std::string nested = deep + shallow_end;
  // Each line is fed to one session in turn; all must get a single code 20 reply, and the session
  // must keep serving after all of them.
  std::vector<std::pair<const char*, std::string>> lines = {
      {"nested id", R"({"id":)" + nested + R"(,"method":"mining.authorize","params":{"wallet":"w"}})"},
      {"nested method", R"({"id":1,"method":)" + nested + "}"},
      {"nested params", R"({"id":1,"method":"mining.authorize","params":)" + nested + "}"},
      {"nested wallet", R"({"id":1,"method":"mining.authorize","params":{"wallet":)" + nested + "}}"},
      {"nested job_id", R"({"id":1,"method":"mining.submit","params":{"job_id":)" + nested + "}}"},
      {"nested proof", R"({"id":1,"method":"mining.submit","params":{"plain_proof":)" + nested + "}}"},
      {"nested hs", R"({"id":1,"method":"mining.submit","params":{"hs":)" + nested + "}}"},
      {"nested objects", std::string(50'000, '{') },
      {"hs out of range", R"({"id":1,"method":"mining.submit","params":{"hs":1e999}})"},
      {"id out of range", R"({"id":-1e999,"method":"mining.ping"})"},
      {"syntax", R"({"id":1,"method":)"},
      {"garbage after the text", R"({"id":1,"method":"mining.ping"} x)"},
      {"two texts", R"({"id":1} {"id":2})"},
      {"invalid UTF-8", "{\"id\":1,\"method\":\"\xff\"}"},
      {"not an object", "[1,2]"},
      {"method of the wrong type", R"({"id":1,"method":7})"},
  };
  Pool pool;
  Session session(pool.core, "peer");
  for (const auto& [what, line] : lines) {
    const auto replies = session.handle_line(line);
    ASSERT_EQ(replies.size(), 1u) << what;
    EXPECT_EQ(error_code(replies.front()), 20) << what << ": " << replies.front().dump();
  }
  // Empty and all-whitespace lines get no reply.
  EXPECT_TRUE(session.handle_line("").empty());
  EXPECT_TRUE(session.handle_line(" \t\r").empty());
  const auto replies = session.handle_line(authorize("wallet").dump());
  ASSERT_EQ(replies.size(), 1u);
  EXPECT_EQ(replies.front()["result"], true);
  // Wrong types inside a well-formed request are the request's own errors.
  EXPECT_EQ(error_code(session.handle_line(R"({"id":2,"method":"mining.submit","params":{"job_id":7,"hs":"fast"}})").front()), 21);
  EXPECT_EQ(error_code(session.handle_line(R"({"id":3,"method":"mining.submit","params":"x"})").front()), 21);
}

}  // namespace
}  // namespace kel_quarn_pool::serve
