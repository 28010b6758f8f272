// The miner's frame reader over a real socket, and what each frame becomes:
// classification, mining.notify parsing, reply-id matching and the JSON text
// helpers. The input is the pool's byte stream; the first byte picks the frame
// size limit.

#include "support.hpp"

#include <kel_quarn_miner/pool/stratum/frame_channel.hpp>
#include <kel_quarn_miner/pool/stratum/incoming.hpp>
#include <kel_quarn_miner/pool/stratum/json_text.hpp>
#include <kel_quarn_miner/pool/stratum/log_text.hpp>
#include <kel_quarn_miner/pool/stratum/parse_notify.hpp>
#include <kel_quarn_miner/pool/stratum/pool_stream.hpp>

#include <sys/socket.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <string>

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
    seeds.emplace_back("split", kel_fuzz::bytes_of("\x02{\"id\":3,\"res" + std::string(9000, ' ') + "ult\":true}\n{\"id\""));
    kel_fuzz::write_seeds_and_exit(seeds);
  }
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // What a socket pair holds without a reader; longer streams add nothing new.
  if (size == 0 || size > 100'000) return 0;
  int fds[2];
  KEL_FUZZ_CHECK(::socketpair(AF_UNIX, SOCK_STREAM, 0, fds) == 0);
  const int sndbuf = 1 << 20;
  ::setsockopt(fds[1], SOL_SOCKET, SO_SNDBUF, &sndbuf, sizeof(sndbuf));
  std::size_t sent = 0;
  while (sent < size - 1) {
    const ssize_t n = ::write(fds[1], data + 1 + sent, size - 1 - sent);
    KEL_FUZZ_CHECK(n > 0);
    sent += static_cast<std::size_t>(n);
  }
  ::shutdown(fds[1], SHUT_WR);

  stratum::FrameLimits limits;
  if (data[0] % 3 == 1) limits.max_frame_bytes = 256;
  if (data[0] % 3 == 2) limits.max_frame_bytes = 8192;
  stratum::FrameChannel channel(limits);
  channel.replace_stream(stratum::PoolStream::plain(stratum::UniqueFd(fds[0])));
  KEL_FUZZ_CHECK(channel.apply_read_timeout(std::chrono::milliseconds(5000)).ok());

  for (int frames = 0; frames < 1000; ++frames) {
    auto frame = channel.read_frame();
    if (!frame.ok()) break;
    KEL_FUZZ_CHECK(frame->has_value());  // the stream ends instead of idling
    const Json& value = **frame;

    // The writer's text reads back to the same value.
    const std::string text = stratum::to_compact_json(value);
    KEL_FUZZ_CHECK(text.find('\n') == std::string::npos);
    KEL_FUZZ_CHECK(Json::parse(text) == value);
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
  ::close(fds[1]);
  return 0;
}
