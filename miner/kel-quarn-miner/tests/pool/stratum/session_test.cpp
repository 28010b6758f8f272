// The Stratum session against a scripted pool on loopback.

#include "kel_quarn_miner/pool/stratum/stratum_client.hpp"

#include "log_capture.hpp"
#include "pool_fixtures.hpp"
#include "scripted_server.hpp"

#include <gtest/gtest.h>

namespace kel_quarn_miner::pool::stratum {
namespace {

using namespace testing;
using namespace std::chrono_literals;

// Each case authorizes once against a fresh scripted pool and compares the single line the pool
// read. The params keys come out sorted, and an empty worker string is left out just like an
// absent one. "type" appears for zstd compression or for an explicit login type, which then wins
// ("v2" even with zstd), and is absent for none or gzip without a login type.
TEST(Authorize, SendsWalletAgentAndTheOptionalWorkerAndType) {
  struct Case {
    std::optional<std::string> worker;
    std::optional<std::string> login_type;
    Compression compression;
    std::string params;
  } cases[] = {
      {std::nullopt, std::nullopt, Compression::none(), R"({"agent":"a/1","wallet":"w"})"},
      {"", std::nullopt, Compression::gzip(6), R"({"agent":"a/1","wallet":"w"})"},
      {"rig1", std::nullopt, Compression::zstd(6), R"({"agent":"a/1","type":"zstd","wallet":"w","worker":"rig1"})"},
      {std::nullopt, "v2", Compression::zstd(6), R"({"agent":"a/1","type":"v2","wallet":"w"})"},
  };
  for (const auto& c : cases) {
    // Script: read the authorize request, then answer it with the reply accept_line builds for id
    // 1.
    ScriptedServer server({expect(), send_line(accept_line(1))});
    StratumConfig config = loopback_config(server.port());
    config.wallet = "w";
    config.agent = "a/1";
    config.worker = c.worker;
    config.login_type = c.login_type;
    config.compression = c.compression;
    StratumClient client(config, quick_timeouts());
    // gtest evaluates the streamed error() text only when the expectation fails, so a successful
    // result is never asked for its error.
    auto authorized = client.connect_and_authorize();
    EXPECT_TRUE(authorized.ok()) << authorized.error().joined();
    EXPECT_EQ(server.received(), std::vector<std::string>{R"({"id":1,"method":"mining.authorize","params":)" + c.params + "}"});
  }
}

// Only a reply whose id is the JSON integer 1 answers the authorize request. The string "1" and
// the number 1.0 are skipped until the integer arrives. An error member rejects even with result
// true. A false or missing result is quoted in its debug form. An id of 2 never matches, so that
// case ends at the 500 ms reply wait from quick_timeouts.
TEST(Authorize, InterpretsTheReply) {
  struct Case {
    std::vector<std::string> replies;
    std::string error;  // empty: authorized
  } cases[] = {
      {{accept_line(1)}, ""},
      {{R"({"id":"1","result":true})", R"({"id":1.0,"result":true})", R"({"id":1,"result":true})"}, ""},
      {{R"({"id":1,"result":true,"error":{"code":24,"msg":"no"}})"}, R"(authorize rejected: {"code":24,"msg":"no"})"},
      {{R"({"id":1,"result":false})"}, "authorize did not return result: true (got Some(Bool(false)))"},
      {{R"({"id":1,"result":null})"}, "authorize did not return result: true (got None)"},
      {{R"({"id":2,"result":true})"}, "timed out waiting for reply id=1 after 500ms"},
  };
  for (const auto& c : cases) {
    std::vector<Step> script{expect()};
    for (const auto& r : c.replies) script.push_back(send_line(r));
    // The 800 ms pause keeps the socket open past the 500 ms wait, so the client reports the
    // timeout rather than a closed connection.
    if (c.error.starts_with("timed out")) script.push_back(pause_ms(800));  // stay connected past the wait
    ScriptedServer server(script);
    StratumClient client(loopback_config(server.port()), quick_timeouts());
    auto authorized = client.connect_and_authorize();
    // An empty string stands for success, so one comparison checks both outcomes; the first reply
    // labels a failing case.
    EXPECT_EQ(authorized.ok() ? std::string() : authorized.error().joined(), c.error) << c.replies.front();
  }
}

// Three lines that do not answer id 1 (a string id, a float id, a push) must each be logged and
// skipped before the integer reply authorizes.
TEST(Authorize, LogsUnmatchedRepliesAndTheSuccess) {
  LogCapture logs;
  ScriptedServer server({expect(), send_line(R"({"id":"1","result":true})"), send_line(R"({"id":1.0})"),
                         send_line(R"({"method":"mining.set_extranonce","params":[]})"), send_line(accept_line(1))});
  StratumClient client(loopback_config(server.port()), quick_timeouts());
  ASSERT_TRUE(client.connect_and_authorize().ok());
  EXPECT_TRUE(logs.contains("debug", R"(ignoring unmatched reply id="1")"));
  EXPECT_TRUE(logs.contains("debug", "ignoring unmatched reply id=1.0"));
  EXPECT_TRUE(logs.contains("debug", "ignoring push mining.set_extranonce while awaiting reply id=1"));
  // The expected wallet, agent, worker=None and zstd level 6 are those that loopback_config gives
  // when nothing is overridden.
  EXPECT_TRUE(logs.contains("debug", R"(authorize: wallet=kel1wallet worker=None agent=kel-quarn-miner/0.1.1 type=Some("zstd"))"));
  EXPECT_TRUE(logs.contains("debug", fmt::format(R"(Authorized with pool 127.0.0.1:{} as agent "kel-quarn-miner/0.1.1" )"
                                                 "(proof encoding: Zstd {{ level: 6 }})",
                                                 server.port())));
}

// With log_events off, authorizing still succeeds, but neither the request line nor the success
// line is logged.
TEST(Authorize, EventLinesFollowTheLogEventsSwitch) {
  LogCapture logs;
  ScriptedServer server({expect(), send_line(accept_line(1))});
  StratumConfig config = loopback_config(server.port());
  config.log_events = false;
  StratumClient client(config, quick_timeouts());
  ASSERT_TRUE(client.connect_and_authorize().ok());
  EXPECT_FALSE(logs.contains("debug", "authorize:"));
  EXPECT_FALSE(logs.contains("debug", "Authorized with pool"));
}

// Nothing listens on the ClosedPort, so the connect gets ECONNREFUSED; the message names host and
// port, then the OS text with its number 111.
TEST(Connect, ReportsARefusedConnection) {
  const ClosedPort closed;
  const std::uint16_t port = closed.port();
  StratumClient client(loopback_config(port), quick_timeouts());
  auto authorized = client.connect_and_authorize();
  ASSERT_FALSE(authorized.ok());
  EXPECT_EQ(authorized.error().message(),
            fmt::format("failed to connect to 127.0.0.1:{}: Connection refused (os error 111)", port));
}

// After authorize, the pool reads the ping, pushes job j1, a notify without job_id and job j2,
// then answers the ping with id 2 and hangs up. The jobs that arrive while the client waits for
// the pong must be queued in arrival order.
TEST(ReplyWait, QueuesJobsThatArriveMeanwhileInOrder) {
  LogCapture logs;
  ScriptedServer server({expect(), send_line(accept_line(1)),
                         expect(),  // the ping
                         send_line(notify_line("j1", 1)),
                         send_line(R"({"method":"mining.notify","params":{"header":"00"}})"),
                         send_line(notify_line("j2", 2)),
                         send_line(R"({"id":2,"result":"pong"})"),
                         close_connection()});
  StratumClient client(loopback_config(server.port()), quick_timeouts());
  ASSERT_TRUE(client.connect_and_authorize().ok());
  ASSERT_TRUE(client.keepalive().ok());
  // Waiting for the script to end makes sure the socket is already closed, so both jobs can only
  // come from the queue.
  server.wait();  // the pool has hung up: the queued jobs must come without reading

  auto first = client.next_event(200ms);
  auto second = client.next_event(200ms);
  ASSERT_TRUE(first.ok() && *first && second.ok() && *second);
  EXPECT_EQ((*first)->job_id, "j1");
  EXPECT_EQ((*second)->job_id, "j2");
  // The second job's header shows that each queued job keeps its own data from its notify line.
  EXPECT_EQ((*second)->header[0], 2);
  // Once the queue is empty, the next read meets the closed socket and reports it as an error.
  EXPECT_EQ(client.next_event(200ms).error().message(), "pool connection closed");
  // The malformed notify is only warned about during the reply wait; it neither ends the wait nor
  // gets queued.
  EXPECT_TRUE(logs.contains("warning", "failed to parse notify while awaiting reply: mining.notify missing job_id"));
}

// The pong never comes, so the ping fails after 500 ms. The jobs pushed during that wait are
// dropped, not queued. The 900 ms pause keeps the connection open the whole time.
TEST(ReplyWait, DropsTheJobsWhenTheReplyNeverComes) {
  ScriptedServer server({expect(), send_line(accept_line(1)), expect(), send_line(notify_line("j1")),
                         send_line(notify_line("j2")), pause_ms(900)});
  StratumClient client(loopback_config(server.port()), quick_timeouts());
  ASSERT_TRUE(client.connect_and_authorize().ok());
  auto pinged = client.keepalive();
  ASSERT_FALSE(pinged.ok());
  EXPECT_EQ(pinged.error().message(), "timed out waiting for reply id=2 after 500ms");
  EXPECT_EQ(client.queued_jobs(), 0u);
  auto event = client.next_event(100ms);
  // ok with an empty event means nothing arrived within 100 ms; the dropped jobs do not come back.
  EXPECT_TRUE(event.ok() && !*event);
}

// All cases share one connection, and each ping takes the next request id from 2 upwards. Each
// scripted reply carries the id in that same order, so a ping that fails must still use exactly
// one id. Only the exact string "pong" or true is accepted, and an error member rejects even a
// correct pong.
TEST(Keepalive, AcceptsPongOrTrueOnly) {
  struct Case {
    std::string reply;  // for request id 2, 3, ... in turn
    std::string error;
  } cases[] = {
      {R"("result":"pong")", ""},
      {R"("result":true)", ""},
      {R"("result":"PONG")", R"(ping returned unexpected result: Some(String("PONG")))"},
      {R"("result":null)", "ping returned unexpected result: None"},
      {R"("result":"pong","error":{"code":1})", R"(ping rejected: {"code":1})"},
  };
  std::vector<Step> script{expect(), send_line(accept_line(1))};
  std::uint64_t id = 2;
  for (const auto& c : cases) {
    script.push_back(expect());
    // fmt doubles the braces for literal ones: id 2 with the first case gives
    // {"id":2,"result":"pong"}.
    script.push_back(send_line(fmt::format(R"({{"id":{},{}}})", id++, c.reply)));
  }
  ScriptedServer server(script);
  LogCapture logs;
  StratumClient client(loopback_config(server.port()), quick_timeouts());
  ASSERT_TRUE(client.connect_and_authorize().ok());
  for (const auto& c : cases) {
    auto pinged = client.keepalive();
    EXPECT_EQ(pinged.ok() ? std::string() : pinged.error().joined(), c.error) << c.reply;
  }
  EXPECT_EQ(server.received()[1], R"({"id":2,"method":"mining.ping","params":{}})");
  EXPECT_TRUE(logs.contains("debug", "pool keepalive ping/pong ok"));
}

// Each call here handles one line. A set_target push, a stray reply with id 9 and an object with
// neither method nor id each give an empty event. A notify whose params lack job_id is an error
// rather than a skip. The sixth call runs into the pause and times out empty.
TEST(NextEvent, ReturnsJobsAndSkipsEverythingElse) {
  LogCapture logs;
  ScriptedServer server({expect(), send_line(accept_line(1)),
                         send_line(R"({"method":"mining.set_target","params":{}})"),
                         send_line(R"({"id":9,"result":true})"),
                         send_line(R"({"jsonrpc":"2.0"})"),
                         send_line(notify_line("j1")),
                         send_line(R"({"id":3,"method":"mining.notify","params":[1]})"),
                         pause_ms(600)});
  StratumClient client(loopback_config(server.port()), quick_timeouts());
  ASSERT_TRUE(client.connect_and_authorize().ok());
  std::vector<std::string> got;
  for (int i = 0; i < 6; ++i) {
    auto event = client.next_event(300ms);
    got.push_back(!event.ok() ? "error: " + event.error().message() : *event ? (*event)->job_id : "none");
  }
  EXPECT_EQ(got, (std::vector<std::string>{"none", "none", "none", "j1", "error: mining.notify missing job_id", "none"}));
  EXPECT_TRUE(logs.contains("debug", "ignoring non-notify push: mining.set_target"));
  EXPECT_TRUE(logs.contains("debug", "ignoring stray reply id=9 on job path"));
}

// A job is pushed before the authorize reply and gets queued. After one ping, accept_next waits
// for the second connection. There the second authorize must again use id 1 and its ping id 2.
TEST(Reconnect, StartsAFreshSessionOnTheSameClient) {
  ScriptedServer server({expect(), send_line(notify_line("old")), send_line(accept_line(1)), expect(),
                         send_line(R"({"id":2,"result":true})"),
                         accept_next(), expect(), send_line(accept_line(1)), expect(),
                         send_line(R"({"id":2,"result":true})"), pause_ms(100)});
  StratumClient client(loopback_config(server.port()), quick_timeouts());
  ASSERT_TRUE(client.connect_and_authorize().ok());
  EXPECT_EQ(client.queued_jobs(), 1u);
  ASSERT_TRUE(client.keepalive().ok());
  // Connecting again on the same client drops the queued job and restarts the request ids.
  ASSERT_TRUE(client.connect_and_authorize().ok());
  EXPECT_EQ(client.queued_jobs(), 0u);
  // A counter of 1 after the second authorize shows it was reset rather than continued from 2.
  EXPECT_EQ(client.request_counter(), 1u);
  ASSERT_TRUE(client.keepalive().ok());
  auto lines = server.received();
  // Two lines per connection: authorize and ping.
  ASSERT_EQ(lines.size(), 4u);
  EXPECT_EQ(lines[3], R"({"id":2,"method":"mining.ping","params":{}})");
}

// The factory only builds clients; next_event fails with "not connected", so the closed port is
// never dialled. Each call returns a distinct client that has made no request and carries the
// configured keepalive interval: 35 s reads back as 35000 ms.
TEST(Factory, MakesIndependentUnconnectedClients) {
  const ClosedPort closed;
  StratumConfig config = loopback_config(closed.port());
  config.keepalive_interval = std::chrono::seconds(35);
  PoolClientFactory factory = make_stratum_client_factory(config);
  std::unique_ptr<PoolClient> a = factory();
  std::unique_ptr<PoolClient> b = factory();
  ASSERT_NE(a.get(), b.get());
  EXPECT_EQ(a->keepalive_interval(), std::chrono::milliseconds(35'000));
  EXPECT_EQ(a->next_event(100ms).error().message(), "not connected");
  EXPECT_EQ(dynamic_cast<StratumClient&>(*b).request_counter(), 0u);
}

}  // namespace
}  // namespace kel_quarn_miner::pool::stratum
