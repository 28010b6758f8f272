// Line framing over a real loopback connection.

#include "kel_quarn_miner/pool/stratum/frame_channel.hpp"

#include "log_capture.hpp"
#include "scripted_server.hpp"

#include <gtest/gtest.h>

namespace kel_quarn_miner::pool::stratum {
namespace {

using namespace testing;
using namespace std::chrono_literals;
using namespace std::string_literals;

constexpr std::size_t kMiB = 1 << 20;

FrameChannel connect_channel(std::uint16_t port, FrameLimits limits = {}) {
  FrameChannel channel(limits);
  auto stream = open_pool_stream({"127.0.0.1", port, false, false});
  EXPECT_TRUE(stream.ok()) << stream.error().joined();
  channel.replace_stream(std::move(stream).value());
  return channel;
}

// A frame as compact JSON ("str[N]" for a text of N bytes), "idle", or "error: <chain>".
std::string next_outcome(FrameChannel& channel) {
  auto frame = channel.read_frame();
  if (!frame.ok()) return "error: " + frame.error().joined();
  if (!*frame) return "idle";
  if ((*frame)->is_string()) return fmt::format("str[{}]", (*frame)->get<std::string>().size());
  return to_compact_json(**frame);
}

struct FramingCase {
  std::string name;
  std::vector<Step> script;
  std::vector<std::string> outcomes;
};

TEST(FrameChannel, ReadsFramesTheWayThePoolSendsThem) {
  const std::string one_mib_text = "\"" + std::string(kMiB - 2, 'x') + "\"";
  const FramingCase cases[] = {
      {"padding lines are skipped", {send_raw("\r\n\0\0\n\n{\"a\":1}\r\n\0"s), send_raw("\n{\"b\":2}\n"), pause_ms(200)},
       {R"({"a":1})", R"({"b":2})", "idle"}},
      {"a frame split by a pause longer than the read timeout comes whole",
       {send_raw("{\"a\":"), pause_ms(300), send_raw("1}\n"), pause_ms(100)}, {R"({"a":1})"}},
      {"the peer closing between frames", {send_line(R"({"a":1})"), close_connection()},
       {R"({"a":1})", "error: pool connection closed"}},
      {"the peer closing mid-frame", {send_raw("{\"a\":1"), close_connection()},
       {"error: pool connection closed mid-frame"}},
      {"a frame that is no JSON", {send_line("not json"), pause_ms(100)},
       {"error: invalid JSON frame: \"not json\": [json.exception.parse_error.101] parse error at line 1, column 2: "
        "syntax error while parsing value - invalid literal; last read: 'no'"}},
      {"a frame of exactly 1 MiB", {send_raw(one_mib_text + "\n"), pause_ms(100)}, {fmt::format("str[{}]", kMiB - 2)}},
      {"a line longer than 1 MiB", {send_raw(std::string(kMiB + 1, 'x')), pause_ms(100)},
       {"error: pool frame exceeds 1048576 bytes without a line feed"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedServer server(c.script);
    FrameChannel channel = connect_channel(server.port());
    ASSERT_TRUE(channel.apply_read_timeout(100ms).ok());
    std::vector<std::string> got;
    while (got.size() < c.outcomes.size()) {
      got.push_back(next_outcome(channel));
      if (got.back().starts_with("error")) break;
    }
    EXPECT_EQ(got, c.outcomes);
    EXPECT_TRUE(server.problems().empty());
  }
}

TEST(FrameChannel, GivesUpOnAFrameThatStallsPastTheCompletionLimit) {
  ScriptedServer server({send_raw("{\"a\":"), pause_ms(800)});
  FrameChannel channel = connect_channel(server.port(), FrameLimits{kMiB, 200ms});
  ASSERT_TRUE(channel.apply_read_timeout(50ms).ok());
  EXPECT_EQ(next_outcome(channel), "error: pool connection stalled mid-frame: no line feed within 200ms");
}

TEST(FrameChannel, WritesCompactLinesAndTracesBothDirections) {
  LogCapture logs;
  ScriptedServer server({expect(), send_line(R"({"id":1,"result":true})"), pause_ms(100)});
  FrameChannel channel = connect_channel(server.port());
  ASSERT_TRUE(channel.write_frame(Json{{"method", "m"}, {"id", 1}, {"params", Json::object()}}).ok());
  ASSERT_TRUE(channel.apply_read_timeout(2s).ok());
  EXPECT_EQ(next_outcome(channel), R"({"id":1,"result":true})");
  EXPECT_EQ(server.received(), std::vector<std::string>{R"({"id":1,"method":"m","params":{}})"});
  EXPECT_TRUE(logs.contains("trace", R"(-> {"id":1,"method":"m","params":{}})"));
  EXPECT_TRUE(logs.contains("trace", R"(<- {"id":1,"result":true})"));
}

TEST(FrameChannel, WritingToAPoolThatHungUpIsAnErrorNotASignal) {
  ScriptedServer server({close_connection()});
  FrameChannel channel = connect_channel(server.port());
  server.wait();
  // The first writes may still reach the kernel; once the reset is back the
  // write fails with EPIPE instead of raising SIGPIPE.
  quarn::Result<void> written;
  for (int i = 0; i < 100 && written.ok(); ++i) written = channel.write_frame(Json{{"n", i}});
  ASSERT_FALSE(written.ok());
  const std::string& text = written.error().message();
  EXPECT_TRUE(text == "Broken pipe (os error 32)" || text == "Connection reset by peer (os error 104)") << text;
}

TEST(FrameChannel, RefusesToWorkWithoutAConnection) {
  FrameChannel channel;
  EXPECT_EQ(channel.write_frame(Json::object()).error().message(), "not connected");
  EXPECT_EQ(channel.read_frame().error().message(), "not connected");
}

}  // namespace
}  // namespace kel_quarn_miner::pool::stratum
