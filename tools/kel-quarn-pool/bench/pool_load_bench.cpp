// The pool under load, as a separate process on loopback: many miner
// connections authorize and submit a mix of genuine, duplicate and invalid
// shares for a bounded time, then the same with some of the connections
// hostile (tiles of another size, TLS handshakes dribbled a byte at a time,
// floods of empty, malformed and deeply nested lines). Reports the shares
// answered per second, the client-side latency of each kind, any genuine
// share refused or left unanswered, and the pool's peak resident memory.
//
//   kel_pool_load_bench [--seconds 30] [--connections 200] [--hostile 50] [--think-ms 2000] [--plain]
//
// With --hostile 0 only the quiet run is made; otherwise the quiet run and
// then the hostile one, each against a pool process of its own.
#include "support/share_fixture.hpp"

#include <kel_quarn_miner/pool/stratum/submission.hpp>
#include <zk_pow/gpu/proof.hpp>
#include <zk_pow/reference/keys.hpp>
#include <zk_pow/reference/tail.hpp>

#include <nlohmann/json.hpp>
#include <openssl/err.h>
#include <openssl/ssl.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <mutex>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#ifndef KEL_QUARN_POOL_BINARY
// This is the pool executable that start_pool runs; a build can define another path.
#define KEL_QUARN_POOL_BINARY "kel-quarn-pool"
#endif

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using Json = nlohmann::json;
using kel_quarn_pool::testing::Shape;
using kel_quarn_pool::testing::Tiling;
namespace proof = zk_pow::gpu::proof;

// The default shape's tile (16x16 at k = 16384, rank 1024) in a product small
// enough for the clients to prove on the CPU.
constexpr Shape kShape{64, 256, 16384, 1024, 16, 16, Tiling::Contiguous};
// This tail length is passed both to tail_values and to the TailAMerkleCache that proves over
// those values.
constexpr std::uint64_t kTailLen = 16;
// prove makes one more proof than this number, and corrupts that last one to serve as the invalid
// share.
constexpr std::size_t kGenuinePerConnection = 24;

// These defaults match the usage line. TLS is used unless --plain is given.
struct Options {
  int seconds = 30;
  int connections = 200;
  int hostile = 50;
  int think_ms = 2000;
  bool tls = true;
};

// ---------------------------------------------------------------- the pool

struct PoolProcess {
  // The value stays -1 until start_pool forks; the child sees 0.
  pid_t pid = -1;
  std::uint16_t port = 0;
};

// Binding to port 0 on loopback lets the kernel choose an unused port. The socket is closed again
// so the pool can bind the port itself.
std::uint16_t free_port() {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a));
  socklen_t len = sizeof(a);
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  ::close(fd);
  return ntohs(a.sin_port);
}

// This returns -1 if the connection fails. Without TCP_NODELAY, small request lines could wait in
// the send buffer. The 60 s receive timeout bounds every blocking read in line(), reply() and
// notify().
int connect_to(std::uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)) != 0) {
    ::close(fd);
    return -1;
  }
  const int one = 1;
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
  const timeval tv{60, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
  // A flood that the pool has stopped reading must not outlive the run.
  const timeval send_tv{2, 0};
  setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &send_tv, sizeof(send_tv));
  return fd;
}

// The child silences its output and execs the pool with the fixed shape, tile, share difficulty
// and a one-hour job interval. The parent then polls with plain TCP connects, up to 100 times at
// 100 ms intervals (about 10 s), before giving up and ending the bench.
PoolProcess start_pool(bool tls) {
  PoolProcess p;
  p.port = free_port();
  const std::string port = std::to_string(p.port);
  const std::string m = std::to_string(kShape.m), n = std::to_string(kShape.n), k = std::to_string(kShape.k),
                    rank = std::to_string(kShape.rank);
  std::vector<std::string> args{KEL_QUARN_POOL_BINARY, "serve",        "--host",        "127.0.0.1",  "--port",
                                port,                  "--matrix-m",   m,               "--matrix-n", n,
                                "--matrix-k",          k,              "--noise-rank",  rank,         "--tile",
                                "16x16",               "--share-nbits", "0x2100ffff",   "--job-interval", "3600"};
  if (tls) args.push_back("--tls");
  p.pid = ::fork();
  if (p.pid == 0) {
    ::setenv("SPDLOG_LEVEL", "error", 1);  // a log line per share would be much of the pool's work
    const int null = ::open("/dev/null", O_WRONLY);
    ::dup2(null, 1);
    ::dup2(null, 2);
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    ::execv(argv[0], argv.data());
    // Reached only when execv fails. _Exit skips atexit handlers and stdio buffers inherited from
    // the parent.
    std::_Exit(127);
  }
  for (int i = 0; i < 100; ++i) {
    const int fd = connect_to(p.port);
    if (fd >= 0) {
      ::close(fd);
      return p;
    }
    std::this_thread::sleep_for(100ms);
  }
  std::fprintf(stderr, "the pool did not start\n");
  std::exit(1);
}

// VmHWM is the peak resident size in kB. stol skips the spaces after the 6-character prefix and
// stops at " kB". The value must be read before stop_pool reaps the process, and -1 means the line
// was not found.
long peak_rss_kib(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(status, line);) {
    if (line.rfind("VmHWM:", 0) == 0) return std::stol(line.substr(6));
  }
  return -1;
}

// SIGINT asks the pool to shut down; waitpid blocks until it exits and reaps it.
void stop_pool(const PoolProcess& p) {
  ::kill(p.pid, SIGINT);
  int status = 0;
  ::waitpid(p.pid, &status, 0);
}

// ---------------------------------------------------------------- a client

SSL_CTX* client_tls() {
  // Built once, on first use, and shared by every client thread. The pool's certificate is not
  // verified.
  static SSL_CTX* ctx = [] {
    SSL_CTX* c = SSL_CTX_new(TLS_client_method());
    SSL_CTX_set_verify(c, SSL_VERIFY_NONE, nullptr);
    return c;
  }();
  return ctx;
}

class Client {
 public:
  // A failed connect or a failed handshake leaves fd_ at -1, which ok() reports.
  Client(std::uint16_t port, bool tls) : fd_(connect_to(port)) {
    if (fd_ < 0 || !tls) return;
    ssl_ = SSL_new(client_tls());
    SSL_set_fd(ssl_, fd_);
    if (SSL_connect(ssl_) != 1) {
      SSL_free(ssl_);
      ssl_ = nullptr;
      ::close(fd_);
      fd_ = -1;
    }
  }
  ~Client() {
    if (ssl_ != nullptr) SSL_free(ssl_);
    if (fd_ >= 0) ::close(fd_);
  }
  bool ok() const { return fd_ >= 0; }

  // Partial writes are retried until the whole text is written. A send that stalls past the 2 s
  // send timeout, or a closed peer, returns false.
  bool send(const std::string& text) {
    std::size_t done = 0;
    while (done < text.size()) {
      const int n = ssl_ != nullptr ? SSL_write(ssl_, text.data() + done, static_cast<int>(text.size() - done))
                                    : static_cast<int>(::send(fd_, text.data() + done, text.size() - done, MSG_NOSIGNAL));
      if (n <= 0) return false;
      done += static_cast<std::size_t>(n);
    }
    return true;
  }
  // Reads whatever is there without waiting (floods drain their replies).
  void drain() {
    char buf[65536];
    if (ssl_ != nullptr) {
      // Under TLS only data already decrypted in the SSL buffer is read, so this does not block on
      // the socket.
      while (SSL_pending(ssl_) > 0 && SSL_read(ssl_, buf, sizeof(buf)) > 0) {
      }
      return;
    }
    while (::recv(fd_, buf, sizeof(buf), MSG_DONTWAIT) > 0) {
    }
  }
  // Returns the next line without its '\n' and keeps any bytes after it for later calls. It
  // returns nullopt on end of stream, an error or the receive timeout.
  std::optional<std::string> line() {
    for (;;) {
      const auto nl = buffer_.find('\n');
      if (nl != std::string::npos) {
        std::string l = buffer_.substr(0, nl);
        buffer_.erase(0, nl + 1);
        return l;
      }
      char buf[65536];
      const int n = ssl_ != nullptr ? SSL_read(ssl_, buf, sizeof(buf))
                                    : static_cast<int>(::recv(fd_, buf, sizeof(buf), 0));
      if (n <= 0) return std::nullopt;
      buffer_.append(buf, static_cast<std::size_t>(n));
    }
  }
  // The reply to request `id`, skipping announcements.
  std::optional<Json> reply(int id) {
    for (;;) {
      auto l = line();
      if (!l) return std::nullopt;
      // Parsing without exceptions turns malformed lines into a discarded value, which fails
      // is_object and is skipped.
      Json j = Json::parse(*l, nullptr, false);
      if (j.is_object() && j.contains("id") && j["id"] == id) return j;
    }
  }
  // Lines that come before the first mining.notify, replies included, are consumed and lost.
  std::optional<Json> notify() {
    for (;;) {
      auto l = line();
      if (!l) return std::nullopt;
      Json j = Json::parse(*l, nullptr, false);
      if (j.is_object() && j.value("method", "") == "mining.notify") return j["params"];
    }
  }

 private:
  int fd_ = -1;
  SSL* ssl_ = nullptr;
  std::string buffer_;
};

// The request id is always 1. Each index gets its own wallet, so every connection is a separate
// login; hostile clients use 10000 + index to keep theirs apart.
std::string authorize_line(int index) {
  return Json{{"id", 1},
              {"method", "mining.authorize"},
              {"params", {{"agent", "load-bench/1"}, {"type", "zstd"}, {"wallet", "w" + std::to_string(index)}}}}
             .dump() +
         "\n";
}

std::string submit_line(int id, const std::string& job_id, const std::string& base64) {
  return Json{{"id", id}, {"method", "mining.submit"}, {"params", {{"job_id", job_id}, {"plain_proof", base64}}}}.dump() +
         "\n";
}

// Every share uses the legacy dense wire format with zstd level 1, and is sent as base64 text.
std::string encode(const zk_pow::ffi::PlainProof& p) {
  return kel_quarn_miner::pool::stratum::encode_proof(p, zk_pow::ffi::ProofWireFormat::LegacyDense,
                                                      kel_quarn_miner::pool::Compression::zstd(1))
      .value()
      .base64;
}

// The genuine proofs of one login's job: distinct tiles of distinct attempts,
// and one corrupted proof (a byte of A changed: refused only after hashing).
struct Payloads {
  std::string job_id;
  std::vector<std::string> genuine;
  std::string invalid;
};

// The job id and header come from the notify. The header's hex is decoded two characters per byte.
// Proof i uses attempt i and tile i % tile_count, so the tiles differ while i stays below the tile
// count.
Payloads prove(const Json& notify) {
  Payloads out;
  out.job_id = notify["job_id"].get<std::string>();
  kel_quarn_pool::testing::Header header{};
  const std::string hex = notify["header"].get<std::string>();
  for (std::size_t i = 0; i < header.size(); ++i) header[i] = static_cast<std::uint8_t>(std::stoi(hex.substr(2 * i, 2), nullptr, 16));
  const auto job_key = zk_pow::reference::job_key(header, kel_quarn_pool::testing::configuration_of(kShape).to_bytes());
  const auto tail_cache = proof::TailAMerkleCache::create(kShape.m, kShape.k, job_key, kTailLen);
  const auto zero_b = proof::ZeroMatrixMerkleCache::create(kShape.n, kShape.k, job_key);
  const proof::HitGeometry geometry{kShape.m, kShape.n, kShape.k, kShape.rank, kShape.h, kShape.w, false, job_key};
  for (std::size_t i = 0; i <= kGenuinePerConnection; ++i) {
    const auto values = zk_pow::reference::tail_values(job_key, zk_pow::reference::LaneNonce{1, 2, 3}, i, kTailLen);
    const std::uint64_t tile = i % kShape.tile_count();
    const auto origin = zk_pow::reference::tile_origin(kShape, tile);
    const zk_pow::gpu::ProofGpuData hit{static_cast<std::uint32_t>(tile), static_cast<std::uint32_t>(origin.row),
                                        static_cast<std::uint32_t>(origin.col), 0};
    const std::span<const std::uint8_t> tail(reinterpret_cast<const std::uint8_t*>(values.data()), values.size());
    auto p = tail_cache.build_proof(geometry, hit, tail, 1000 + i, zero_b).value();
    // The final iteration, i equal to kGenuinePerConnection, flips one bit in the first A leaf.
    if (i == kGenuinePerConnection) {
      p.a.merkle.leaves[0][1] ^= 1;
      out.invalid = encode(p);
    } else {
      out.genuine.push_back(encode(p));
    }
  }
  return out;
}

// ---------------------------------------------------------------- the run

enum Kind { Genuine, Duplicate, Invalid, kKinds };
// Indexed by Kind, so the order must match the enum.
const char* kKindNames[] = {"genuine", "duplicate", "invalid"};

// One instance is shared by every miner and hostile thread, and all updates take the mutex.
struct Stats {
  std::mutex mutex;
  std::vector<double> latency_ms[kKinds];
  std::size_t answered = 0;
  std::size_t genuine_refused = 0;
  std::size_t genuine_lost = 0;
  std::size_t unexpected = 0;
  std::size_t hostile_actions = 0;
};

// Each miner has its own login, job and proofs. A failed connect or authorize counts as one lost
// genuine share.
void miner(int index, const Options& o, std::uint16_t port, Clock::time_point start, Clock::time_point end,
           const Payloads& payloads, Stats& stats) {
  Client c(port, o.tls);
  if (!c.ok() || !c.send(authorize_line(index)) || !c.reply(1)) {
    std::lock_guard lock(stats.mutex);
    ++stats.genuine_lost;
    return;
  }
  // Seeding with the index makes each miner's choices repeatable. The first submission is delayed
  // by 0..think_ms-1 ms past start, which staggers the miners.
  std::mt19937 rng(static_cast<unsigned>(index));
  std::this_thread::sleep_until(start + std::chrono::milliseconds(rng() % std::max(1, o.think_ms)));
  std::size_t next_genuine = 0;
  int id = 1;
  while (Clock::now() < end) {
    // Rolls 0-5 choose genuine (60%), 6-7 duplicate (20%) and 8-9 invalid (20%). A duplicate needs
    // an earlier genuine share, so it becomes genuine at first. Once all 24 genuine proofs are
    // sent, a genuine roll becomes a duplicate.
    const unsigned roll = rng() % 10;
    Kind kind = roll < 6 ? Genuine : roll < 8 ? Duplicate : Invalid;
    if (kind == Duplicate && next_genuine == 0) kind = Genuine;
    if (kind == Genuine && next_genuine == payloads.genuine.size()) kind = Duplicate;
    const std::string& text = kind == Genuine     ? payloads.genuine[next_genuine]
                              : kind == Duplicate ? payloads.genuine[rng() % next_genuine]
                                                  : payloads.invalid;
    ++id;
    const auto sent_at = Clock::now();
    const bool sent = c.send(submit_line(id, payloads.job_id, text));
    // A failed send is treated as an unanswered request.
    const auto r = sent ? c.reply(id) : std::nullopt;
    const double ms = std::chrono::duration<double, std::milli>(Clock::now() - sent_at).count();
    {
      std::lock_guard lock(stats.mutex);
      // A missing reply ends this miner's run, since its connection can no longer be trusted to
      // answer in order.
      if (!r) {
        if (kind == Genuine) ++stats.genuine_lost;
        return;
      }
      ++stats.answered;
      stats.latency_ms[kind].push_back(ms);
      const bool accepted = (*r)["result"] == true;
      const int code = (*r)["error"].is_object() ? (*r)["error"].value("code", 0) : 0;
      if (kind == Genuine) {
        if (!accepted) ++stats.genuine_refused;
      } else if (accepted || code != (kind == Duplicate ? 22 : 23)) {
        ++stats.unexpected;
      }
    }
    if (kind == Genuine) ++next_genuine;
    // The pause lies between think_ms/2 and 1.5 * think_ms: with 2000 ms, it is 1000..2999 ms.
    std::this_thread::sleep_for(std::chrono::milliseconds(o.think_ms / 2 + static_cast<int>(rng() % std::max(1, o.think_ms))));
  }
}

// index % 4 chooses the behaviour. 0 submits the oversized share and waits for each answer. 1
// sends a slow handshake under TLS, and otherwise floods empty lines like 2. 3 sends malformed and
// deeply nested lines. After any failure the client reconnects while time remains.
void hostile(int index, const Options& o, std::uint16_t port, Clock::time_point end, const std::string& oversized,
             Stats& stats) {
  std::size_t actions = 0;
  const int kind = index % 4;
  // The id is an array nested 50,000 levels deep.
  const std::string nested = R"({"id":)" + std::string(50'000, '[') + std::string(50'000, ']') + R"(,"method":"x"})" "\n";
  const std::string empty_lines(64 * 1024, '\n');
  // The first line is 4000 open braces. The second is a submit holding a number outside double
  // range. The third is not JSON at all.
  const std::string garbage = std::string(4000, '{') + "\n" + "{\"id\":1,\"method\":\"mining.submit\",\"params\":{\"hs\":1e999}}\n" +
                              "not json at all\n";
  while (Clock::now() < end) {
    if (kind == 1 && o.tls) {  // a TLS handshake, one byte a second
      const int fd = connect_to(port);
      if (fd < 0) continue;
      const std::string hello("\x16\x03\x01\x02\x00\x01\x00\x01\xfc\x03\x03", 11);
      // The connection stays open, sending one byte per second of this fixed 11-byte sequence,
      // cycling, until the run ends. Each byte counts as one action.
      for (std::size_t i = 0; Clock::now() < end; ++i) {
        if (::send(fd, &hello[i % hello.size()], 1, MSG_NOSIGNAL) != 1) break;
        ++actions;
        std::this_thread::sleep_for(1s);
      }
      ::close(fd);
      continue;
    }
    // The other behaviours first authorize and take the job id from the notify, so their traffic
    // reaches the request handling.
    Client c(port, o.tls);
    if (!c.ok() || !c.send(authorize_line(10'000 + index))) continue;
    const auto notify = c.notify();
    if (!notify) continue;
    const std::string job_id = (*notify)["job_id"].get<std::string>();
    int id = 1;
    while (Clock::now() < end) {
      bool sent = false;
      if (kind == 0) {  // tiles of another shape, answer awaited
        sent = c.send(submit_line(++id, job_id, oversized)) && c.reply(id).has_value();
      } else if (kind == 2 || kind == 1) {
        sent = c.send(empty_lines);
      } else {
        sent = c.send(garbage) && c.send(nested);
        c.drain();
      }
      // Once a write fails, the loop leaves to reconnect.
      if (!sent) break;
      ++actions;
    }
  }
  std::lock_guard lock(stats.mutex);
  stats.hostile_actions += actions;
}

// The vector is taken by value so sorting leaves the caller's copy alone. The index is floor(p *
// n), clamped to n - 1: with 200 samples, p99 is element 198. An empty vector gives 0.
double percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, static_cast<std::size_t>(p * static_cast<double>(v.size())))];
}

struct Result {
  double genuine_p99 = 0;
};

// Each run starts a fresh pool, so the quiet and hostile runs do not share state. The miners are
// the connections left after the hostile ones.
Result run(const Options& o, int hostile_count, const std::string& oversized) {
  const PoolProcess pool = start_pool(o.tls);
  const int miners = o.connections - hostile_count;
  std::printf("\n== %d connections, %d of them hostile, %d s, %s ==\n", o.connections, hostile_count, o.seconds,
              o.tls ? "TLS" : "plain TCP");
  // Every miner's job comes first, then its proofs (made before the clock starts).
  std::vector<Payloads> payloads(static_cast<std::size_t>(miners));
  {
    std::vector<std::thread> setup;
    std::atomic<int> next{0};
    // Two setup threads take miner indices from a shared counter. Each thread authorizes, waits
    // for the reply to id 1, then proves against the notify. Each setup connection closes when its
    // Client goes out of scope.
    for (int t = 0; t < 2; ++t) {
      setup.emplace_back([&] {
        for (int i; (i = next++) < miners;) {
          Client c(pool.port, o.tls);
          c.send(authorize_line(i));
          c.reply(1);
          payloads[static_cast<std::size_t>(i)] = prove(c.notify().value());
        }
      });
    }
    for (auto& t : setup) t.join();
  }
  Stats stats;
  // A one-second margin lets every thread be created before the measured window opens.
  const auto start = Clock::now() + 1s;
  const auto end = start + std::chrono::seconds(o.seconds);
  std::vector<std::thread> threads;
  for (int i = 0; i < miners; ++i) {
    threads.emplace_back(miner, i, std::cref(o), pool.port, start, end, std::cref(payloads[static_cast<std::size_t>(i)]),
                         std::ref(stats));
  }
  for (int i = 0; i < hostile_count; ++i) {
    threads.emplace_back([&, i] {
      std::this_thread::sleep_until(start);
      hostile(i, o, pool.port, end, oversized, stats);
    });
  }
  for (auto& t : threads) t.join();
  // Elapsed time is measured until every thread has joined, so it can exceed o.seconds by the time
  // the last replies take.
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  // The peak memory must be read while the pool process still exists.
  const long rss = peak_rss_kib(pool.pid);
  stop_pool(pool);

  std::printf("shares answered: %zu (%.1f/s)\n", stats.answered, static_cast<double>(stats.answered) / seconds);
  for (int k = 0; k < kKinds; ++k) {
    const auto& v = stats.latency_ms[k];
    std::printf("  %-9s %6zu  latency p50 %7.1f ms  p99 %7.1f ms  max %7.1f ms\n", kKindNames[k], v.size(),
                percentile(v, 0.5), percentile(v, 0.99), v.empty() ? 0.0 : *std::max_element(v.begin(), v.end()));
  }
  std::printf("genuine refused: %zu, genuine unanswered: %zu, other unexpected verdicts: %zu\n", stats.genuine_refused,
              stats.genuine_lost, stats.unexpected);
  if (hostile_count > 0) std::printf("hostile actions: %zu\n", stats.hostile_actions);
  std::printf("pool peak RSS: %.1f MiB\n", static_cast<double>(rss) / 1024);
  // Only the genuine p99 is carried out, for main's ratio between the runs.
  return Result{percentile(stats.latency_ms[Genuine], 0.99)};
}

}  // namespace

int main(int argc, char** argv) {
  ::signal(SIGPIPE, SIG_IGN);
  // Line buffering makes each report line appear as soon as it is printed, even when output is
  // piped.
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  Options o;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    // A flag given last, with no value after it, gets 0; a value that is not a number also becomes
    // 0 through atoi.
    auto value = [&] { return i + 1 < argc ? std::atoi(argv[++i]) : 0; };
    if (a == "--seconds") o.seconds = value();
    else if (a == "--connections") o.connections = value();
    else if (a == "--hostile") o.hostile = value();
    else if (a == "--think-ms") o.think_ms = value();
    else if (a == "--plain") o.tls = false;
    else {
      std::fprintf(stderr, "usage: %s [--seconds N] [--connections N] [--hostile N] [--think-ms N] [--plain]\n", argv[0]);
      return 2;
    }
  }
  // A 256x256 tile at k = 63488: tens of KB on the wire, seconds of work for a pool that did not check the shape first.
  const Shape big{256, 256, 63488, 256, 256, 256, Tiling::Contiguous};
  // Built once and shared by every hostile kind-0 client in both runs.
  const std::string oversized =
      encode(kel_quarn_pool::testing::tail_proof(kel_quarn_pool::testing::test_header(3), big, 1, 0));
  std::printf("shape m=%llu n=%llu k=%llu rank=%llu tile 16x16; oversized submission %zu B of base64\n",
              static_cast<unsigned long long>(kShape.m), static_cast<unsigned long long>(kShape.n),
              static_cast<unsigned long long>(kShape.k), static_cast<unsigned long long>(kShape.rank), oversized.size());
  // The quiet run always comes first, so its p99 can serve as the baseline.
  const Result quiet = run(o, 0, oversized);
  if (o.hostile > 0) {
    const Result loud = run(o, o.hostile, oversized);
    // A ratio above 1 means genuine shares were slower under hostile load. It prints 0 when the
    // quiet run recorded no genuine latency.
    std::printf("\ngenuine p99 under attack / quiet: %.2f\n", quiet.genuine_p99 > 0 ? loud.genuine_p99 / quiet.genuine_p99 : 0.0);
  }
  return 0;
}
