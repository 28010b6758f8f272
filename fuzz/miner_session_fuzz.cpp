// The miner's Stratum client against a pool that says what the input says:
// a real loopback TCP connection whose server side sends the input and then
// closes. The client authorizes, waits for jobs, submits a share for each job
// (which runs the reply wait, with its notify handling and error mapping) and
// pings, until the connection ends.

#include "support.hpp"

#include <kel_quarn_miner/pool/stratum/stratum_client.hpp>
#include <kel_quarn_miner/pool/stratum/submission.hpp>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <thread>

namespace stratum = kel_quarn_miner::pool::stratum;
using namespace std::string_literals;
namespace pool = kel_quarn_miner::pool;

namespace {

// Holds the single listening socket shared by every run, and the loopback port the kernel gave it.
struct Listener {
  int fd = -1;
  std::uint16_t port = 0;
};

const Listener& listener() {
  // The lambda runs once, on the first call, so every input reuses one listening socket. The port
  // stays zero in addr, so bind picks a free port and getsockname reads it back into out.port.
  static const Listener l = [] {
    Listener out;
    out.fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    KEL_FUZZ_CHECK(::bind(out.fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) == 0);
    KEL_FUZZ_CHECK(::listen(out.fd, 16) == 0);
    socklen_t len = sizeof(addr);
    ::getsockname(out.fd, reinterpret_cast<sockaddr*>(&addr), &len);
    out.port = ntohs(addr.sin_port);
    return out;
  }();
  return l;
}

// One connection: send everything, close the sending side, read until the client is gone.
void serve_one(const std::uint8_t* data, std::size_t size) {
  // Runs on its own thread and blocks here until run_client connects to listener().port.
  const int fd = ::accept4(listener().fd, nullptr, nullptr, SOCK_CLOEXEC);
  if (fd < 0) return;
  std::size_t sent = 0;
  while (sent < size) {
    // MSG_NOSIGNAL turns a send to a client that has already closed into an error return instead
    // of SIGPIPE. A partial send loops on the rest.
    const ssize_t n = ::send(fd, data + sent, size - sent, MSG_NOSIGNAL);
    if (n <= 0) break;
    sent += static_cast<std::size_t>(n);
  }
  ::shutdown(fd, SHUT_WR);
  char sink[4096];
  while (::recv(fd, sink, sizeof(sink), 0) > 0) {
  }
  ::close(fd);
}

// The one proof every share carries: 32x64 with k 128 and noise rank 32, two A rows and one Merkle
// leaf of four.
pool::PlainProof small_proof() {
  pool::PlainProof p;
  p.m = 32;
  p.n = 64;
  p.k = 128;
  p.noise_rank = 32;
  p.a.row_indices = {0, 1};
  p.a.merkle.leaves.resize(1);
  p.a.merkle.leaf_indices = {0};
  p.a.merkle.leaf_count = 4;
  return p;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  kel_fuzz::quiet_logs({"kel_quarn_miner::pool::stratum"});
  // The notify line has a 152-character header and a 64-character target (12 given characters plus
  // 52 zeros), for job "j1" at height 7.
  const std::string notify = "{\"method\":\"mining.notify\",\"params\":{\"header\":\"" + std::string(152, 'b') +
                             "\",\"height\":7,\"job_id\":\"j1\",\"target\":\"00000000ffff" + std::string(52, '0') + "\"}}\n";
  // In each seed the first byte is run_client's mode and the rest is what the server sends. For
  // example, \x01 picks zstd with the legacy layout, and \x03 picks zstd with the official layout.
  if (kel_fuzz::writing_seeds()) {
    std::vector<kel_fuzz::Seed> seeds;
    seeds.emplace_back("authorize-notify-accept",
                       kel_fuzz::bytes_of("\x01{\"error\":null,\"id\":1,\"result\":true}\n" + notify +
                                          "{\"error\":null,\"id\":2,\"result\":true}\n"));
    seeds.emplace_back("notify-while-waiting-reject",
                       kel_fuzz::bytes_of("\x02" + notify + "{\"error\":null,\"id\":1,\"result\":true}\n" +
                                          "{\"id\":1,\"result\":true}\n" + notify +
                                          "{\"error\":{\"code\":23,\"msg\":\"above target\"},\"id\":2,\"result\":null}\n"
                                          "{\"error\":null,\"id\":3,\"result\":\"pong\"}\n"));
    seeds.emplace_back("authorize-refused",
                       kel_fuzz::bytes_of("\x00{"s "\"error\":{\"code\":24,\"msg\":\"no\"},\"id\":1,\"result\":null}\n"));
    seeds.emplace_back("odd-replies",
                       kel_fuzz::bytes_of("\x03{\"id\":1.0,\"result\":true}\n{\"id\":\"1\"}\n{\"id\":1,\"result\":true,\"error\":[1]}\n"));
    kel_fuzz::write_seeds_and_exit(seeds);
  }
  // The share goes out in every layout and compression the modes pick:
  // otherwise no submission would ever wait for a reply.
  for (const auto format : {pool::ProofWireFormat::LegacyDense, pool::ProofWireFormat::Official}) {
    for (const auto& compression : {pool::Compression::none(), pool::Compression::zstd(1)}) {
      KEL_FUZZ_CHECK(stratum::encode_proof(small_proof(), format, compression).ok());
    }
  }
  (void)listener();
  return 0;
}

namespace {

// The client's side of one connection; the client is gone when this returns.
void run_client(std::uint8_t mode) {
  pool::StratumConfig config;
  config.host = "127.0.0.1";
  config.port = listener().port;
  config.wallet = "fuzz-wallet";
  config.worker = "rig";
  config.agent = "fuzz/1";
  // Bit 0 of mode picks zstd level 1, bit 1 the official layout, and bit 2 a ping after each
  // submit; the other bits are ignored. For example, mode 0x05 gives zstd, the legacy layout and
  // pings.
  config.compression = (mode & 1) != 0 ? pool::Compression::zstd(1) : pool::Compression::none();
  config.wire_format = (mode & 2) != 0 ? pool::ProofWireFormat::Official : pool::ProofWireFormat::LegacyDense;
  config.proof_field = "plain_proof";
  config.report_hashrate = true;
  config.log_events = true;
  config.log_shares = true;
  stratum::StratumClient client(config);
  if (!client.connect_and_authorize().ok()) return;
  // Authorization is the first request, so it takes id 1.
  KEL_FUZZ_CHECK(client.request_counter() == 1);
  std::uint64_t last_id = client.request_counter();
  // 64 rounds bound a run whose input keeps sending jobs.
  for (int round = 0; round < 64; ++round) {
    auto event = client.next_event(std::chrono::milliseconds(5000));
    if (!event.ok()) return;
    // An event with no job loops without submitting; any error ends the run.
    if (!event->has_value()) continue;
    const pool::Job& job = **event;
    auto outcome = client.submit(pool::Share{job, 1.5e6, small_proof()});
    // Each submit takes exactly one request id, even when its outcome is an error, so this is
    // checked before the outcome.
    KEL_FUZZ_CHECK(client.request_counter() == last_id + 1);
    last_id = client.request_counter();
    if (!outcome.ok()) return;
    // Initialize has checked that small_proof encodes in every layout and compression the mode
    // bits pick.
    KEL_FUZZ_CHECK(outcome->kind() != pool::SubmitOutcome::Kind::NotSent);
    // The reject reason is formatted only to run debug_string on it.
    if (!outcome->is_accepted()) (void)pool::debug_string(outcome->reject_reason());
    if ((mode & 4) != 0) {
      auto ping = client.keepalive();
      // A keepalive also takes exactly one id.
      KEL_FUZZ_CHECK(client.request_counter() == last_id + 1);
      last_id = client.request_counter();
      if (!ping.ok()) return;
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // An empty input has no mode byte; the size cap bounds how long one run takes.
  if (size == 0 || size > 200'000) return 0;
  // The server sends everything after the mode byte on its own thread. join returns once the
  // client has closed and serve_one has drained and closed its side.
  std::thread server(serve_one, data + 1, size - 1);
  run_client(data[0]);
  server.join();
  return 0;
}
