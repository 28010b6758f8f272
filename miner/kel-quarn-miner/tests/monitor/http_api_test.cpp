/*
 * Checks the monitoring API in layers. route maps a method, a target, an Authorization header and
 * a token onto a status and a body for one rig snapshot. parse_bind splits host:port text.
 * ApiServer serves route over real loopback sockets under ApiLimits, and Monitor::open combines a
 * bind address and token and logs a warning. The socket tests run a Client against a Served server
 * bound to port 0, so each gets a free port.
 */
#include "kel_quarn_miner/monitor/http_api.hpp"

#include "kel_quarn_miner/monitor/monitor.hpp"
#include "kel_quarn_miner/monitor/render.hpp"

#include "../engine/support/log_capture.hpp"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include <thread>

namespace kel_quarn_miner::monitor {
namespace {

using namespace std::chrono_literals;

// A one-device rig whose one telling figure is 42 attempts, so a response body can be searched for
// it; healthy decides between 200 and 503 on /health.
std::shared_ptr<const RigSnapshot> rig(bool healthy) {
  auto r = std::make_shared<RigSnapshot>();
  r->version = "0.1.1";
  r->backend = "cpu";
  r->healthy = healthy;
  DeviceSnapshot d;
  d.ordinal = 0;
  d.attempts = 42;
  r->devices.push_back(d);
  return r;
}

TEST(Route, StatusTable) {
  struct Case {
    const char* method;
    const char* target;
    std::optional<std::string> auth;
    std::optional<std::string> token;
    bool healthy;
    unsigned status;
  };
  const std::optional<std::string> none;
  const std::optional<std::string> tok("s3cret");
  // Each case is {method, target, header, configured token, healthy, expected status}. A query
  // string does not change routing. With a token set, only "Bearer" followed by exactly that token
  // passes; a longer token, another scheme or no header gives 401. Authorization passes before
  // health decides 503. The page at "/" answers 200 even without a token.
  const Case cases[] = {
      {"GET", "/summary", none, none, true, 200},
      {"GET", "/summary?x=1", none, none, true, 200},
      {"GET", "/metrics", none, none, true, 200},
      {"GET", "/health", none, none, true, 200},
      {"GET", "/health", none, none, false, 503},
      {"HEAD", "/health", none, none, true, 200},
      {"GET", "/", none, none, true, 200},
      {"GET", "/nope", none, none, true, 404},
      {"POST", "/summary", none, none, true, 405},
      {"DELETE", "/", none, none, true, 405},
      {"GET", "/summary", none, tok, true, 401},
      {"GET", "/metrics", std::string("Bearer wrong"), tok, true, 401},
      {"GET", "/health", std::string("Bearer s3cret2"), tok, true, 401},
      {"GET", "/health", std::string("Basic s3cret"), tok, true, 401},
      {"GET", "/summary", std::string("Bearer s3cret"), tok, true, 200},
      {"GET", "/health", std::string("Bearer s3cret"), tok, false, 503},
      {"GET", "/", none, tok, true, 200},  // the page holds no figures
  };
  for (const Case& c : cases) {
    // Each case gets a fresh snapshot, so one case's health flag never reaches the next.
    const HttpResponse r = route(HttpRequest{c.method, c.target, c.auth}, rig(c.healthy), c.token);
    EXPECT_EQ(r.status, c.status) << c.method << " " << c.target << " auth=" << c.auth.value_or("-");
  }
  // A null snapshot, which is what the code passes before the first rig figures exist, makes
  // /summary answer 503.
  EXPECT_EQ(route(HttpRequest{"GET", "/summary", none}, nullptr, none).status, 503u);
  const auto summary = route(HttpRequest{"GET", "/summary", none}, rig(true), none);
  EXPECT_EQ(summary.content_type, "application/json");
  EXPECT_EQ(nlohmann::json::parse(summary.body)["devices"][0]["attempts"], 42);
}

TEST(Route, DashboardIsSelfContained) {
  const std::string& page = dashboard_html();
  EXPECT_NE(page.find("fetch(\"/summary\""), std::string::npos);
  EXPECT_NE(page.find("<svg id=\"chart\""), std::string::npos);
  // The page must load without any outside request, so no absolute URL, src attribute, CSS import
  // or url() reference may appear in it.
  for (const char* external : {"http://", "https://", "src=", "@import", "url("}) {
    EXPECT_EQ(page.find(external), std::string::npos) << external;
  }
}

TEST(ParseBind, Table) {
  struct Case {
    const char* text;
    bool ok;
    const char* host;
    std::uint16_t port;
  };
  // Accepted: IPv4, bracketed IPv6 (brackets dropped from the host), names, and ports 0 to 65535.
  // Rejected: a missing host or port, 65536, a sign, and a digit string too long for any port.
  for (const Case& c : {Case{"127.0.0.1:4068", true, "127.0.0.1", 4068}, Case{"[::1]:80", true, "::1", 80},
                        Case{"0.0.0.0:0", true, "0.0.0.0", 0}, Case{"localhost:65535", true, "localhost", 65535},
                        Case{"127.0.0.1", false, "", 0}, Case{":80", false, "", 0}, Case{"h:", false, "", 0},
                        Case{"h:65536", false, "", 0}, Case{"h:-1", false, "", 0}, Case{"h:+80", false, "", 0},
                        Case{"h:99999999999", false, "", 0}}) {
    const auto e = parse_bind(c.text);
    ASSERT_EQ(e.ok(), c.ok) << c.text;
    if (c.ok) {
      EXPECT_EQ(e->host, c.host);
      EXPECT_EQ(e->port, c.port);
    }
  }
}

// A client socket on loopback with a receive bound, so that a server fault
// fails the test instead of hanging it.
class Client {
 public:
  explicit Client(std::uint16_t port) : fd_(::socket(AF_INET, SOCK_STREAM, 0)) {
    // The 10 s receive timeout makes recv fail, which ends both read loops if the server neither
    // answers nor closes.
    timeval tv{10, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  }
  ~Client() { ::close(fd_); }
  bool connected() const { return connected_; }
  // MSG_NOSIGNAL keeps a socket closed by the server from raising SIGPIPE and killing the test
  // run; the assertion fails instead.
  void send(const std::string& text) { ASSERT_EQ(::send(fd_, text.data(), text.size(), MSG_NOSIGNAL), static_cast<ssize_t>(text.size())); }
  // Everything until the server closes.
  std::string read_all() {
    std::string out;
    char buf[4096];
    for (;;) {
      const ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
      if (n <= 0) return out;
      out.append(buf, static_cast<std::size_t>(n));
    }
  }
  // One response of known framing: headers, then Content-Length bytes.
  std::string read_response() {
    // It reads one byte at a time, so no byte of a later response on the same keep-alive
    // connection is taken.
    std::string out;
    char c;
    while (out.find("\r\n\r\n") == std::string::npos && ::recv(fd_, &c, 1, 0) == 1) out += c;
    const auto at = out.find("Content-Length: ");
    if (at == std::string::npos) return out;
    // 16 is the length of "Content-Length: ", and stoul stops at the CR that ends the line.
    // Without that header only the headers come back.
    std::size_t length = std::stoul(out.substr(at + 16));
    while (length > 0 && ::recv(fd_, &c, 1, 0) == 1) {
      out += c;
      --length;
    }
    return out;
  }

 private:
  int fd_;
  bool connected_ = false;
};

struct Served {
  std::unique_ptr<ApiServer> server;
  explicit Served(ApiLimits limits = {}, std::optional<std::string> token = std::nullopt) {
    auto bound = ApiServer::bind(Endpoint{"127.0.0.1", 0}, limits);
    EXPECT_TRUE(bound.ok());
    server = std::move(*bound);
    auto snapshot = rig(true);
    // The handler holds its own shared_ptr to the snapshot and its own token, so both outlive this
    // constructor's locals for as long as the server runs.
    EXPECT_TRUE(server->serve([snapshot, token](const HttpRequest& r) { return route(r, snapshot, token); }).ok());
  }
};

TEST(ApiServer, ServesKeepAliveAndHead) {
  Served s;
  EXPECT_TRUE(s.server->loopback());
  Client c(s.server->port());
  ASSERT_TRUE(c.connected());
  c.send("GET /summary HTTP/1.1\r\nHost: x\r\n\r\n");
  // The connection stays open after this response, so read_all would block until the 10 s timeout;
  // only the framed read fits here.
  const std::string first = c.read_response();
  EXPECT_EQ(first.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << first;
  EXPECT_NE(first.find("Content-Type: application/json"), std::string::npos);
  EXPECT_NE(first.find("\"attempts\":42"), std::string::npos);
  c.send("HEAD /metrics HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
  const std::string head = c.read_all();
  EXPECT_EQ(head.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << head;
  EXPECT_NE(head.find("Connection: close"), std::string::npos);
  // HEAD carries the headers of GET, but nothing follows the blank line.
  EXPECT_EQ(head.substr(head.find("\r\n\r\n") + 4), "");
}

TEST(ApiServer, TokenIsEnforcedOnTheWire) {
  Served s({}, std::string("t0ken"));
  Client no(s.server->port());
  no.send("GET /summary HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
  const std::string refused = no.read_all();
  EXPECT_EQ(refused.rfind("HTTP/1.1 401", 0), 0u) << refused;
  EXPECT_NE(refused.find("WWW-Authenticate: Bearer"), std::string::npos);
  Client yes(s.server->port());
  yes.send("GET /summary HTTP/1.1\r\nHost: x\r\nAuthorization: Bearer t0ken\r\nConnection: close\r\n\r\n");
  EXPECT_EQ(yes.read_all().rfind("HTTP/1.1 200", 0), 0u);
}

TEST(ApiServer, OversizedOrBodyCarryingRequestsAreCut) {
  ApiLimits limits;
  limits.max_header_bytes = 1024;
  Served s(limits);
  Client big(s.server->port());
  big.send("GET /summary HTTP/1.1\r\nHost: x\r\nX-Pad: " + std::string(4096, 'a') + "\r\n\r\n");
  // Neither a header block over the 1024-byte limit nor a request with a 5000-byte body gets a 200
  // answer.
  EXPECT_EQ(big.read_all().find("200 OK"), std::string::npos);
  Client body(s.server->port());
  body.send("GET /summary HTTP/1.1\r\nHost: x\r\nContent-Length: 5000\r\n\r\n" + std::string(5000, 'b'));
  EXPECT_EQ(body.read_all().find("200 OK"), std::string::npos);
  // The server goes on serving.
  Client fine(s.server->port());
  fine.send("GET /health HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
  EXPECT_EQ(fine.read_all().rfind("HTTP/1.1 200", 0), 0u);
}

TEST(ApiServer, ConnectionsBeyondTheCapAreClosed) {
  ApiLimits limits;
  limits.max_connections = 2;
  Served s(limits);
  Client a(s.server->port());
  Client b(s.server->port());
  // Accepts are handled in order on the server's one thread: once the third
  // is answered (closed), the first two were taken.
  Client over(s.server->port());
  ASSERT_TRUE(over.connected());
  // The kernel completes the connect, so connected() is true, but the server closes this third
  // socket without sending a byte.
  EXPECT_EQ(over.read_all(), "");
  // The cap counts only the connections the server kept, a and b.
  EXPECT_EQ(s.server->open_connections(), 2u);
  // The held connections are still served.
  a.send("GET /health HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
  EXPECT_EQ(a.read_all().rfind("HTTP/1.1 200", 0), 0u);
}

}  // namespace
}  // namespace kel_quarn_miner::monitor

namespace kel_quarn_miner::monitor {
namespace {

TEST(Monitor, WarnsOnceForAnOpenAddressWithoutAToken) {
  struct Case {
    const char* bind;
    std::optional<std::string> token;
    std::size_t warnings;
  };
  for (const Case& c : {Case{"0.0.0.0:0", std::nullopt, 1}, Case{"0.0.0.0:0", std::string("t"), 0},
                        Case{"127.0.0.1:0", std::nullopt, 0}}) {
    kel_test::LogCapture log("kel_quarn_miner::monitor");
    auto monitor = Monitor::open(ApiOptions{c.bind, c.token}, RigDescription{});
    ASSERT_TRUE(monitor.ok()) << c.bind;
    EXPECT_EQ(log.matching("has no --api-token").size(), c.warnings) << c.bind;
  }
  // A bind text with no port makes open fail.
  EXPECT_FALSE(Monitor::open(ApiOptions{"127.0.0.1", std::nullopt}, RigDescription{}).ok());
}

}  // namespace
}  // namespace kel_quarn_miner::monitor
