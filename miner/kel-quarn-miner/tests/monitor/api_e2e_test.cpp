// The monitoring API of a real miner process on the cpu device, mining
// against kel-quarn-pool on loopback: curl reads /summary and /metrics, the
// share counts match the pool's tally, the 10 s rate matches the statistics
// line, /health turns 503 when the GPU stalls (test hook), the token is
// enforced, and headless Chromium renders the dashboard with the same figures.
#include "process.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <array>
#include <csignal>
#include <cstdio>
#include <fstream>
#include <regex>
#include <thread>

namespace kel_quarn_pool::e2e {
namespace {

using namespace std::chrono_literals;
using Json = nlohmann::json;

constexpr auto kStartLimit = 30s;
constexpr const char* kToken = "e2e-token";
// 20 to 40 s of mining at the test shape, past the first statistics line;
// then the GPU thread stalls.
constexpr int kStallAfterAttempts = 1000;

struct Output {
  int status = -1;
  std::string text;
};

// Runs a shell command (arguments already quoted) and returns its standard output.
Output run(const std::string& command) {
  Output out;
  FILE* pipe = ::popen(command.c_str(), "r");
  if (pipe == nullptr) return out;
  std::array<char, 4096> buf{};
  std::size_t n = 0;
  while ((n = std::fread(buf.data(), 1, buf.size(), pipe)) > 0) out.text.append(buf.data(), n);
  const int raw = ::pclose(pipe);
  out.status = WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
  return out;
}

struct Http {
  int code = 0;
  std::string body;
};

Http curl(std::uint16_t port, const std::string& path, bool with_token = true) {
  std::string cmd = "curl -s --max-time 10 -w '\\n%{http_code}' ";
  if (with_token) cmd += std::string("-H 'Authorization: Bearer ") + kToken + "' ";
  cmd += "http://127.0.0.1:" + std::to_string(port) + path;
  const Output o = run(cmd);
  Http h;
  const auto nl = o.text.rfind('\n');
  if (nl == std::string::npos) return h;
  h.body = o.text.substr(0, nl);
  h.code = std::atoi(o.text.c_str() + nl + 1);
  return h;
}

std::map<std::string, std::size_t> pool_accepted(const std::filesystem::path& shares) {
  std::map<std::string, std::size_t> out;
  std::ifstream in(shares);
  for (std::string line; std::getline(in, line);) {
    if (line.empty()) continue;
    const Json r = Json::parse(line);
    if (r["accepted"] != true) continue;
    const std::string login = r["login"];
    out[login.size() >= 7 && login.compare(login.size() - 7, 7, ".devfee") == 0 ? "devfee" : "user"] += 1;
  }
  return out;
}

std::map<std::string, std::size_t> summary_accepted(const Json& s) {
  std::map<std::string, std::size_t> out;
  for (const auto& l : s["logins"]) {
    if (l["accepted"].get<std::size_t>() > 0) out[l["label"]] = l["accepted"];
  }
  return out;
}

// gpu0's rate in H/s from the last statistics line, and how many lines there were.
std::pair<double, std::size_t> last_statistics_rate(const std::string& log) {
  const std::regex line("gpu0= *([0-9.]+) (TH|GH|MH|H)/s");
  double rate = 0;
  std::size_t lines = 0;
  for (auto it = std::sregex_iterator(log.begin(), log.end(), line); it != std::sregex_iterator(); ++it) {
    const std::string unit = (*it)[2];
    const double scale = unit == "TH" ? 1e12 : unit == "GH" ? 1e9 : unit == "MH" ? 1e6 : 1.0;
    rate = std::stod((*it)[1]) * scale;
    ++lines;
  }
  return {rate, lines};
}

// The data-value of the cell with `field` in the row marked `row_attr`="row_value".
std::optional<std::string> dom_value(const std::string& dom, const std::string& row_attr, const std::string& row_value,
                                     const std::string& field) {
  const auto row = dom.find("<tr " + row_attr + "=\"" + row_value + "\"");
  if (row == std::string::npos) return std::nullopt;
  const auto end = dom.find("</tr>", row);
  const std::regex cell("data-field=\"" + field + "\" data-value=\"([^\"]*)\"");
  std::smatch m;
  const std::string text = dom.substr(row, end - row);
  if (!std::regex_search(text, m, cell)) return std::nullopt;
  return m[1].str();
}

TEST(MonitoringApi, ServesTheRigOfARunningMiner) {
  char pattern[] = "/tmp/kel-quarn-api-e2e-XXXXXX";
  ASSERT_NE(::mkdtemp(pattern), nullptr);
  const std::filesystem::path dir(pattern);
  const auto shares = dir / "shares.jsonl";

  Process pool("pool",
               {KEL_QUARN_POOL_BINARY, "serve", "--port", "0", "--share-nbits", "0x2100ffff", "--job-interval", "600",
                "--shares-file", shares.string(), "--matrix-m", "256", "--matrix-n", "256", "--matrix-k", "1024",
                "--noise-rank", "256"},
               {}, dir);
  ASSERT_TRUE(pool.wait_for("listening on", kStartLimit)) << pool.err();
  std::smatch m;
  const std::string pool_log = pool.err();
  ASSERT_TRUE(std::regex_search(pool_log, m, std::regex("listening on 127\\.0\\.0\\.1:([0-9]+)")));
  const std::string pool_port = m[1];

  Process miner("miner",
                {KEL_QUARN_MINER_BINARY, "--backend", "cpu", "--pool", "127.0.0.1:" + pool_port, "--pool-tls=false",
                 "--wallet", "e2e-wallet", "--worker", "rig", "--matrix-m", "256", "--matrix-n", "256",
                 "--matrix-k", "1024", "--noise-rank", "256", "--api-bind", "127.0.0.1:0", "--api-token", kToken},
                {{"QUARN_CPU_CC", "8.6"},
                 {"KEL_MINER_LOG_SHARES", "1"},
                 {"KEL_MINER_TEST_STALL_AFTER_ATTEMPTS", std::to_string(kStallAfterAttempts)},
                 {"KEL_MINER_TEST_WATCHDOG_SECONDS", "3"},
                 // The stalled attempt would otherwise end the process (status
                 // 70) a minute in, while the dashboard is still being read.
                 {"KEL_MINER_WATCHDOG_MIN_SECONDS", "3600"}},
                dir);
  ASSERT_TRUE(miner.wait_for("API listening on http://127.0.0.1:", kStartLimit)) << miner.err();
  const std::string miner_log = miner.err();
  ASSERT_TRUE(std::regex_search(miner_log, m, std::regex("API listening on http://127\\.0\\.0\\.1:([0-9]+)/")));
  const auto port = static_cast<std::uint16_t>(std::stoi(m[1]));

  // The token is enforced on every data route.
  EXPECT_EQ(curl(port, "/summary", false).code, 401);
  EXPECT_EQ(curl(port, "/health", false).code, 401);
  EXPECT_EQ(curl(port, "/health").code, 200);

  // The 10 s rate against the statistics line of the same 10 s.
  ASSERT_TRUE(miner.wait_for("Mining: total", 60s)) << miner.err();
  const Http during = curl(port, "/summary");
  ASSERT_EQ(during.code, 200) << during.body;
  const Json live = Json::parse(during.body);
  const auto [stats_rate, lines] = last_statistics_rate(miner.err());
  ASSERT_EQ(lines, 1u) << "the GPU stalled before the first statistics line";
  const double api_rate = live["devices"][0]["hashrate"]["10s"];
  EXPECT_NEAR(api_rate, stats_rate, 0.25 * stats_rate) << during.body;
  EXPECT_EQ(live["backend"], "cpu");
  EXPECT_EQ(live["pool"]["port"], std::stoi(pool_port));
  EXPECT_EQ(live["pool"]["connected"], true);
  EXPECT_EQ(live["logins"][0]["user"], "e2e-wallet.rig");
  EXPECT_EQ(live["devices"][0]["kernel"]["tile"], "16x16");
  EXPECT_EQ(live["devices"][0]["kernel"]["kcheckpoint_variant"], "ampere");
  EXPECT_EQ(live["devices"][0]["telemetry"]["available"], false);

  // The GPU stalls after its attempts: /health turns 503 within the window.
  bool stalled = false;
  for (int i = 0; i < 1200 && !stalled; ++i) {
    stalled = curl(port, "/health").code == 503;
    if (!stalled) std::this_thread::sleep_for(100ms);
  }
  EXPECT_TRUE(stalled) << miner.err();

  // Nothing moves any more: the share counts settle and match the pool's tally.
  Json frozen;
  bool match = false;
  for (int i = 0; i < 100 && !match; ++i) {
    frozen = Json::parse(curl(port, "/summary").body);
    match = summary_accepted(frozen) == pool_accepted(shares) && !pool_accepted(shares).empty();
    if (!match) std::this_thread::sleep_for(200ms);
  }
  EXPECT_TRUE(match) << frozen.dump();
  EXPECT_EQ(frozen["healthy"], false);
  EXPECT_EQ(frozen["devices"][0]["healthy"], false);
  EXPECT_GE(frozen["devices"][0]["attempts"].get<int>(), kStallAfterAttempts);

  // /metrics parses with prometheus_client.
  const Output parsed = run(std::string(KEL_PYTHON3) + " " + KEL_PARSE_METRICS + " --url http://127.0.0.1:" +
                            std::to_string(port) + "/metrics --token " + kToken + " 2>&1");
  EXPECT_EQ(parsed.status, 0) << parsed.text;

  // The dashboard in headless Chromium shows the figures of /summary.
  const Output dom = run(std::string(KEL_CHROMIUM) +
                         " --headless --no-sandbox --disable-gpu --disable-dev-shm-usage --virtual-time-budget=5000 "
                         "--dump-dom 'http://127.0.0.1:" +
                         std::to_string(port) + "/#token=" + kToken + "' 2>/dev/null");
  ASSERT_EQ(dom.status, 0);
  const Json now = Json::parse(curl(port, "/summary").body);
  for (const auto& l : now["logins"]) {
    EXPECT_EQ(dom_value(dom.text, "data-login", l["label"], "accepted"), std::to_string(l["accepted"].get<int>()))
        << l["label"];
  }
  EXPECT_EQ(dom_value(dom.text, "data-device", "0", "attempts"),
            std::to_string(now["devices"][0]["attempts"].get<int>()));
  EXPECT_EQ(dom_value(dom.text, "data-device", "0", "shares-found"),
            std::to_string(now["devices"][0]["shares_found"].get<int>()));
  EXPECT_NE(dom.text.find("<b id=\"health\" class=\"bad\">stalled</b>"), std::string::npos) << dom.text;
  EXPECT_NE(dom.text.find("<polyline data-device=\"0\""), std::string::npos);

  miner.signal(SIGINT);
  EXPECT_EQ(miner.wait_exit(30s), std::optional<int>(0)) << miner.err();
  if (!::testing::Test::HasFailure()) std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace kel_quarn_pool::e2e
