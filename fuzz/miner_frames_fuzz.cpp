// The miner's frame reader over a replayed pool stream, and what each frame
// becomes: classification, mining.notify parsing, reply-id matching and the
// JSON text helpers. The input is the pool's byte stream; its first byte picks
// the frame size limit (its value mod 3) and how the stream is cut into reads
// (the rest): whole, in pieces of a fixed size, or at every line feed, with or
// without read timeouts between the reads. However the bytes are cut, the
// reader must deliver the same frames and end with the same error, except that
// a frame left waiting long enough across timeouts ends the stream early.

#include "support.hpp"

#include <kel_quarn_miner/pool/stratum/byte_stream.hpp>
#include <kel_quarn_miner/pool/stratum/frame_channel.hpp>
#include <kel_quarn_miner/pool/stratum/incoming.hpp>
#include <kel_quarn_miner/pool/stratum/json_text.hpp>
#include <kel_quarn_miner/pool/stratum/log_text.hpp>
#include <kel_quarn_miner/pool/stratum/parse_notify.hpp>

#include <quarn/json.hpp>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace stratum = kel_quarn_miner::pool::stratum;
using namespace std::string_literals;
using stratum::Json;

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  kel_fuzz::quiet_logs({"kel_quarn_miner::pool::stratum"});
  const std::string header(152, 'a');
  const std::string target = "00000000ffff" + std::string(52, '0');
  if (kel_fuzz::writing_seeds()) {
    std::vector<kel_fuzz::Seed> seeds;
    seeds.emplace_back("notify", kel_fuzz::bytes_of("\x01{\"method\":\"mining.notify\",\"params\":{\"header\":\"" + header +
                                                     "\",\"height\":7,\"job_id\":\"j1\",\"target\":\"" + target + "\"}}\n"));
    seeds.emplace_back("replies", kel_fuzz::bytes_of("\x01{\"error\":null,\"id\":1,\"result\":true}\r\n\0\0\n"
                                                      "{\"error\":{\"code\":23,\"msg\":\"low\"},\"id\":2,\"result\":null}\n"
                                                      "{\"id\":\"1\",\"result\":1.5e3}\n"s));
    seeds.emplace_back("pushes", kel_fuzz::bytes_of("\x00{"s "\"id\":9,\"method\":\"client.show_message\",\"params\":[\"hi\"]}\n"
                                                     "{\"method\":\"mining.notify\",\"params\":[1]}\n[1,2,3]\n\"x\"\n"));
    // One conversation cut four ways: at line feeds with a timeout after each read, one byte a read, seven
    // bytes a read, one byte a read with timeouts.
    const std::string conversation = "{\"error\":null,\"id\":1,\"result\":true}\n\n{\"method\":\"mining.notify\",\"params\":"
                                      "{\"header\":\"" + header + "\",\"height\":8,\"job_id\":\"j2\",\"target\":\"" + target +
                                      "\"}}\r\n{\"id\":2,\"result\":null,\"error\":[23,\"low\",null]}\n{\"id\":3";
    seeds.emplace_back("cut-lines-timeouts", kel_fuzz::bytes_of(std::string(1, char(3 * 6)) + conversation));
    seeds.emplace_back("cut-bytes", kel_fuzz::bytes_of(std::string(1, char(3 * 1 + 1)) + conversation));
    seeds.emplace_back("cut-sevens", kel_fuzz::bytes_of(std::string(1, char(3 * 2 + 2)) + conversation));
    seeds.emplace_back("cut-bytes-timeouts", kel_fuzz::bytes_of(std::string(1, char(3 * 7)) + conversation));
    seeds.emplace_back("split", kel_fuzz::bytes_of("\x02{\"id\":3,\"res" + std::string(9000, ' ') + "ult\":true}\n{\"id\""));
    kel_fuzz::write_seeds_and_exit(seeds);
  }
  return 0;
}

namespace {

using Read = stratum::ReplayByteStream::Read;

struct Cut {
  std::size_t piece = 0;  // bytes per read; 0: the whole stream in one read
  bool at_line_feeds = false;
  bool timeouts = false;  // a read timeout after every read
  std::chrono::milliseconds tick{0};  // how far the clock moves each time it is read
};

Cut cut_of(std::uint8_t selector) {
  switch ((selector / 3) % 8) {
    case 1: return {1, false, false, {}};
    case 2: return {7, false, false, {}};
    case 3: return {8191, false, false, {}};
    case 4: return {8193, false, false, {}};
    case 5: return {0, true, false, {}};
    case 6: return {0, true, true, std::chrono::seconds(1)};
    case 7: return {1, false, true, std::chrono::milliseconds(1)};
    default: return {};
  }
}

std::deque<Read> reads_of(std::string_view stream, const Cut& cut) {
  std::deque<Read> reads;
  while (!stream.empty()) {
    std::size_t n = stream.size();
    if (cut.piece != 0) n = std::min(n, cut.piece);
    if (cut.at_line_feeds) {
      const std::size_t lf = stream.find('\n');
      if (lf != std::string_view::npos) n = lf + 1;
    }
    reads.push_back(stratum::ReplayByteStream::chunk(std::string(stream.substr(0, n))));
    if (cut.timeouts) reads.push_back(stratum::ReplayByteStream::read_timeout());
    stream.remove_prefix(n);
  }
  return reads;
}

struct Outcome {
  std::vector<Json> frames;
  std::string error;
  std::size_t idle = 0;  // reads that ended without a frame
};

constexpr std::size_t kMaxFrames = 1000;

Outcome read_all(std::string_view stream, const stratum::FrameLimits& limits, const Cut& cut) {
  auto clock = std::make_shared<std::chrono::steady_clock::time_point>();
  stratum::FrameChannel channel(limits, [clock, tick = cut.tick] { return *clock += tick; });
  channel.replace_stream(std::make_unique<stratum::ReplayByteStream>(reads_of(stream, cut)));
  KEL_FUZZ_CHECK(channel.apply_read_timeout(std::chrono::milliseconds(5000)).ok());
  Outcome out;
  while (out.frames.size() < kMaxFrames) {
    auto frame = channel.read_frame();
    if (!frame.ok()) {
      out.error = frame.error().message();
      break;
    }
    if (!frame->has_value()) {
      ++out.idle;
      continue;
    }
    out.frames.push_back(std::move(**frame));
  }
  return out;
}

void check_frame(const Json& value) {
  // The writer's text reads back to the same value.
  const std::string text = stratum::to_compact_json(value);
  KEL_FUZZ_CHECK(text.find('\n') == std::string::npos);
  const auto reread = quarn::parse_json(text);
  KEL_FUZZ_CHECK(reread.ok() && *reread == value);
  (void)stratum::truncate_for_log(text);
  (void)stratum::json_debug(value);

  const stratum::Incoming incoming = stratum::classify(value);
  if (const auto* push = std::get_if<stratum::Notification>(&incoming)) {
    KEL_FUZZ_CHECK(value.is_object() && value["method"].is_string());
    if (push->method == "mining.notify") {
      auto job = stratum::parse_notify(push->params);
      if (job.ok()) {
        KEL_FUZZ_CHECK(push->params.is_object() && job->job_id == push->params["job_id"].get<std::string>());
        KEL_FUZZ_CHECK(push->params["header"].get<std::string>().size() == 152);
      }
    }
  } else if (const auto* reply = std::get_if<stratum::Response>(&incoming)) {
    KEL_FUZZ_CHECK(value.is_object() && value.contains("id"));
    for (std::uint64_t request : {0ull, 1ull, 2ull, 3ull, ~0ull}) {
      const bool match = stratum::id_matches(reply->id, request);
      KEL_FUZZ_CHECK(!match || (reply->id.is_number_integer() && reply->id.get<std::uint64_t>() == request));
    }
    (void)stratum::json_debug(reply->result);
    (void)stratum::json_debug(reply->error);
    (void)stratum::to_compact_json(reply->id);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0 || size > 100'000) return 0;
  const std::string_view stream(reinterpret_cast<const char*>(data + 1), size - 1);
  stratum::FrameLimits limits;
  if (data[0] % 3 == 1) limits.max_frame_bytes = 256;
  if (data[0] % 3 == 2) limits.max_frame_bytes = 8192;
  const Cut cut = cut_of(data[0]);

  const Outcome whole = read_all(stream, limits, Cut{});
  KEL_FUZZ_CHECK(whole.idle == 0);  // the stream ends instead of idling
  KEL_FUZZ_CHECK(!whole.error.empty() || whole.frames.size() == kMaxFrames);
  for (const auto& frame : whole.frames) check_frame(frame);
  if (cut.piece == 0 && !cut.at_line_feeds) return 0;

  const Outcome pieces = read_all(stream, limits, cut);
  if (!cut.timeouts) KEL_FUZZ_CHECK(pieces.idle == 0);
  const bool stalled = pieces.error.starts_with("pool connection stalled mid-frame");
  KEL_FUZZ_CHECK(!stalled || cut.tick > std::chrono::milliseconds(0));
  KEL_FUZZ_CHECK(pieces.frames.size() <= whole.frames.size());
  for (std::size_t i = 0; i < pieces.frames.size(); ++i) KEL_FUZZ_CHECK(pieces.frames[i] == whole.frames[i]);
  if (!stalled) {
    KEL_FUZZ_CHECK(pieces.frames.size() == whole.frames.size());
    KEL_FUZZ_CHECK(pieces.error == whole.error);
  }
  return 0;
}
