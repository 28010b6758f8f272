// The whole miner end to end: kel-quarn-pool serve and kel-quarn-miner on
// the cpu device as real processes on loopback. The pool's fixed easy target
// makes every attempt a share, so each test needs seconds, not minutes.
#include "process.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <fstream>
#include <ostream>
#include <regex>
#include <thread>

namespace kel_quarn_pool::e2e {
namespace {

using namespace std::chrono_literals;
using Json = nlohmann::json;

constexpr auto kStartLimit = 20s;
constexpr auto kShareLimit = 90s;   // the first statistics line comes after 10 s
constexpr auto kStopLimit = 30s;    // the miner gives its GPU threads 15 s

const std::vector<std::string> kShape = {"--matrix-m", "256", "--matrix-n", "256", "--matrix-k", "1024",
                                         "--noise-rank", "256"};

class ScratchDir {
 public:
  ScratchDir() {
    std::string pattern = (std::filesystem::temp_directory_path() / "kel-quarn-e2e-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    path_ = pattern;
  }
  ~ScratchDir() {
    if (!::testing::Test::HasFailure() && std::getenv("KEL_E2E_KEEP") == nullptr) std::filesystem::remove_all(path_);
  }
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

struct Records {
  std::vector<Json> all;
  std::size_t accepted(const std::string& login_suffix = "") const {
    std::size_t n = 0;
    for (const auto& r : all) {
      const auto login = r["login"].get<std::string>();
      if (r["accepted"] == true && login.size() >= login_suffix.size() &&
          login.compare(login.size() - login_suffix.size(), login_suffix.size(), login_suffix) == 0) {
        ++n;
      }
    }
    return n;
  }
  std::size_t with_code(int code) const {
    std::size_t n = 0;
    for (const auto& r : all) n += r["code"] == code;
    return n;
  }
};

Records read_records(const std::filesystem::path& path) {
  Records out;
  std::ifstream in(path);
  for (std::string line; std::getline(in, line);) {
    if (!line.empty()) out.all.push_back(Json::parse(line));
  }
  return out;
}

// A loopback port kept for one test's pools. The test holds it bound but never
// listening, with address reuse, which lets each pool of the test (which also
// asks for reuse) bind and listen on it, while no other socket can take it,
// not even in an outage between two pools.
class ReservedPort {
 public:
  ReservedPort() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int one = 1;
    ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), len) != 0 ||
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
      throw std::runtime_error("cannot reserve a loopback port");
    }
    port_ = ntohs(addr.sin_port);
  }
  ~ReservedPort() { ::close(fd_); }
  ReservedPort(const ReservedPort&) = delete;
  ReservedPort& operator=(const ReservedPort&) = delete;
  std::uint16_t port() const { return port_; }

 private:
  int fd_ = -1;
  std::uint16_t port_ = 0;
};

// One pool at a time and the miners mining on it, with their logs in a
// scratch folder. Every pool of a rig listens on the rig's reserved port.
class Rig {
 public:
  // Starts a pool on the rig's port, at the easy target unless `extra` names
  // another. The pool serves the miners' shape (kShape, with the tile of
  // compute capability `cc`) and refuses proofs of any other. Returns the
  // pool process.
  Process& start_pool(const std::string& name, std::vector<std::string> extra = {}, const std::string& cc = "8.6") {
    std::vector<std::string> argv = {KEL_QUARN_POOL_BINARY, "serve", "--port", std::to_string(port_.port()),
                                     "--job-interval", "600",
                                     "--shares-file", (dir_.path() / (name + ".jsonl")).string(),
                                     "--tile", cc == "9.0" ? "2x64" : "16x16"};
    argv.insert(argv.end(), kShape.begin(), kShape.end());
    if (std::find(extra.begin(), extra.end(), "--share-nbits") == extra.end()) {
      argv.insert(argv.end(), {"--share-nbits", "0x2100ffff"});
    }
    argv.insert(argv.end(), extra.begin(), extra.end());
    pools_.push_back(std::make_unique<Process>(name, argv, std::map<std::string, std::string>{}, dir_.path()));
    Process& pool = *pools_.back();
    EXPECT_TRUE(pool.wait_for("listening on 127.0.0.1:" + std::to_string(port_.port()), kStartLimit)) << pool.err();
    return pool;
  }

  // Starts a miner on the cpu device against the pool at localhost (the
  // fortune dialect replaces 127.0.0.1 with its public default).
  // Both logins log their shares (the first shares of a run go to the
  // developer fee, whose window is open for the first 48 s).
  Process& start_miner(const std::string& name, const std::string& protocol, bool tls, const std::string& cc = "8.6",
                       const std::vector<std::string>& shape = kShape,
                       const std::map<std::string, std::string>& extra_env = {}) {
    std::vector<std::string> argv = {KEL_QUARN_MINER_BINARY, "--backend", "cpu", "--protocol", protocol,
                                     "--pool", "localhost:" + std::to_string(port_.port()),
                                     std::string("--pool-tls=") + (tls ? "true" : "false"),
                                     "--wallet", "e2e-wallet", "--worker", "rig"};
    argv.insert(argv.end(), shape.begin(), shape.end());
    std::map<std::string, std::string> env = {
        {"QUARN_CPU_CC", cc}, {"KEL_MINER_LOG_SHARES", "1"}, {"KEL_MINER_LOG_DEVFEE", "1"}};
    for (const auto& [key, value] : extra_env) env[key] = value;
    miners_.push_back(std::make_unique<Process>(name, argv, env, dir_.path()));
    return *miners_.back();
  }

  Records records(const std::string& pool_name) const { return read_records(dir_.path() / (pool_name + ".jsonl")); }

  bool wait_for_accepted(const std::string& pool_name, std::size_t count, std::chrono::milliseconds limit,
                         const std::string& login_suffix = "") const {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (records(pool_name).accepted(login_suffix) < count) {
      if (std::chrono::steady_clock::now() >= deadline) return false;
      std::this_thread::sleep_for(100ms);
    }
    return true;
  }


 private:
  ScratchDir dir_;
  ReservedPort port_;
  std::vector<std::unique_ptr<Process>> pools_;
  std::vector<std::unique_ptr<Process>> miners_;
};

// The largest "submitted" figure of the miner's statistics lines so far.
std::size_t submitted_in_statistics(const Process& miner) {
  const std::string log = miner.err();
  const std::regex line("Mining: total .*\\(submitted: ([0-9]+)\\)");
  std::size_t best = 0;
  for (auto it = std::sregex_iterator(log.begin(), log.end(), line); it != std::sregex_iterator(); ++it) {
    best = std::max<std::size_t>(best, std::stoul((*it)[1]));
  }
  return best;
}

bool wait_for_statistics(const Process& miner, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (submitted_in_statistics(miner) == 0) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(200ms);
  }
  return true;
}

// The longest time a share spent queued in the miner before it was submitted.
double longest_queued_seconds(const Process& miner) {
  const std::string log = miner.err();
  const std::regex line("Share accepted \\(queued ([0-9.]+)s");
  double best = 0;
  for (auto it = std::sregex_iterator(log.begin(), log.end(), line); it != std::sregex_iterator(); ++it) {
    best = std::max(best, std::stod((*it)[1]));
  }
  return best;
}

void expect_clean_stop(Process& miner) {
  miner.signal(SIGINT);
  EXPECT_EQ(miner.wait_exit(kStopLimit), std::optional<int>(0)) << miner.err();
  EXPECT_NE(miner.err().find("All miners stopped cleanly."), std::string::npos);
}

struct MiningSetup {
  const char* name;
  bool tls;
  const char* protocol;
  const char* cc;  // 9.0: the 2x64 fragment tiling
  // The pool's fixed target; null: so easy that every tile of every attempt is
  // a share (so only the first tile is ever proved).
  const char* share_nbits = nullptr;
};

// Names the setup in test listings instead of dumping its bytes.
void PrintTo(const MiningSetup& setup, std::ostream* os) { *os << setup.name; }

class MinerAndPool : public ::testing::TestWithParam<MiningSetup> {};

TEST_P(MinerAndPool, SharesAreAcceptedAndCounted) {
  const MiningSetup& s = GetParam();
  const bool fortune = std::string(s.protocol) == "fortune";
  Rig rig;
  std::vector<std::string> pool_args;
  if (s.tls) pool_args.push_back("--tls");
  if (s.share_nbits != nullptr) pool_args.insert(pool_args.end(), {"--share-nbits", s.share_nbits});
  Process& pool = rig.start_pool("pool", pool_args, s.cc);
  Process& miner = rig.start_miner("miner", s.protocol, s.tls, s.cc);

  ASSERT_TRUE(wait_for_statistics(miner, kShareLimit)) << miner.err();
  if (s.share_nbits != nullptr) ASSERT_TRUE(rig.wait_for_accepted("pool", 3, kShareLimit)) << miner.err();
  EXPECT_TRUE(pool.wait_for(s.tls ? "connected (TLS)" : "connected (plain TCP)", kStartLimit, 2));
  EXPECT_TRUE(pool.wait_for(std::string("authorized as e2e-wallet.rig (") + (fortune ? "fortune" : "lucky"), kStartLimit));
  const Records records = rig.records("pool");
  ASSERT_GT(records.accepted(), 0u);
  EXPECT_LE(submitted_in_statistics(miner), records.accepted());
  EXPECT_EQ(records.accepted(), records.all.size()) << "no share may be refused";
  EXPECT_EQ(records.with_code(23), 0u) << "no proof may be invalid";
  // At a middle target the proved tile lies anywhere in the product, not
  // only at its start (each tile hits with p = 1/64 or 1/128).
  if (s.share_nbits != nullptr) {
    EXPECT_TRUE(std::any_of(records.all.begin(), records.all.end(), [](const Json& r) { return r["tile"] != 0; }));
  }
  for (const auto& r : records.all) {
    EXPECT_EQ(r["dialect"], fortune ? "fortune" : "lucky");
    EXPECT_EQ(r["compression"], "zstd");
    EXPECT_EQ(r["tile_shape"], std::string(s.cc) == "9.0" ? "2x64" : "16x16");
    EXPECT_EQ(r["k"], 1024);
    EXPECT_EQ(r["noise_rank"], 256);
  }

  expect_clean_stop(miner);
  pool.signal(SIGINT);
  EXPECT_EQ(pool.wait_exit(kStopLimit), std::optional<int>(0));
  const Records all = rig.records("pool");
  EXPECT_NE(pool.out().find(std::to_string(all.accepted()) + " accepted, 0 rejected"), std::string::npos)
      << pool.out();
}

INSTANTIATE_TEST_SUITE_P(Setups, MinerAndPool,
                         ::testing::Values(MiningSetup{"tcp_lucky_16x16", false, "lucky", "8.6"},
                                           MiningSetup{"tls_fortune_16x16", true, "fortune", "8.6"},
                                           MiningSetup{"tls_stratum_2x64", true, "stratum", "9.0"},
                                           MiningSetup{"tcp_fortune_2x64", false, "fortune", "9.0"},
                                           // About four tiles in 256 (16x16) or 512 (2x64) meet the
                                           // target: the first hit lies anywhere in the product.
                                           MiningSetup{"tcp_lucky_16x16_middle_target", false, "lucky", "8.6",
                                                       "0x1e010000"},
                                           MiningSetup{"tcp_fortune_2x64_middle_target", false, "fortune", "9.0",
                                                       "0x1e010000"}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(MinerAndPoolEndToEnd, TheDeveloperFeeLoginHasItsOwnJobs) {
  Rig rig;
  Process& pool = rig.start_pool("pool");
  Process& miner = rig.start_miner("miner", "lucky", false);
  // With one GPU the fee window is open for the first 48 s once a fee job is there.
  ASSERT_TRUE(rig.wait_for_accepted("pool", 1, kShareLimit, ".devfee")) << pool.err();
  EXPECT_TRUE(pool.wait_for(".devfee (lucky dialect", kStartLimit));
  const std::string log = miner.err();
  std::smatch user, fee;
  ASSERT_TRUE(std::regex_search(log, user, std::regex("\\]  New job: id=([0-9a-f]+)"))) << log;
  ASSERT_TRUE(std::regex_search(log, fee, std::regex("\\] devfee New job: id=([0-9a-f]+)"))) << log;
  EXPECT_NE(user[1], fee[1]);
  expect_clean_stop(miner);
}

TEST(MinerAndPoolEndToEnd, TheUsersLoginAndTheDeveloperFeeLoginEachGetTheirShares) {
  Rig rig;
  Process& pool = rig.start_pool("pool");
  // Two GPUs: the first mines the fee login in its window (the first 48 s),
  // the second's window opens only 1200 s after its start, so it mines the
  // user's login meanwhile.
  Process& miner = rig.start_miner("miner", "lucky", false, "8.6", kShape, {{"QUARN_CPU_DEVICES", "2"}});
  ASSERT_TRUE(rig.wait_for_accepted("pool", 1, kShareLimit, "e2e-wallet.rig")) << pool.err() << miner.err();
  ASSERT_TRUE(rig.wait_for_accepted("pool", 1, kShareLimit, ".devfee")) << pool.err() << miner.err();
  // Each login reports its part of the measured rate (0.98 and 0.02) from
  // the first statistics on, 10 s after the start, inside the fee window.
  const auto last_rate = [&rig](const std::string& login_suffix) {
    double rate = 0;
    for (const auto& r : rig.records("pool").all) {
      const auto login = r["login"].get<std::string>();
      if (login.ends_with(login_suffix) && r["hs"].is_number() && r["hs"].get<double>() > 0) rate = r["hs"];
    }
    return rate;
  };
  const auto deadline = std::chrono::steady_clock::now() + kShareLimit;
  while ((last_rate("e2e-wallet.rig") == 0 || last_rate(".devfee") == 0) && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(200ms);
  }
  const double user_rate = last_rate("e2e-wallet.rig");
  const double devfee_rate = last_rate(".devfee");
  ASSERT_GT(user_rate, 0) << pool.err();
  ASSERT_GT(devfee_rate, 0) << pool.err();
  // Measured at different moments, so only roughly 49 to 1 (swapped: 1 to 49).
  EXPECT_GT(user_rate / devfee_rate, 49.0 / 4);
  EXPECT_LT(user_rate / devfee_rate, 49.0 * 4);

  const Records records = rig.records("pool");
  EXPECT_EQ(records.accepted(), records.all.size()) << "no share may be refused";
  for (const auto& r : records.all) {
    const auto login = r["login"].get<std::string>();
    EXPECT_TRUE(login == "e2e-wallet.rig" || login.ends_with(".devfee")) << login;
  }
  expect_clean_stop(miner);
}

// Kills the pool after some shares, lets the miner mine on without it, and
// starts a pool on the same port again.
struct Outage {
  Rig rig;
  Process* miner = nullptr;
  Process* second = nullptr;

  void run(const std::vector<std::string>& pool_args) {
    Process& first = rig.start_pool("first", pool_args);
    miner = &rig.start_miner("miner", "lucky", false);
    ASSERT_TRUE(rig.wait_for_accepted("first", 3, kShareLimit)) << first.err();
    first.signal(SIGKILL);
    ASSERT_TRUE(first.wait_exit(kStopLimit).has_value());
    ASSERT_TRUE(miner->wait_for("retrying in 5s", kStartLimit)) << miner->err();
    std::this_thread::sleep_for(1s);
    second = &rig.start_pool("second", pool_args);
    ASSERT_TRUE(rig.wait_for_accepted("second", 1, kShareLimit)) << second->err() << miner->err();
  }
};

TEST(MinerAndPoolEndToEnd, SharesFoundWhileThePoolWasDownAreSubmittedToItsSameJobAfterwards) {
  Outage outage;
  outage.run({"--seed", "e2e"});  // the restarted pool hands out the same headers
  ASSERT_FALSE(::testing::Test::HasFatalFailure());
  // Mined during the outage (at least the 5 s reconnect delay), accepted after it.
  EXPECT_GE(longest_queued_seconds(*outage.miner), 2.0) << outage.miner->err();
  const Records second = outage.rig.records("second");
  EXPECT_EQ(second.with_code(21), 0u);
  EXPECT_EQ(second.accepted(), second.all.size());
  expect_clean_stop(*outage.miner);
}

TEST(MinerAndPoolEndToEnd, ANewJobDiscardsProofsOfTheOldHeaderInsteadOfSubmittingThem) {
  Outage outage;
  outage.run({});  // the restarted pool hands out new random headers
  ASSERT_FALSE(::testing::Test::HasFatalFailure());
  EXPECT_TRUE(outage.miner->wait_for("Discarding share for stale job", kStartLimit)) << outage.miner->err();
  // Nothing mined for the old headers reached the new pool, which knows none of their jobs.
  const Records second = outage.rig.records("second");
  EXPECT_EQ(second.with_code(21), 0u);
  EXPECT_EQ(second.accepted(), second.all.size());
  EXPECT_LT(longest_queued_seconds(*outage.miner), 2.0);
  expect_clean_stop(*outage.miner);
}

TEST(MinerAndPoolEndToEnd, OneInterruptStopsCleanlyAndASecondStopsAtOnce) {
  Rig rig;
  Process& pool = rig.start_pool("pool");
  Process& calm = rig.start_miner("calm", "lucky", false);
  ASSERT_TRUE(rig.wait_for_accepted("pool", 1, kShareLimit)) << calm.err();
  expect_clean_stop(calm);

  // Attempts of seconds, so that the second signal comes while the first
  // still waits for the attempt in flight: m 272 is no multiple of 256, which
  // keeps the fast fused product off.
  Process& hasty = rig.start_miner("hasty", "lucky", false, "8.6",
                                   {"--matrix-m", "272", "--matrix-n", "2048", "--matrix-k", "4096", "--noise-rank", "256"});
  ASSERT_TRUE(hasty.wait_for("New job", kStartLimit)) << hasty.err();
  std::this_thread::sleep_for(500ms);
  hasty.signal(SIGINT);
  // Once the miner says so the first signal has been taken (two pending
  // signals of one kind would merge into one).
  ASSERT_TRUE(hasty.wait_for("Shutting down", kStopLimit, 1, 5ms)) << hasty.err();
  hasty.signal(SIGINT);
  EXPECT_EQ(hasty.wait_exit(kStopLimit), std::optional<int>(130)) << hasty.err();
  EXPECT_EQ(hasty.err().find("All miners stopped cleanly."), std::string::npos);

  pool.signal(SIGINT);
  EXPECT_EQ(pool.wait_exit(kStopLimit), std::optional<int>(0));
  EXPECT_NE(pool.out().find("shares: "), std::string::npos);
}

}  // namespace
}  // namespace kel_quarn_pool::e2e
