// mining.submit: layout, compression, base64 and params, checked by the
// command-line decoders and a scripted pool.

#include "kel_quarn_miner/pool/stratum/base64.hpp"
#include "kel_quarn_miner/pool/stratum/compression.hpp"
#include "kel_quarn_miner/pool/stratum/stratum_client.hpp"
#include "kel_quarn_miner/pool/stratum/submission.hpp"

#include "child_process.hpp"
#include "log_capture.hpp"
#include "pool_fixtures.hpp"
#include "scripted_server.hpp"

#include <gtest/gtest.h>

#include <cmath>

namespace kel_quarn_miner::pool::stratum {
namespace {

using namespace testing;

// Authorizes, submits `share` with `config`, answers with `reply` and returns
// the outcome together with the submit line the pool received.
struct SubmitRun {
  // ok even when the pool rejects the share; the rejection is part of the SubmitOutcome.
  quarn::Result<SubmitOutcome> outcome;
  // Every line the pool read: [0] is authorize, [1] is the submit.
  std::vector<std::string> lines;
};

// The config's port is replaced by the scripted server's free port, so callers pass
// loopback_config(0). The submit uses id 2 because authorize took id 1. received() returns only
// after the reply has been sent.
SubmitRun run_submit(StratumConfig config, const Share& share, const std::string& reply) {
  ScriptedServer server({expect(), send_line(accept_line(1)), expect(), send_line(reply)});
  config.port = server.port();
  StratumClient client(config, quick_timeouts());
  auto authorized = client.connect_and_authorize();
  EXPECT_TRUE(authorized.ok());
  auto outcome = client.submit(share);
  return SubmitRun{std::move(outcome), server.received()};
}

// For each compression and wire format, the proof text from the submit line is decoded by the
// system's base64 and by gzip or zstd, or passed through cat. The result must equal the serialized
// proof byte for byte. These tools must be installed.
TEST(Submit, TheProofFieldDecodesToTheLayoutWithTheCommandLineTools) {
  struct Case {
    Compression compression;
    ProofWireFormat format;
    const char* decoder;  // after base64 -d
  } cases[] = {
      {Compression::none(), ProofWireFormat::Official, "cat"},
      {Compression::zstd(6), ProofWireFormat::Official, "zstd -d -c"},
      {Compression::zstd(19), ProofWireFormat::LegacyDense, "zstd -d -c"},
      {Compression::gzip(6), ProofWireFormat::Official, "gzip -d -c"},
      {Compression::gzip(1), ProofWireFormat::LegacyDense, "gzip -d -c"},
  };
  ScratchDir dir;
  const Share share = sample_share();
  for (const auto& c : cases) {
    SCOPED_TRACE(debug_string(c.compression) + " " + std::string(debug_string(c.format)));
    StratumConfig config = loopback_config(0);
    config.compression = c.compression;
    config.wire_format = c.format;
    SubmitRun run = run_submit(config, share, accept_line(2));
    ASSERT_TRUE(run.outcome.ok() && run.outcome->is_accepted());
    ASSERT_EQ(run.lines.size(), 2u);

    Json request = Json::parse(run.lines[1]);
    // "plain_proof" is the proof field in the default loopback config.
    const std::string text = request["params"]["plain_proof"];
    write_file(dir / "proof.b64", text);
    ASSERT_EQ(run_shell(fmt::format("base64 -d {} | {} > {}", (dir / "proof.b64").string(), c.decoder,
                                    (dir / "proof.bin").string())),
              0);
    EXPECT_EQ(read_file(dir / "proof.bin"), zk_pow::ffi::serialize(share.proof, c.format).value());
    auto packed = compress(zk_pow::ffi::serialize(share.proof, c.format).value(), c.compression);
    // Padded base64 takes 4 characters per started group of 3 bytes, e.g. 100 compressed bytes
    // give 4 * ((100 + 2) / 3) = 136.
    EXPECT_EQ(text.size(), 4 * ((packed->size() + 2) / 3));
  }
}

// The member must start with magic 1f 8b, method 8 and flags 0, followed by a zero four-byte
// mtime. Identical proofs therefore compress to identical bytes.
TEST(Submit, GzipMemberHasNoNameAndTimeZero) {
  auto member = compress(zk_pow::ffi::serialize(sample_proof(), ProofWireFormat::Official).value(), Compression::gzip(6));
  ASSERT_TRUE(member.ok());
  const auto& b = *member;
  // A gzip header is 10 bytes, so this check keeps the indexing below in range.
  ASSERT_GT(b.size(), 10u);
  EXPECT_EQ(b[0], 0x1f);
  EXPECT_EQ(b[1], 0x8b);
  EXPECT_EQ(b[2], 8);  // DEFLATE
  EXPECT_EQ(b[3], 0);  // no name, comment, extra field or header CRC
  EXPECT_EQ((std::vector<std::uint8_t>(b.begin() + 4, b.begin() + 8)), (std::vector<std::uint8_t>{0, 0, 0, 0}));
}

// The cases cover 0 to 3 input bytes. 0xfb, 0xff and 0xbf hit sextets 62 and 63, so "+" and "/"
// must appear. Short groups are padded with "=".
TEST(Submit, Base64IsStandardWithPadding) {
  struct Case {
    std::vector<std::uint8_t> bytes;
    std::string text;
  } cases[] = {{{}, ""}, {{0xfb}, "+w=="}, {{0xfb, 0xff}, "+/8="}, {{0xfb, 0xff, 0xbf}, "+/+/"}};
  for (const auto& c : cases) EXPECT_EQ(base64_encode(c.bytes), c.text);
}

// "hs" sorts before "job_id", so it leads the params when present. It is sent only when reporting
// is on and a hashrate exists. NaN is sent as null but logged as "nan", and the log rounds to two
// decimals.
TEST(Submit, ParamsCarryTheJobIdTheProofFieldAndHsWhenReported) {
  struct Case {
    bool report_hashrate;
    std::optional<double> hashrate;
    std::string hs_member;  // empty: absent
    std::string hs_logged;
  } cases[] = {
      {true, 1234.5678, R"("hs":1234.5678,)", "hs=1234.57"},
      {false, 1234.5678, "", "hs=-"},
      {true, std::nullopt, "", "hs=-"},
      {true, std::nan(""), R"("hs":null,)", "hs=nan"},
  };
  for (const auto& c : cases) {
    LogCapture logs;
    StratumConfig config = loopback_config(0);
    config.report_hashrate = c.report_hashrate;
    config.compression = Compression::none();
    config.proof_field = "proof";
    SubmitRun run = run_submit(config, sample_share(c.hashrate), accept_line(2));
    ASSERT_TRUE(run.outcome.ok());
    ASSERT_EQ(run.lines.size(), 2u);
    // The prefix stops at the opening quote of the proof value, so the check does not depend on
    // the proof text.
    const std::string prefix = R"({"id":2,"method":"mining.submit","params":{)" + c.hs_member + R"("job_id":"job-7","proof":")";
    EXPECT_EQ(run.lines[1].substr(0, prefix.size()), prefix);
    // With no compression, the plain size equals the raw size, and the logged base64 size is its
    // padded length.
    const std::size_t raw = zk_pow::ffi::serialized_size(sample_proof(), ProofWireFormat::Official);
    EXPECT_TRUE(logs.contains("debug", fmt::format("Submitting share: id=2 job_id=job-7 proof shape=(m=64,n=128,k=2048,"
                                                   "rank=16) wire=Official raw={}B plain={}B base64={}B field=proof {}",
                                                   raw, raw, 4 * ((raw + 2) / 3), c.hs_logged)));
  }
}

// The error code decides before the result does: 21 stale even with result true, 22 duplicate, 23
// low difficulty, 24 unauthorized. Any other code gives "code N: msg", and an error that is not an
// object reads as code -1 with an empty message. Without an error, only result true is accepted.
// Every case returns ok, since a rejection is an outcome.
TEST(Submit, ClassifiesThePoolsAnswer) {
  struct Case {
    std::string reply;
    std::optional<RejectReason> rejected;  // nullopt: accepted
  } cases[] = {
      {R"({"id":2,"result":true})", std::nullopt},
      {R"({"id":2,"result":true,"error":{"code":21,"msg":"stale"}})", RejectReason::stale_job()},
      {R"({"id":2,"result":null,"error":{"code":22}})", RejectReason::duplicate()},
      {R"({"id":2,"error":{"code":23,"msg":"whatever"}})", RejectReason::low_difficulty()},
      {R"({"id":2,"error":{"code":24}})", RejectReason::unauthorized()},
      {R"({"id":2,"error":{"code":20,"msg":"x"}})", RejectReason::other("code 20: x")},
      {R"({"id":2,"error":[23,"x"]})", RejectReason::other("code -1: ")},
      {R"({"id":2,"result":false})", RejectReason::other("unexpected submit result: Some(Bool(false))")},
      {R"({"id":2})", RejectReason::other("unexpected submit result: None")},
  };
  for (const auto& c : cases) {
    SubmitRun run = run_submit(loopback_config(0), sample_share(), c.reply);
    ASSERT_TRUE(run.outcome.ok()) << c.reply;
    EXPECT_EQ(*run.outcome, c.rejected ? SubmitOutcome::rejected(*c.rejected) : SubmitOutcome::accepted()) << c.reply;
  }
}

// The submit and reject lines are logged only when both log_events and log_shares are on.
TEST(Submit, ShareLinesFollowBothLogSwitches) {
  struct Case {
    bool log_events, log_shares, shown;
  } cases[] = {{true, true, true}, {true, false, false}, {false, true, false}};
  for (const auto& c : cases) {
    LogCapture logs;
    StratumConfig config = loopback_config(0);
    config.log_events = c.log_events;
    config.log_shares = c.log_shares;
    SubmitRun run = run_submit(config, sample_share(), R"({"id":2,"error":{"code":21}})");
    ASSERT_TRUE(run.outcome.ok());
    EXPECT_EQ(logs.contains("debug", "Submitting share: id=2"), c.shown);
    EXPECT_EQ(logs.contains("info", R"(Share id=2 rejected: StaleJob (raw error: {"code":21}))"), c.shown);
  }
  // With the default switches, an acceptance is logged at debug. A non-boolean result is logged as
  // a warning, and the submit still returns ok.
  LogCapture logs;
  ASSERT_TRUE(run_submit(loopback_config(0), sample_share(), accept_line(2)).outcome.ok());
  EXPECT_TRUE(logs.contains("debug", "Share id=2 accepted by pool"));
  ASSERT_TRUE(run_submit(loopback_config(0), sample_share(), R"({"id":2,"result":"ok"})").outcome.ok());
  EXPECT_TRUE(logs.contains("warning", R"(Share id=2 got unexpected result: Some(String("ok")))"));
}

// When the proof cannot be serialized or compressed, submit returns not_sent with the reason,
// writes nothing and uses no request id. gzip level 12 makes the compressor fail.
TEST(Submit, AShareThatCannotBeEncodedIsNotSentAndTheConnectionStaysUsable) {
  struct Case {
    ProofWireFormat format;
    Compression compression;
    bool moe;
    std::string why;
  } cases[] = {
      {ProofWireFormat::LegacyDense, Compression::zstd(6), true, "legacy dense proof wire format cannot encode MoE proofs"},
      {ProofWireFormat::Official, Compression::gzip(12), false, "gzip compression failed: stream error"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    ScriptedServer server({expect(), send_line(accept_line(1)), expect(), send_line(R"({"id":2,"result":true})")});
    StratumConfig config = loopback_config(server.port());
    config.wire_format = c.format;
    config.compression = c.compression;
    StratumClient client(config, quick_timeouts());
    ASSERT_TRUE(client.connect_and_authorize().ok());

    Share share = sample_share();
    // Adding MoE parameters makes a proof that the legacy dense format refuses.
    if (c.moe) share.proof.moe = zk_pow::ffi::MoEProofParams{};
    auto refused = client.submit(share);
    ASSERT_TRUE(refused.ok()) << refused.error().joined();
    EXPECT_EQ(*refused, SubmitOutcome::not_sent(c.why));
    // Still 1: the refused share used up no request id.
    EXPECT_EQ(client.request_counter(), 1u);

    // The next request still gets id 2, and it is the only line after authorize.
    ASSERT_TRUE(client.keepalive().ok());
    auto lines = server.received();
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[1], R"({"id":2,"method":"mining.ping","params":{}})");
  }
}

// The classification is the same either way; only the warning line depends on log_events.
TEST(Submit, AnUnexpectedResultIsLoggedOnlyForALoginThatLogsEvents) {
  for (const bool log_events : {true, false}) {
    LogCapture logs;
    StratumConfig config = loopback_config(0);
    config.log_events = log_events;
    SubmitRun run = run_submit(config, sample_share(), R"({"id":2,"result":"ok"})");
    ASSERT_TRUE(run.outcome.ok());
    EXPECT_EQ(*run.outcome, SubmitOutcome::rejected(RejectReason::other(R"x(unexpected submit result: Some(String("ok")))x")));
    EXPECT_EQ(logs.contains("warning", "Share id=2 got unexpected result"), log_events);
  }
}

}  // namespace
}  // namespace kel_quarn_miner::pool::stratum
