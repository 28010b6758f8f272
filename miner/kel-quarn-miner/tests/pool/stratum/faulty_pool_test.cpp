// The client against pools that are broken or hostile, over loopback TCP and
// TLS: each row is a pool's script after a successful authorize, what the
// client does, and what must come of it. Whatever the pool sends, the client
// returns a value (a job, an outcome or an error that makes the engine
// reconnect): no exception, no crash, no wait beyond its limit, no unbounded
// buffering.

#include "kel_quarn_miner/pool/stratum/stratum_client.hpp"

#include "child_process.hpp"
#include "pool_fixtures.hpp"
#include "scripted_server.hpp"

#include <gtest/gtest.h>

#include <functional>

namespace kel_quarn_miner::pool::stratum {
namespace {

using namespace testing;
using namespace std::chrono_literals;

enum class Transport { Tcp, Tls };

// What the client does once authorized; returns the outcome as text.
using Action = std::function<std::string(StratumClient&)>;

std::string event_text(const quarn::Result<std::optional<Job>>& event) {
  if (!event.ok()) return "error: " + event.error().joined();
  return *event ? (*event)->job_id : "none";
}

// next_event (100 ms) until `jobs` jobs have come or an error; idle waits
// are left out, so the row does not depend on when the pool's bytes arrive.
Action jobs(std::size_t jobs, int max_calls = 30) {
  return [=](StratumClient& client) {
    std::string out;
    std::size_t got = 0;
    for (int i = 0; i < max_calls && got < jobs; ++i) {
      auto event = client.next_event(100ms);
      if (event.ok() && !*event) continue;
      out += (out.empty() ? "" : " ") + event_text(event);
      if (!event.ok()) break;
      ++got;
    }
    return out;
  };
}

std::string submit_text(StratumClient& client) {
  auto outcome = client.submit(sample_share());
  return outcome.ok() ? debug_string(*outcome) : "error: " + outcome.error().joined();
}

std::string keepalive_text(StratumClient& client) {
  auto alive = client.keepalive();
  return alive.ok() ? "pong" : "error: " + alive.error().joined();
}

Action then(Action first, Action second) {
  return [=](StratumClient& client) {
    std::string out = first(client);  // in this order: the operands of + are not sequenced
    return out + " | " + second(client);
  };
}

struct Row {
  std::string name;
  std::vector<Transport> transports;
  std::vector<Step> script;  // after the authorize exchange
  Action action;
  std::string expected;  // the outcome, or a fragment of it when `fragment`
  bool fragment = false;
  std::function<void(StratumClient&)> also;  // further checks on the client
  std::chrono::milliseconds completion_limit{400};
};

std::string nested(std::size_t depth) { return std::string(depth, '[') + std::string(depth, ']'); }

std::string notify_with(const std::string& params) {
  return R"({"method":"mining.notify","params":)" + params + "}";
}

class FaultyPool : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new ScratchDir();
    ASSERT_EQ(run_shell(fmt::format("openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 1 "
                                    "-subj /CN=localhost -keyout {} -out {} >/dev/null 2>&1",
                                    (*dir_ / "key.pem").string(), (*dir_ / "cert.pem").string())),
              0);
  }
  static void TearDownTestSuite() {
    delete dir_;
    dir_ = nullptr;
  }

  static void run_rows(const std::vector<Row>& rows) {
    for (const Row& row : rows) {
      for (const Transport transport : row.transports) {
        const bool tls = transport == Transport::Tls;
        SCOPED_TRACE(row.name + (tls ? " (TLS)" : " (TCP)"));
        std::vector<Step> script{expect(), send_line(accept_line(1))};
        script.insert(script.end(), row.script.begin(), row.script.end());
        ScriptedServer server(script, tls ? std::optional<TlsIdentity>(TlsIdentity{(*dir_ / "cert.pem").string(),
                                                                                  (*dir_ / "key.pem").string()})
                                          : std::nullopt);
        StratumConfig config = loopback_config(server.port());
        config.tls = tls;
        StratumTimeouts timeouts = quick_timeouts();
        timeouts.frames.completion_limit = row.completion_limit;
        StratumClient client(config, timeouts);
        auto authorized = client.connect_and_authorize();
        ASSERT_TRUE(authorized.ok()) << authorized.error().joined();
        const std::string outcome = row.action(client);
        if (row.fragment) {
          EXPECT_NE(outcome.find(row.expected), std::string::npos) << outcome.substr(0, 600);
        } else {
          EXPECT_EQ(outcome, row.expected);
        }
        if (row.also) row.also(client);
      }
    }
  }

  static ScratchDir* dir_;
};

ScratchDir* FaultyPool::dir_ = nullptr;

const std::vector<Transport> kTcp = {Transport::Tcp};
const std::vector<Transport> kBoth = {Transport::Tcp, Transport::Tls};

// Frames as the network may cut them: whole, split and joined however the
// segments fall, with pauses longer than the read timeout in between.
TEST_F(FaultyPool, FramesComeWholeHoweverTheSegmentsFall) {
  const std::string line = notify_line("j1") + "\n";
  std::vector<Row> rows;
  for (const std::size_t at : {std::size_t{1}, std::size_t{37}, line.size() - 1}) {
    rows.push_back({fmt::format("a frame split after byte {} with a pause", at), kBoth,
                    {send_raw(line.substr(0, at)), pause_ms(250), send_raw(line.substr(at)), pause_ms(200)},
                    jobs(1), "j1"});
  }
  rows.push_back({"two frames in one segment", kTcp, {send_raw(notify_line("j1") + "\n" + notify_line("j2") + "\n")},
                  jobs(2), "j1 j2"});
  // The reply's segment carries the first half of the next line; the rest
  // comes after more than a read timeout. The frame that began inside the
  // earlier read must be completed, not reported as stalled.
  rows.push_back({"a reply and half of the next line in one segment", kBoth,
                  {expect(), send_raw(R"({"id":2,"result":"pong"})" "\n" + line.substr(0, 60)), pause_ms(300),
                   send_raw(line.substr(60)), pause_ms(200)},
                  then(keepalive_text, jobs(1)), "pong | j1"});
  run_rows(rows);
}

// Numbers beyond a double and nesting beyond any protocol need are error
// values (the engine reconnects), wherever they sit.
TEST_F(FaultyPool, OutOfRangeNumbersAndDeepNestingAreErrorValues) {
  const std::string deep = nested(100'000);
  const std::string overflow = "number overflow parsing '1e999'";
  const std::string too_deep = "JSON nesting deeper than 32 levels";
  const std::vector<Row> rows = {
      {"1e999 in a reply", kTcp, {expect(), send_line(R"({"id":2,"result":true,"x":1e999})")}, submit_text,
       "error: invalid JSON frame: \"{\\\"id\\\":2,\\\"result\\\":true,\\\"x\\\":1e999}\": "
       "[json.exception.out_of_range.406] " + overflow},
      {"-1e999 in a notify", kTcp, {send_line(notify_with(R"({"job_id":"j","height":-1e999})"))}, jobs(1),
       "number overflow parsing '-1e999'", true},
      {"1e999 while a reply is awaited", kTcp, {expect(), send_line(notify_with(R"({"x":1e999})"))}, submit_text,
       overflow, true},
      {"nesting 100000 deep in id", kTcp, {expect(), send_line(R"({"id":)" + deep + R"(,"result":true})")},
       submit_text, too_deep, true},
      {"nesting 100000 deep in result", kTcp, {expect(), send_line(R"({"id":2,"result":)" + deep + "}")}, submit_text,
       too_deep, true},
      {"nesting 100000 deep in params", kTcp, {send_line(notify_with(deep))}, jobs(1), too_deep, true},
      {"an unclosed nesting as long as a frame may be", kTcp, {send_line(std::string((1 << 20) - 1, '['))}, jobs(1),
       too_deep, true},
      {"nesting just within the limit is only a malformed notify", kTcp,
       {send_line(notify_with(R"({"job_id":)" + nested(30) + "}"))}, jobs(1),
       "error: mining.notify missing job_id"},
  };
  run_rows(rows);
}

// Members of the wrong JSON type: a clear error on the job path, a warning
// while a reply is awaited, a rejection or a timeout for replies.
TEST_F(FaultyPool, MembersOfTheWrongTypeFollowTheUsualRules) {
  const std::string h = header_hex(1);
  const std::string t = "00000000ffff" + std::string(52, '0');
  auto notify = [&](const std::string& job_id, const std::string& header, const std::string& target,
                    const std::string& height) {
    return notify_with(fmt::format(R"({{"job_id":{},"header":{},"target":{},"height":{}}})", job_id, header, target,
                                   height));
  };
  const std::string q = "\"";
  const std::vector<Row> rows = {
      {"job_id a number", kTcp, {send_line(notify("5", q + h + q, q + t + q, "1"))}, jobs(1),
       "error: mining.notify missing job_id"},
      {"header an array", kTcp, {send_line(notify("\"a\"", "[1]", q + t + q, "1"))}, jobs(1),
       "error: mining.notify missing header"},
      {"target an object", kTcp, {send_line(notify("\"a\"", q + h + q, "{}", "1"))}, jobs(1),
       "error: mining.notify missing target"},
      {"height a text, a float, negative or too large", kTcp,
       {send_line(notify("\"a\"", q + h + q, q + t + q, "\"7\"")), send_line(notify("\"b\"", q + h + q, q + t + q, "7.5")),
        send_line(notify("\"c\"", q + h + q, q + t + q, "-7")),
        send_line(notify("\"d\"", q + h + q, q + t + q, "18446744073709551616"))},
       jobs(4), "a b c d"},
      {"params a text, null or absent", kTcp,
       {send_line(notify_with("\"x\"")), send_line(notify_with("null")), send_line(R"({"method":"mining.notify"})")},
       then(jobs(1), then(jobs(1), jobs(1))),
       "error: mining.notify missing job_id | error: mining.notify missing job_id | error: mining.notify missing job_id"},
      {"method a number is no push", kTcp, {send_line(R"({"method":5,"params":{}})"), send_line(notify_line("j1"))},
       jobs(1), "j1"},
      {"a malformed notify while a reply is awaited is skipped", kTcp,
       {expect(), send_line(notify_with("[]")), send_line(notify("7", "7", "7", "7")), send_line(accept_line(2))},
       submit_text, "Accepted"},
      {"result a text", kTcp, {expect(), send_line(R"({"id":2,"result":"yes"})")}, submit_text,
       R"x(Rejected(Other("unexpected submit result: Some(String(\"yes\"))")))x"},
      {"error an array, code a text", kTcp,
       {expect(), send_line(R"({"id":2,"error":[23]})"), expect(), send_line(R"({"id":3,"error":{"code":"23","msg":7}})")},
       then(submit_text, submit_text),
       R"(Rejected(Other("code -1: ")) | Rejected(Other("code -1: ")))"},
      {"id a text, a float, an object or negative never matches", kTcp,
       {expect(), send_line(R"({"id":"2","result":true})"), send_line(R"({"id":2.0,"result":true})"),
        send_line(R"({"id":{"n":2},"result":true})"), send_line(R"({"id":-2,"result":true})"), pause_ms(700)},
       submit_text, "error: timed out waiting for reply id=2 after 500ms"},
      {"a reply that is no object", kTcp, {expect(), send_line("[2,true]"), send_line("\"2\""), send_line("2"), pause_ms(700)},
       keepalive_text, "error: timed out waiting for reply id=2 after 500ms"},
  };
  run_rows(rows);
}

// A pool that talks but never answers, floods, trickles or vanishes: every
// wait ends within its limit and nothing piles up.
TEST_F(FaultyPool, WaitsEndWithinTheirLimitsAndNothingPilesUp) {
  // Notifies 20 times a second for 3 s, far past the 500 ms reply wait.
  std::vector<Step> chatty{expect()};
  for (int i = 0; i < 60; ++i) {
    chatty.push_back(send_line(notify_line("n" + std::to_string(i))));
    chatty.push_back(pause_ms(50));
  }
  std::vector<Step> flood{expect()};
  for (int i = 0; i < 200; ++i) flood.push_back(send_line(notify_line("n" + std::to_string(i))));
  flood.push_back(send_line(accept_line(2)));
  // One byte every 100 ms: a frame that never ends within the limits.
  const std::string line = notify_line("slow") + "\n";
  std::vector<Step> trickle;
  for (int i = 0; i < 12; ++i) {
    trickle.push_back(send_raw(line.substr(static_cast<std::size_t>(i), 1)));
    trickle.push_back(pause_ms(100));
  }
  std::vector<Step> trickled_reply{expect()};
  trickled_reply.insert(trickled_reply.end(), trickle.begin(), trickle.end());

  const std::vector<Row> rows = {
      {"a reply that never comes while notifies arrive 20 times a second", kTcp, chatty, submit_text,
       "error: timed out waiting for reply id=2 after 500ms", false,
       [](StratumClient& c) { EXPECT_EQ(c.queued_jobs(), 0u); }},
      {"200 notifies before the reply: only the newest are kept", kTcp, flood,
       then(submit_text, jobs(kMaxQueuedJobs)), "Accepted | n192 n193 n194 n195 n196 n197 n198 n199", false,
       [](StratumClient& c) { EXPECT_EQ(c.queued_jobs(), 0u); }},
      {"one byte every 100 ms on the job path", kBoth, trickle, jobs(1),
       "error: pool connection stalled mid-frame: no line feed within 400ms"},
      {"one byte every 100 ms as the reply", kTcp, trickled_reply, keepalive_text,
       "error: timed out waiting for reply id=2 after 500ms", false, nullptr, 5s},
      {"a connection reset in the middle of a submit", kBoth, {expect(), reset_connection()}, submit_text,
       "Connection reset by peer (os error 104)", true},
      {"a TLS peer that closes without close_notify between frames", {Transport::Tls},
       {send_line(notify_line("j1")), close_connection()}, jobs(2), "j1 error: pool connection closed"},
      {"a TLS peer that closes without close_notify mid-frame", {Transport::Tls},
       {send_raw(line.substr(0, 30)), close_connection()}, jobs(1), "error: pool connection closed mid-frame"},
  };
  run_rows(rows);
}

}  // namespace
}  // namespace kel_quarn_miner::pool::stratum
