// Unattended operation end to end: kel-quarn-pool serve and kel-quarn-miner on
// the cpu device as real processes on loopback — a configuration file with
// failover pools, a pinned pool certificate, the GPU watchdog and benchmark
// mode. The pools' fixed easy target makes every attempt a share.
#include "process.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <csignal>
#include <cstdlib>
#include <fstream>
#include <regex>
#include <thread>

namespace kel_quarn_pool::e2e {
namespace {

using namespace std::chrono_literals;
using Json = nlohmann::json;

// Time limits for a process to start listening or report, for shares to arrive, and for a process
// to exit.
constexpr auto kStartLimit = 20s;
constexpr auto kShareLimit = 60s;
constexpr auto kStopLimit = 30s;

// A small shape given to every pool and miner here, so that attempts stay cheap and pool and
// miners agree on the shape.
const std::vector<std::string> kShape = {"--matrix-m", "256", "--matrix-n", "256", "--matrix-k", "1024",
                                         "--noise-rank", "256"};

// A unique temporary folder for one test's files. It is removed on destruction unless the current
// test failed or KEL_E2E_KEEP is set, which leaves the logs and share files for inspection.
class Scratch {
 public:
  Scratch() {
    std::string pattern = (std::filesystem::temp_directory_path() / "kel-quarn-unattended-XXXXXX").string();
    // mkdtemp replaces the trailing XXXXXX in place, which is why the writable pattern string
    // becomes the path.
    if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    path_ = pattern;
  }
  ~Scratch() {
    if (!::testing::Test::HasFailure() && std::getenv("KEL_E2E_KEEP") == nullptr) std::filesystem::remove_all(path_);
  }
  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path operator/(const std::string& name) const { return path_ / name; }

 private:
  std::filesystem::path path_;
};

// Counts lines of the shares file whose "accepted" field is true, skipping empty lines. A file
// that does not exist yet gives 0, because the stream fails and the loop never runs.
std::size_t accepted_in(const std::filesystem::path& shares) {
  std::ifstream in(shares);
  std::size_t n = 0;
  for (std::string line; std::getline(in, line);) {
    if (!line.empty() && Json::parse(line)["accepted"] == true) ++n;
  }
  return n;
}

// Polls every 100 ms. The count is checked before the deadline, so a share that lands just before
// the limit still counts.
bool wait_accepted(const std::filesystem::path& shares, std::size_t count, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (accepted_in(shares) < count) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(100ms);
  }
  return true;
}

// Starts kel-quarn-pool serve at the miners' shape; `port` 0 takes a free one,
// which is returned.
std::unique_ptr<Process> start_pool(const Scratch& dir, const std::string& name, std::uint16_t& port,
                                    std::vector<std::string> extra = {}) {
  // 0x2100ffff is the fixed easy target that makes every attempt a share. The long job interval
  // keeps the job steady during a test, and each pool writes shares to <name>.jsonl.
  std::vector<std::string> argv = {KEL_QUARN_POOL_BINARY, "serve", "--port", std::to_string(port),
                                   "--share-nbits", "0x2100ffff", "--job-interval", "600",
                                   "--shares-file", (dir / (name + ".jsonl")).string()};
  // The pool serves the miners' shape and refuses proofs of any other.
  argv.insert(argv.end(), kShape.begin(), kShape.end());
  // Extra options such as TLS go after the shape.
  argv.insert(argv.end(), extra.begin(), extra.end());
  auto pool = std::make_unique<Process>(name, argv, std::map<std::string, std::string>{}, dir.path());
  EXPECT_TRUE(pool->wait_for("listening on", kStartLimit)) << pool->err();
  std::smatch m;
  const std::string log = pool->err();
  if (std::regex_search(log, m, std::regex("listening on 127\\.0\\.0\\.1:([0-9]+)"))) {
    port = static_cast<std::uint16_t>(std::stoi(m[1]));
  }
  return pool;
}

std::unique_ptr<Process> start_miner(const Scratch& dir, const std::string& name, std::vector<std::string> args,
                                     std::map<std::string, std::string> env = {}) {
  std::vector<std::string> argv = {KEL_QUARN_MINER_BINARY};
  argv.insert(argv.end(), args.begin(), args.end());
  // emplace leaves keys the caller gave untouched, so a test's own environment wins over these
  // defaults.
  env.emplace("QUARN_CPU_CC", "8.6");
  env.emplace("KEL_MINER_LOG_SHARES", "1");
  env.emplace("KEL_MINER_LOG_DEVFEE", "1");
  return std::make_unique<Process>(name, argv, env, dir.path());
}

// A clean stop means SIGINT leads to exit status 0 within kStopLimit.
void expect_clean_stop(Process& miner) {
  miner.signal(SIGINT);
  EXPECT_EQ(miner.wait_exit(kStopLimit), std::optional<int>(0)) << miner.err();
}

// Both logins leave a pool that went away for the next one of the list, and
// come back when it returns. The miner is configured by a file alone.
TEST(Unattended, FailoverPoolsFromAConfigurationFile) {
  Scratch dir;
  std::uint16_t primary_port = 0;
  std::uint16_t backup_port = 0;
  auto primary = start_pool(dir, "primary", primary_port);
  auto backup = start_pool(dir, "backup", backup_port);

  Json config = {{"backend", "cpu"},
                 {"pool", {"tcp://localhost:" + std::to_string(primary_port), "localhost:" + std::to_string(backup_port)}},
                 {"pool-tls", false},
                 {"wallet", "e2e-wallet"},
                 {"worker", "rig"},
                 {"matrix-m", 256},
                 {"matrix-n", 256},
                 {"matrix-k", 1024},
                 {"noise-rank", 256}};
  std::ofstream(dir / "miner.json") << config.dump(2);
  auto miner = start_miner(dir, "miner", {"--config", (dir / "miner.json").string()},
                           {{"KEL_MINER_POOL_PROBE_SECONDS", "2"}});
  EXPECT_TRUE(miner->wait_for("Failover pool 1: localhost:" + std::to_string(backup_port) + " tls=false", kStartLimit))
      << miner->err();
  // The primary must have accepted shares before it is killed, so the failover happens
  // mid-session.
  ASSERT_TRUE(wait_accepted(dir / "primary.jsonl", 2, kShareLimit)) << miner->err();

  // The primary goes away while shares are being submitted to it.
  primary->signal(SIGKILL);
  // Waits for the killed pool to be gone before the backup's share count is watched.
  primary->wait_exit(kStopLimit);
  ASSERT_TRUE(wait_accepted(dir / "backup.jsonl", 2, 40s)) << miner->err();
  // The switch to the backup must be logged exactly once, after three failures in a row.
  EXPECT_EQ(count_of(miner->err(), "failed 3 times in a row; both logins move to pool localhost:" +
                                       std::to_string(backup_port)),
            1u)
      << miner->err();

  // It comes back on the same port; the probe finds it and both logins return.
  auto restarted = start_pool(dir, "primary-again", primary_port);
  // primary_port now holds the port the first primary bound, so the restarted pool listens on that
  // same port instead of a free one.
  EXPECT_TRUE(miner->wait_for("authorizes again; returning to it from localhost:" + std::to_string(backup_port), 30s))
      << miner->err();
  // The restarted pool writes a new shares file, so these shares count only what arrived after the
  // return.
  EXPECT_TRUE(wait_accepted(dir / "primary-again.jsonl", 2, 40s)) << miner->err();
  expect_clean_stop(*miner);
}

TEST(Unattended, APinnedCertificateIsTheOnlyOneAccepted) {
  Scratch dir;
  for (const char* name : {"a", "b"}) {
    // Makes two self-signed P-256 certificates, a and b, and writes each one's SHA-256 fingerprint
    // to a .fp file. sed keeps only the text after '='.
    const std::string command =
        "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 1 -subj /CN=localhost "
        "-keyout " + (dir / name).string() + ".key -out " + (dir / name).string() + ".pem >/dev/null 2>&1 && " +
        "openssl x509 -noout -fingerprint -sha256 -in " + (dir / name).string() + ".pem | sed 's/.*=//' > " +
        (dir / name).string() + ".fp";
    // ASSERT stops the test if openssl or the shell pipeline failed.
    ASSERT_EQ(std::system(command.c_str()), 0);
  }
  auto read = [&](const char* name) {
    std::ifstream in(dir / (std::string(name) + ".fp"));
    std::string fp;
    std::getline(in, fp);
    return fp;
  };
  std::uint16_t port = 0;
  // The pool serves certificate a.
  auto pool = start_pool(dir, "pool", port,
                         {"--tls-cert", (dir / "a.pem").string(), "--tls-key", (dir / "a.key").string()});
  const std::vector<std::string> common = {"--backend", "cpu", "--pool", "localhost:" + std::to_string(port),
                                           "--wallet", "e2e-wallet", "--pool-tls-verify=true"};
  auto with_shape = [&](std::vector<std::string> v) {
    v.insert(v.begin(), common.begin(), common.end());
    v.insert(v.end(), kShape.begin(), kShape.end());
    return v;
  };
  // Both miners verify TLS. wrong pins b with the flag, and right pins a through the environment
  // at debug level, so its fingerprint log line appears.
  auto wrong = start_miner(dir, "wrong", with_shape({"--pool-tls-fingerprint", read("b")}));
  auto right = start_miner(dir, "right", with_shape({}), {{"POOL_TLS_FINGERPRINT", read("a")}, {"SPDLOG_LEVEL", "debug"}});
  EXPECT_TRUE(wait_accepted(dir / "pool.jsonl", 1, kShareLimit)) << right->err();
  std::string lower_a;
  // openssl prints colon-separated upper-case hex while the miner logs lower case with no colons:
  // "AB:CD" becomes "abcd".
  for (char c : read("a")) {
    if (c != ':') lower_a += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  }
  std::string lower_b;
  for (char c : read("b")) {
    if (c != ':') lower_b += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  }
  EXPECT_NE(right->err().find("TLS certificate SHA-256 fingerprint: " + lower_a), std::string::npos) << right->err();
  // The miner pinned to b must report a's fingerprint and the pinned one by name.
  EXPECT_TRUE(wrong->wait_for("pool connect/authorize failed: TLS error: pool certificate SHA-256 fingerprint " +
                                  lower_a + " does not match the pinned " + lower_b,
                              kStartLimit))
      << wrong->err();
  expect_clean_stop(*right);
  // A miner that never connected must still stop cleanly.
  expect_clean_stop(*wrong);
}

TEST(Unattended, TheWatchdogEndsAMinerWhoseGpuHangs) {
  Scratch dir;
  std::uint16_t port = 0;
  auto pool = start_pool(dir, "pool", port);
  std::vector<std::string> args = {"--backend", "cpu", "--pool", "localhost:" + std::to_string(port),
                                   "--pool-tls=false", "--wallet", "e2e-wallet"};
  args.insert(args.end(), kShape.begin(), kShape.end());
  // The miner stalls after five attempts, and the watchdog limit is lowered to 2 seconds.
  auto miner = start_miner(dir, "miner", args,
                           {{"KEL_MINER_TEST_STALL_AFTER_ATTEMPTS", "5"}, {"KEL_MINER_WATCHDOG_MIN_SECONDS", "2"}});
  // The watchdog ends the process with status 70 instead of letting it hang.
  EXPECT_EQ(miner->wait_exit(kShareLimit), std::optional<int>(70)) << miner->err();
  EXPECT_TRUE(std::regex_search(miner->err(), std::regex("ERROR\\] GPU 0 watchdog: attempt still running after "
                                                         "2\\.[0-9]s \\(limit 2\\.0s")))
      << miner->err();
}

// The card's temperature comes from the stand-in management library, read
// from a file the test rewrites: at the limit the GPU pauses, 5 °C below it
// mines again, and a stop while paused is still a clean one.
TEST(Unattended, AGpuAtTheTemperatureLimitPausesAndResumes) {
  Scratch dir;
  std::uint16_t port = 0;
  auto pool = start_pool(dir, "pool", port);
  const auto temperature = dir / "celsius";
  // Rewrites the file that the temperature library reads, replacing the reading.
  auto heat = [&](int celsius) { std::ofstream(temperature) << celsius << "\n"; };
  // 67 °C is already above the 60 °C limit, so the miner should pause soon after starting.
  heat(67);
  std::vector<std::string> args = {"--backend", "cpu", "--pool", "localhost:" + std::to_string(port),
                                   "--pool-tls=false", "--wallet", "e2e-wallet", "--temp-limit", "60"};
  args.insert(args.end(), kShape.begin(), kShape.end());
  auto miner = start_miner(dir, "miner", args,
                           {{"KEL_MINER_NVML_LIBRARY", KEL_NVML_STANDIN},
                            {"KEL_NVML_STANDIN_TEMP_FILE", temperature.string()}});
  EXPECT_TRUE(miner->wait_for("INFO ] Temperature limit: 60 °C", kStartLimit)) << miner->err();
  ASSERT_TRUE(miner->wait_for("WARN ] GPU 0: 67 °C reached the limit of 60 °C; pausing", kShareLimit))
      << miner->err();
  // Resuming needs 5 °C below the limit, that is 55 °C or less, so 56 keeps it paused.
  heat(56);  // below the limit, not 5 °C below: still paused
  std::this_thread::sleep_for(12s);
  EXPECT_EQ(miner->err().find("resuming"), std::string::npos) << miner->err();
  // The count taken before resuming means the wait below proves a new share after the resume.
  const std::size_t before = accepted_in(dir / "pool.jsonl");
  heat(55);
  ASSERT_TRUE(miner->wait_for("INFO ] GPU 0: 55 °C; resuming", 30s)) << miner->err();
  EXPECT_TRUE(wait_accepted(dir / "pool.jsonl", before + 1, kShareLimit));
  heat(70);
  // The test pauses the miner again so the stop below happens while paused.
  ASSERT_TRUE(miner->wait_for("GPU 0: 70 °C reached the limit of 60 °C; pausing", 30s)) << miner->err();
  expect_clean_stop(*miner);
}

TEST(Unattended, BenchmarkModeMinesWithoutAPool) {
  Scratch dir;
  // One-second benchmark with no pool option; the report goes to stdout.
  std::vector<std::string> args = {"--backend", "cpu", "--benchmark", "1"};
  args.insert(args.end(), kShape.begin(), kShape.end());
  auto plain = start_miner(dir, "plain", args);
  ASSERT_EQ(plain->wait_exit(kShareLimit), std::optional<int>(0)) << plain->err();
  EXPECT_TRUE(std::regex_search(
      plain->out(), std::regex("GPU 0 \\(m=256 n=256 k=1024 rank=256 tile=16x16, cpu backend\\): +[0-9.]+ [GMT]?H/s "
                               "over 1\\.[0-9]s \\([1-9][0-9]* attempts\\); job setup [0-9.]+ ms; one attempt "
                               "[0-9.]+ ms\\n")))
      << plain->out();

  // The same arguments plus --benchmark-variants print a table. The auto-selected variant's row
  // must end in 1.00, and two more variants must be listed.
  args.push_back("--benchmark-variants");
  auto variants = start_miner(dir, "variants", args);
  ASSERT_EQ(variants->wait_exit(kShareLimit), std::optional<int>(0)) << variants->err();
  const std::string table = variants->out();
  EXPECT_TRUE(std::regex_search(table, std::regex("ampere \\(auto\\) +16x16 +[0-9.]+ [GMT]?H/s +1\\.00\\n")))
      << table;
  EXPECT_NE(table.find("ada_v2 "), std::string::npos) << table;
  EXPECT_NE(table.find("torvex_native "), std::string::npos) << table;
}

}  // namespace
}  // namespace kel_quarn_pool::e2e
