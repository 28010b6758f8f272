// The pool on loopback with the miner's own Stratum client as its peer: both
// dialects, plain TCP and TLS, the submit verdicts as the client classifies
// them, and peers that misbehave.
#include "kel_quarn_pool/serve/server.hpp"

#include "kel_quarn_pool/codec/base64.hpp"

#include "support/raw_client.hpp"
#include "support/scratch.hpp"
#include "support/share_fixture.hpp"

#include <kel_quarn_miner/pool/stratum/stratum_client.hpp>

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <fmt/format.h>

#include <atomic>
#include <fstream>
#include <future>
#include <thread>

namespace kel_quarn_pool::serve {
namespace {

using namespace std::chrono_literals;
using kel_quarn_miner::pool::Compression;
using kel_quarn_miner::pool::Job;
using kel_quarn_miner::pool::RejectReason;
using kel_quarn_miner::pool::Share;
using kel_quarn_miner::pool::StratumConfig;
using kel_quarn_miner::pool::stratum::StratumClient;
using testing::kSmallShape;

// Port 0 lets the system pick a free port, which tests read back through server.port(); the easy
// share_nbits lets the fixture's proofs meet the share target.
ServeOptions options(bool tls, const std::optional<std::filesystem::path>& shares_file = std::nullopt) {
  ServeOptions o;
  o.port = 0;
  o.target.shape = {kSmallShape.m, kSmallShape.n, kSmallShape.k, kSmallShape.rank, kSmallShape.h, kSmallShape.w};
  o.tls = tls;
  o.target.share_nbits = testing::kEasyNbits;
  o.shares_file = shares_file;
  return o;
}

// Reports a failed start as a test failure before unwrapping the result.
std::unique_ptr<Server> start(ServeOptions o) {
  auto server = Server::start(std::move(o));
  EXPECT_TRUE(server.ok()) << server.error().joined();
  return std::move(server).value();
}

struct Login {
  const char* name;
  bool fortune;
  Compression compression;
};

// Builds the client for one login: "v2" with a 35 s keepalive is the fortune dialect with the
// Official layout, and anything else is lucky with LegacyDense; proof_field must match the field
// the pool reads ("plain_proof").
StratumConfig client_config(const Server& server, bool tls, const Login& login, const std::string& wallet = "wallet") {
  StratumConfig c;
  c.host = "127.0.0.1";
  c.port = server.port();
  c.tls = tls;
  c.tls_verify = false;
  c.wallet = wallet;
  c.worker = "rig";
  c.agent = "pool-test/1";
  if (login.fortune) {
    c.login_type = "v2";
    c.keepalive_interval = 35s;
  }
  c.compression = login.compression;
  c.wire_format = login.fortune ? zk_pow::ffi::ProofWireFormat::Official : zk_pow::ffi::ProofWireFormat::LegacyDense;
  c.proof_field = "plain_proof";
  c.report_hashrate = true;
  return c;
}

// Polls up to 50 times for 200 ms each, about 10 s in all; an event without a value is a timeout
// and is skipped, and the first job is returned.
Job next_job(StratumClient& client) {
  for (int i = 0; i < 50; ++i) {
    auto event = client.next_event(200ms);
    EXPECT_TRUE(event.ok()) << event.error().joined();
    if (event.ok() && event->has_value()) return **event;
  }
  ADD_FAILURE() << "no job announced";
  return {};
}

// Every share claims 1.5e9 as its hashrate and uses attempt 9, so two shares differ only by job
// and tile.
Share share_for(const Job& job, std::uint64_t tile) {
  return Share{job, 1.5e9, testing::tail_proof(job.header, kSmallShape, 9, tile)};
}

// Two lucky logins (zstd, none) and one fortune login (gzip); tests below index into this array,
// so changing its order changes which dialect they use.
const Login kLogins[] = {{"lucky_zstd", false, Compression::zstd(6)},
                         {"lucky_plain", false, Compression::none()},
                         {"fortune_gzip", true, Compression::gzip(6)}};

class MinerClient : public ::testing::TestWithParam<std::tuple<bool, Login>> {};

TEST_P(MinerClient, SharesAreJudgedAndTheClientReadsTheVerdicts) {
  const auto [tls, login] = GetParam();
  testing::ScratchDir dir;
  auto server = start(options(tls, dir / "shares.jsonl"));
  StratumClient client(client_config(*server, tls, login));
  ASSERT_TRUE(client.connect_and_authorize().ok());
  const Job job = next_job(client);
  EXPECT_EQ(job.height, std::optional<std::uint64_t>(1));
  EXPECT_EQ(job.share_nbits, testing::kEasyNbits);

  // The same job and tile sent twice: the first is accepted, the second is a duplicate.
  EXPECT_TRUE(client.submit(share_for(job, 3)).value().is_accepted());
  EXPECT_EQ(client.submit(share_for(job, 3)).value(), kel_quarn_miner::pool::SubmitOutcome::rejected(RejectReason::duplicate()));
  // A copy of the job with an unknown id is judged a stale job, not an invalid share.
  Job unknown = job;
  unknown.job_id = "no-such-job";
  EXPECT_EQ(client.submit(share_for(unknown, 4)).value(),
            kel_quarn_miner::pool::SubmitOutcome::rejected(RejectReason::stale_job()));
  // Keepalive succeeds only for the fortune login, since the lucky dialect answers mining.ping
  // with an error.
  EXPECT_EQ(client.keepalive().ok(), login.fortune);

  server->stop();
  // The tally is keyed by wallet.worker, here "wallet.rig", and it is read after stop.
  const auto tally = server->tally().at("wallet.rig");
  EXPECT_EQ(tally.accepted, 1u);
  EXPECT_EQ(tally.rejected.at("duplicate"), 1u);
  EXPECT_EQ(tally.rejected.at("stale job"), 1u);

  std::ifstream lines(dir / "shares.jsonl");
  std::vector<nlohmann::json> records;
  for (std::string line; std::getline(lines, line);) records.push_back(nlohmann::json::parse(line));
  // Every submit writes one line, rejected ones included, in the order sent: accepted, duplicate
  // (code 22), stale job (code 21).
  ASSERT_EQ(records.size(), 3u);
  EXPECT_EQ(records[0]["accepted"], true);
  EXPECT_EQ(records[0]["tile"], 3);
  // The tile shape comes from the served h and w of kSmallShape.
  EXPECT_EQ(records[0]["tile_shape"], "16x16");
  EXPECT_EQ(records[0]["hs"], 1.5e9);
  EXPECT_EQ(records[0]["dialect"], login.fortune ? "fortune" : "lucky");
  EXPECT_EQ(records[1]["code"], 22);
  EXPECT_EQ(records[2]["code"], 21);
}

// 2 transports times 3 logins give six cases, named for example "tls_fortune_gzip".
INSTANTIATE_TEST_SUITE_P(TransportsAndDialects, MinerClient,
                         ::testing::Combine(::testing::Bool(), ::testing::ValuesIn(kLogins)), [](const auto& info) {
                           return std::string(std::get<0>(info.param) ? "tls_" : "tcp_") + std::get<1>(info.param).name;
                         });

TEST(Pool, ANewJobSupersedesTheOldOne) {
  ServeOptions o = options(false);
  // A 300 ms interval lets next_job see a second announcement well within its 10 s poll.
  o.jobs.interval = 300ms;
  auto server = start(o);
  StratumClient client(client_config(*server, false, kLogins[0]));
  ASSERT_TRUE(client.connect_and_authorize().ok());
  const Job first = next_job(client);
  const Job second = next_job(client);
  EXPECT_NE(second.job_id, first.job_id);
  EXPECT_NE(second.header, first.header);
  // Once the second job is announced, a share for the first is judged stale.
  EXPECT_EQ(client.submit(share_for(first, 0)).value(),
            kel_quarn_miner::pool::SubmitOutcome::rejected(RejectReason::stale_job()));
}

// Two wallets on one pool: each login gets its own job id and header, and job ids are looked up
// per login.
TEST(Pool, EveryLoginMinesItsOwnJobs) {
  auto server = start(options(false));
  StratumClient user(client_config(*server, false, kLogins[0], "user-wallet"));
  StratumClient fee(client_config(*server, false, kLogins[0], "fee-wallet"));
  ASSERT_TRUE(user.connect_and_authorize().ok());
  ASSERT_TRUE(fee.connect_and_authorize().ok());
  const Job user_job = next_job(user);
  const Job fee_job = next_job(fee);
  EXPECT_NE(user_job.job_id, fee_job.job_id);
  EXPECT_NE(user_job.header, fee_job.header);
  EXPECT_TRUE(fee.submit(share_for(fee_job, 1)).value().is_accepted());
  // The user's job id is unknown to the fee login, so the share is stale; the user's own submit of
  // tile 1 is then still accepted, so tiles are counted apart for each login.
  EXPECT_EQ(fee.submit(share_for(user_job, 1)).value(),
            kel_quarn_miner::pool::SubmitOutcome::rejected(RejectReason::stale_job()));
  EXPECT_TRUE(user.submit(share_for(user_job, 1)).value().is_accepted());
}

TEST(Pool, AnOverlongLineEndsTheConnection) {
  ServeOptions o = options(false);
  o.max_line_bytes = 4096;
  auto server = start(o);
  testing::RawClient raw(server->port());
  // 100000 bytes with no newline, against a 4096-byte cap: the pool closes the connection rather
  // than replying.
  raw.send(std::string(100'000, 'x'));
  EXPECT_TRUE(raw.closed_within(5s));
}

TEST(Pool, ADeeplyNestedLineIsAnsweredAndTheConnectionServesOn) {
  auto server = start(options(false));
  testing::RawClient raw(server->port());
  // Two lines, 200000 brackets deep and 100000 braces deep, must each get a code 20 reply; the
  // authorize after them shows the same connection still serves.
  raw.send(std::string(200'000, '[') + std::string(200'000, ']') + "\n" + std::string(100'000, '{') + "\n");
  for (int i = 0; i < 2; ++i) {
    const auto reply = raw.read_line(10s);
    ASSERT_TRUE(reply.has_value());
    EXPECT_EQ(nlohmann::json::parse(*reply)["error"]["code"], 20);
  }
  raw.send(R"({"id":7,"method":"mining.authorize","params":{"wallet":"w"}})" "\n");
  EXPECT_EQ(nlohmann::json::parse(raw.read_line(5s).value())["result"], true);
}

TEST(Pool, ALineNestedDeepInItsIdIsAnsweredAndTheNextLoginIsServed) {
  auto server = start(options(false));
  testing::RawClient raw(server->port());
  // The id itself is the deep value; the pool must still send an error reply, and a fresh client
  // must then be able to log in and have a share accepted.
  raw.send(R"({"id":)" + std::string(100'000, '[') + std::string(100'000, ']') +
           R"(,"method":"mining.authorize","params":{"wallet":"w"}})" "\n");
  const auto reply = raw.read_line(10s);
  ASSERT_TRUE(reply.has_value());
  EXPECT_EQ(nlohmann::json::parse(*reply)["error"]["code"], 20);
  StratumClient client(client_config(*server, false, kLogins[0]));
  ASSERT_TRUE(client.connect_and_authorize().ok());
  EXPECT_TRUE(client.submit(share_for(next_job(client), 1)).value().is_accepted());
}

// Sends the start of a TLS ClientHello one byte at a time until told to stop,
// as slowly as a peer that wants to hold the pool's connection thread.
class HandshakeDribbler {
 public:
  // The thread cycles through the 11 bytes one at a time, one every `every`, until stop_ is set or
  // a send fails, which means the pool closed the connection; sent_ counts the bytes sent so far.
  HandshakeDribbler(std::uint16_t port, std::chrono::milliseconds every)
      : thread_([this, port, every] {
          testing::RawClient raw(port);
          const std::string hello("\x16\x03\x01\x02\x00\x01\x00\x01\xfc\x03\x03", 11);
          for (std::size_t i = 0; !stop_; ++i) {
            if (!raw.send(std::string(1, hello[i % hello.size()]))) break;
            sent_ = i + 1;
            std::this_thread::sleep_for(every);
          }
        }) {}
  // Joins the thread, so a dribbler going out of scope never leaves it running.
  ~HandshakeDribbler() { finish(); }
  // Can be called more than once: after the first join the thread is no longer joinable.
  void finish() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
  }
  std::size_t sent() const { return sent_; }

 private:
  // The members are initialised in declaration order, so stop_ and sent_ must stay declared before
  // thread_, whose lambda reads them as soon as it starts.
  std::atomic<bool> stop_{false};
  std::atomic<std::size_t> sent_{0};
  std::thread thread_;
};

TEST(Pool, StopsPromptlyWhileAClientDribblesATlsHandshake) {
  auto server = start(options(true));
  HandshakeDribbler dribbler(server->port(), 100ms);
  while (dribbler.sent() < 3) std::this_thread::sleep_for(10ms);  // accepted, inside the handshake
  // stop runs on another thread, so a stop that hangs shows up as a timeout after 10 s rather than
  // as a hung test.
  auto stopped = std::async(std::launch::async, [&] { server->stop(); });
  EXPECT_EQ(stopped.wait_for(10s), std::future_status::ready);
  // Stopping the dribbler before the final wait keeps its thread from outliving the test's
  // connection.
  dribbler.finish();
  stopped.wait();
}

TEST(Pool, TheLoginDeadlineCoversTheTlsHandshake) {
  ServeOptions o = options(true);
  // 500 ms to log in, counted from the accept, whatever bytes keep arriving.
  o.authorize_within = 500ms;
  auto server = start(o);
  testing::RawClient raw(server->port());
  const std::string hello("\x16\x03\x01\x02\x00\x01", 6);
  // One byte every 100 ms would restart any per-read timeout; the deadline
  // counts from the accept.
  bool closed = false;
  // At most 100 bytes, each followed by a check of up to 100 ms, so the loop gives up after about
  // 10 s; it ends early once a send fails or the pool closes the connection.
  for (int i = 0; i < 100 && !closed; ++i) {
    closed = !raw.send(std::string(1, hello[static_cast<std::size_t>(i) % hello.size()])) || raw.closed_within(100ms);
  }
  EXPECT_TRUE(closed);
  // The deadline closes only the slow connection: a proper TLS login still succeeds afterwards.
  StratumClient client(client_config(*server, true, kLogins[2]));
  EXPECT_TRUE(client.connect_and_authorize().ok());
}

TEST(Pool, ATlsClientOfAPlainPoolIsToldOffAtOnce) {
  auto server = start(options(false));
  // A TLS client against a plain pool must fail, and within 10 s rather than after a long timeout.
  StratumClient client(client_config(*server, true, kLogins[0]));
  const auto begin = std::chrono::steady_clock::now();
  EXPECT_FALSE(client.connect_and_authorize().ok());
  EXPECT_LT(std::chrono::steady_clock::now() - begin, 10s);
}

TEST(Pool, ACompressionBombIsRefusedWithoutInflatingIt) {
  testing::ScratchDir dir;
  // It states the served sizes (a genuine proof's first 32 bytes), so only its size refuses it.
  const auto genuine = testing::layout_bytes(testing::tail_proof(testing::test_header(1), kSmallShape, 9, 0),
                                             zk_pow::ffi::ProofWireFormat::LegacyDense);
  testing::write_file(dir / "head", std::span(genuine).first(32));
  // The bomb is the 32-byte head followed by 67108864 zero bytes (64 MiB), packed at zstd level 19
  // into a small payload.
  ASSERT_EQ(testing::run_shell("{ cat " + (dir / "head").string() + "; head -c 67108864 /dev/zero; } | zstd -q -c -19 > " +
                               (dir / "bomb").string()),
            0);
  const auto bomb = testing::read_file(dir / "bomb");
  ServeOptions o = options(false);
  o.limits.max_proof_bytes = 1u << 20;
  auto server = start(o);
  testing::RawClient raw(server->port());
  raw.send(R"({"id":1,"method":"mining.authorize","params":{"wallet":"w"}})" "\n");
  // The first line is the authorize reply and the second the mining.notify, whose job_id the
  // submit reuses.
  ASSERT_TRUE(raw.read_line(5s).has_value());
  const auto notify = nlohmann::json::parse(raw.read_line(5s).value());
  const nlohmann::json submit{{"id", 2},
                              {"method", "mining.submit"},
                              {"params", {{"job_id", notify["params"]["job_id"]}, {"plain_proof", codec::encode_base64(bomb)}}}};
  raw.send(submit.dump() + "\n");
  const auto reply = nlohmann::json::parse(raw.read_line(5s).value());
  // The bomb gets code 23 and a message naming the exact byte limit.
  EXPECT_EQ(reply["error"]["code"], 23);
  // The limit is the smaller of the option and what a proof of the served shape can need.
  const std::size_t limit = std::min<std::size_t>(1u << 20, max_proof_bytes_of(o.target.shape.puzzle_shape()));
  EXPECT_NE(reply["error"]["msg"].get<std::string>().find(fmt::format("exceeds {} bytes", limit)), std::string::npos)
      << reply.dump();
}

TEST(Pool, ServesTlsWithTheCertificateItIsGiven) {
  testing::ScratchDir dir;
  const std::string cert = (dir / "cert.pem").string();
  const std::string key = (dir / "key.pem").string();
  // Makes a self-signed P-256 certificate for localhost and its key in the scratch directory; the
  // test stops if openssl fails.
  ASSERT_EQ(testing::run_shell("openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 1 -subj "
                               "/CN=localhost -keyout " + key + " -out " + cert + " 2>/dev/null"),
            0);
  ServeOptions o = options(true);
  o.tls_certificate = cert;
  o.tls_key = key;
  auto server = start(o);
  // tls_description names the certificate file in use.
  EXPECT_NE(server->tls_description().find(cert), std::string::npos);
  StratumClient client(client_config(*server, true, kLogins[2]));
  ASSERT_TRUE(client.connect_and_authorize().ok());
  EXPECT_TRUE(client.submit(share_for(next_job(client), 2)).value().is_accepted());
}

TEST(Pool, RefusesAHalfGivenCertificateAndABusyPort) {
  ServeOptions half = options(true);
  // A certificate path with no key, pointing at a missing file, must make start fail.
  half.tls_certificate = "/nonexistent.pem";
  EXPECT_FALSE(Server::start(half).ok());
  auto first = start(options(false));
  ServeOptions same = options(false);
  // A second server on the port the first already holds must fail to start.
  same.port = first->port();
  EXPECT_FALSE(Server::start(same).ok());
}

}  // namespace
}  // namespace kel_quarn_pool::serve
