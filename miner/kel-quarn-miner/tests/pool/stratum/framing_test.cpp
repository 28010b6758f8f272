// Line framing: the reader over replayed reads with virtual time, and writing
// over a real loopback connection.

#include "kel_quarn_miner/pool/stratum/frame_channel.hpp"

#include "log_capture.hpp"
#include "scripted_server.hpp"

#include "kel_quarn_miner/pool/stratum/byte_stream.hpp"

#include <gtest/gtest.h>

namespace kel_quarn_miner::pool::stratum {
namespace {

using namespace testing;
using namespace std::chrono_literals;
using namespace std::string_literals;

// The default frame limit in these cases is this many bytes, so a text of exactly 1 MiB before its
// line feed is accepted and one byte more is refused.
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
  // A read that ends without a frame and without an error yields an empty optional, reported as
  // "idle".
  if (!*frame) return "idle";
  // String frames are reduced to their length so that the 1 MiB case compares a short text instead
  // of the whole payload.
  if ((*frame)->is_string()) return fmt::format("str[{}]", (*frame)->get<std::string>().size());
  return to_compact_json(**frame);
}

// Virtual time for the frame reader: it moves only when a read times out, by
// the read timeout last applied, as a socket's clock would.
struct VirtualTime {
  // Starts at the clock's zero point, so the elapsed virtual time is `now` minus a default
  // time_point.
  std::chrono::steady_clock::time_point now{};
  // The lambda captures `this`, so the VirtualTime must outlive every channel given this clock.
  MonotonicNow clock() {
    return [this] { return now; };
  }
};

// Feeds scripted reads to a channel and advances the shared virtual clock whenever a read fails,
// which lets the stall and deadline logic see time pass without real sleeps.
class TimedReplay final : public ByteStream {
 public:
  TimedReplay(std::deque<ReplayByteStream::Read> reads, VirtualTime& time) : replay_(std::move(reads)), time_(time) {}
  IoResult read(std::span<std::uint8_t> into) override {
    IoResult got = replay_.read(into);
    // Only failed reads move the clock; reads that deliver data take no virtual time.
    if (got.error) time_.now += timeout_;
    return got;
  }
  std::optional<IoError> write_all(std::span<const std::uint8_t> bytes) override { return replay_.write_all(bytes); }
  // Records the timeout instead of applying it to a socket; the next failed read adds exactly this
  // amount.
  quarn::Result<void> set_read_timeout(std::chrono::milliseconds timeout) override {
    timeout_ = timeout;
    return quarn::ok();
  }
  // Lets a test count the scripted reads the channel never consumed.
  std::size_t reads_left() const { return replay_.reads_left(); }

 private:
  ReplayByteStream replay_;
  VirtualTime& time_;
  // Stays zero until a timeout is applied, so a failed read before that leaves the clock where it
  // is.
  std::chrono::milliseconds timeout_{0};
};

using R = ReplayByteStream;
const R::Read kTimeout = R::read_timeout();

// One replay script and the outcomes it must produce, written in next_outcome's notation.
struct FramingCase {
  std::string name;
  std::deque<R::Read> reads;  // then the end of the stream
  std::vector<std::string> outcomes;
};

// Each case gets a fresh channel and clock. Outcomes are collected until there are as many as
// expected or an error appears, then compared as a whole.
TEST(FrameChannel, ReadsFramesTheWayThePoolSendsThem) {
  // Two quote bytes plus kMiB - 2 letters make exactly kMiB bytes, which next_outcome reports as
  // str[1048574].
  const std::string one_mib_text = "\"" + std::string(kMiB - 2, 'x') + "\"";
  const FramingCase cases[] = {
      {"padding lines are skipped", {R::chunk("\r\n\0\0\n\n{\"a\":1}\r\n\0"s), R::chunk("\n{\"b\":2}\n"), kTimeout},
       {R"({"a":1})", R"({"b":2})", "idle"}},
      {"a frame split by a pause longer than the read timeout comes whole",
       {R::chunk("{\"a\":"), kTimeout, kTimeout, kTimeout, R::chunk("1}\n"), kTimeout}, {R"({"a":1})", "idle"}},
      {"a frame that begins in the read that ended the previous one comes whole",
       {R::chunk("{\"id\":1}\n{\"a\""), kTimeout, kTimeout, R::chunk(":1}\n"), kTimeout},
       {R"({"id":1})", R"({"a":1})", "idle"}},
      {"a frame whose first byte is all an earlier read left", {R::chunk("{\"id\":1}\n{"), kTimeout, R::chunk("}\n")},
       {R"({"id":1})", "{}"}},
      {"two frames in one read", {R::chunk("{\"a\":1}\n{\"b\":2}\n"), kTimeout}, {R"({"a":1})", R"({"b":2})", "idle"}},
      {"the peer closing between frames", {R::chunk("{\"a\":1}\n")}, {R"({"a":1})", "error: pool connection closed"}},
      {"the peer closing mid-frame", {R::chunk("{\"a\":1")}, {"error: pool connection closed mid-frame"}},
      {"the peer closing after a frame began in an earlier read", {R::chunk("{\"a\":1}\n{"), kTimeout},
       {R"({"a":1})", "error: pool connection closed mid-frame"}},
      {"a frame that is no JSON", {R::chunk("not json\n")},
       {"error: invalid JSON frame: \"not json\": [json.exception.parse_error.101] parse error at line 1, column 2: "
        "syntax error while parsing value - invalid literal; last read: 'no'"}},
      {"a frame nested too deep", {R::chunk(std::string(40, '[') + "\n")},
       {"error: invalid JSON frame: \"" + std::string(40, '[') + "\": JSON nesting deeper than 32 levels"}},
      {"a frame of exactly 1 MiB", {R::chunk(one_mib_text + "\n")}, {fmt::format("str[{}]", kMiB - 2)}},
      {"a line longer than 1 MiB", {R::chunk(std::string(kMiB + 1, 'x'))},
       {"error: pool frame exceeds 1048576 bytes without a line feed"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    VirtualTime time;
    // The channel reads the virtual clock, so the timeouts in the script are the only thing that
    // makes time pass.
    FrameChannel channel(FrameLimits{}, time.clock());
    channel.replace_stream(std::make_unique<TimedReplay>(c.reads, time));
    // Each scripted timeout therefore costs 100 ms; the longest pause in these cases is three
    // timeouts, or 300 ms, in the middle of a frame.
    ASSERT_TRUE(channel.apply_read_timeout(100ms).ok());
    std::vector<std::string> got;
    // Reading stops after the first error, so an error case compares only the outcomes up to and
    // including it.
    while (got.size() < c.outcomes.size()) {
      got.push_back(next_outcome(channel));
      if (got.back().starts_with("error")) break;
    }
    EXPECT_EQ(got, c.outcomes);
  }
}

TEST(FrameChannel, GivesUpOnAFrameThatStallsPastTheCompletionLimit) {
  // Also when the frame's first bytes came with the previous frame's read.
  for (const std::string first : {"{\"a\":", "{\"id\":1}\n{\"a\":"}) {
    VirtualTime time;
    std::deque<R::Read> reads{R::chunk(first)};
    // Ten timeouts are more than the limit needs. The count left over shows where the channel
    // stopped: one chunk and four timeouts consumed leave six.
    for (int i = 0; i < 10; ++i) reads.push_back(kTimeout);
    auto stream = std::make_unique<TimedReplay>(reads, time);
    // The reference is taken before ownership moves into the channel and stays usable while the
    // channel holds the stream.
    const TimedReplay& replay = *stream;
    // Limits of kMiB bytes and 200 ms for completing a frame that has begun.
    FrameChannel channel(FrameLimits{kMiB, 200ms}, time.clock());
    channel.replace_stream(std::move(stream));
    ASSERT_TRUE(channel.apply_read_timeout(50ms).ok());
    // In the second variant, the read that carries the frame's first bytes also completes the
    // previous frame, which must come out first.
    if (first.starts_with("{\"id\"")) EXPECT_EQ(next_outcome(channel), R"({"id":1})");
    EXPECT_EQ(next_outcome(channel), "error: pool connection stalled mid-frame: no line feed within 200ms");
    EXPECT_EQ(replay.reads_left(), 6u);  // four timeouts of 50 ms: exactly the limit
  }
}

TEST(FrameChannel, ADeadlineEndsTheWaitWithoutCuttingTheFrame) {
  VirtualTime time;
  // The completion limit of 10 s is far beyond the deadline, so only the 250 ms deadline can end
  // this wait.
  FrameChannel channel(FrameLimits{kMiB, 10s}, time.clock());
  channel.replace_stream(std::make_unique<TimedReplay>(
      std::deque<R::Read>{R::chunk("{\"id\":1}\n{\"a\":"), kTimeout, kTimeout, kTimeout, R::chunk("1}\n")}, time));
  // The deadline is measured on the virtual clock, the same clock the channel reads.
  const auto deadline = time.now + 250ms;
  auto first = channel.read_frame(deadline);
  ASSERT_TRUE(first.ok() && *first);
  EXPECT_EQ(to_compact_json(**first), R"({"id":1})");
  // The same deadline is passed again; with the frame still open it returns an empty result, not
  // an error.
  auto idle = channel.read_frame(deadline);
  ASSERT_TRUE(idle.ok());
  EXPECT_FALSE(*idle);  // the deadline came mid-frame
  EXPECT_EQ(time.now - std::chrono::steady_clock::time_point{}, 250ms);
  // A read without a deadline then receives "1}\n" and joins it to the start it kept.
  EXPECT_EQ(next_outcome(channel), R"({"a":1})");  // the frame's start was kept
}

TEST(FrameChannel, WritesCompactLinesAndTracesBothDirections) {
  LogCapture logs;
  // The server reads one line, sends one reply, then pauses 100 ms so that the connection stays
  // open while the client reads.
  ScriptedServer server({expect(), send_line(R"({"id":1,"result":true})"), pause_ms(100)});
  FrameChannel channel = connect_channel(server.port());
  ASSERT_TRUE(channel.write_frame(Json{{"method", "m"}, {"id", 1}, {"params", Json::object()}}).ok());
  ASSERT_TRUE(channel.apply_read_timeout(2s).ok());
  EXPECT_EQ(next_outcome(channel), R"({"id":1,"result":true})");
  // The keys arrive sorted as id, method, params although the object was built as method, id,
  // params, because the JSON object type keeps its keys sorted.
  EXPECT_EQ(server.received(), std::vector<std::string>{R"({"id":1,"method":"m","params":{}})"});
  // Outgoing frames are traced with "->" and incoming frames with "<-", each in compact form.
  EXPECT_TRUE(logs.contains("trace", R"(-> {"id":1,"method":"m","params":{}})"));
  EXPECT_TRUE(logs.contains("trace", R"(<- {"id":1,"result":true})"));
}

TEST(FrameChannel, WritingToAPoolThatHungUpIsAnErrorNotASignal) {
  ScriptedServer server({close_connection()});
  FrameChannel channel = connect_channel(server.port());
  // Joining the server thread guarantees that it has already closed the connection before the
  // first write.
  server.wait();
  // The first writes may still reach the kernel; once the reset is back the
  // write fails with EPIPE instead of raising SIGPIPE.
  quarn::Result<void> written;
  // Writes up to 100 frames and stops at the first failure.
  for (int i = 0; i < 100 && written.ok(); ++i) written = channel.write_frame(Json{{"n", i}});
  ASSERT_FALSE(written.ok());
  const std::string& text = written.error().message();
  // Which of the two errors appears depends on whether the kernel reports the closed pipe or the
  // reset first.
  EXPECT_TRUE(text == "Broken pipe (os error 32)" || text == "Connection reset by peer (os error 104)") << text;
}

TEST(FrameChannel, RefusesToWorkWithoutAConnection) {
  // A default-built channel has no stream, and both directions fail with the same message.
  FrameChannel channel;
  EXPECT_EQ(channel.write_frame(Json::object()).error().message(), "not connected");
  EXPECT_EQ(channel.read_frame().error().message(), "not connected");
}

}  // namespace
}  // namespace kel_quarn_miner::pool::stratum
