/*
 * Serves the monitoring HTTP API on one background thread. route maps each request to the
 * dashboard, to the /summary, /metrics or /health view of the latest RigSnapshot, or to an error.
 * bind resolves and listens, serve installs the handler, starts accepting and launches the thread,
 * and the destructor stops and joins it. Each connection is a Session kept alive by the shared_ptr
 * its pending callbacks hold. Sessions count themselves in open, which caps how many connections
 * are accepted.
 */
#include "kel_quarn_miner/monitor/http_api.hpp"

#include "kel_quarn_miner/monitor/render.hpp"

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include <fmt/format.h>

#include <atomic>
#include <thread>

namespace kel_quarn_miner::monitor {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;

HttpResponse text(unsigned status, std::string body) {
  return HttpResponse{status, "text/plain; charset=utf-8", std::move(body), {}};
}

// Compares without an early exit, so that the time taken says nothing of how
// much of the token matched.
bool same_secret(const std::string& a, const std::string& b) {
  // A length difference alone marks a mismatch; the loop still runs over the longer length,
  // padding the shorter with zeros.
  unsigned char diff = a.size() == b.size() ? 0 : 1;
  const std::size_t n = std::max(a.size(), b.size());
  for (std::size_t i = 0; i < n; ++i) {
    const unsigned char x = i < a.size() ? static_cast<unsigned char>(a[i]) : 0;
    const unsigned char y = i < b.size() ? static_cast<unsigned char>(b[i]) : 0;
    diff |= static_cast<unsigned char>(x ^ y);
  }
  return diff == 0;
}

}  // namespace

HttpResponse route(const HttpRequest& request, const std::shared_ptr<const RigSnapshot>& latest,
                   const std::optional<std::string>& token) {
  if (request.method != "GET" && request.method != "HEAD") {
    auto r = text(405, "method not allowed\n");
    r.headers.emplace_back("Allow", "GET, HEAD");
    return r;
  }
  // The query string is dropped, so "/summary?x=1" routes as "/summary".
  const std::string path = request.target.substr(0, request.target.find('?'));
  if (path == "/") {
    // The page itself needs no token; it asks for one when /summary answers 401.
    auto r = HttpResponse{200, "text/html; charset=utf-8", dashboard_html(), {}};
    r.headers.emplace_back("Content-Security-Policy", "default-src 'none'; script-src 'unsafe-inline'; "
                                                      "style-src 'unsafe-inline'; img-src data:; connect-src 'self'");
    return r;
  }
  if (path != "/summary" && path != "/metrics" && path != "/health") return text(404, "not found\n");
  // With a token set, the header must equal "Bearer " plus the token exactly; e.g. token abc needs
  // "Bearer abc".
  if (token && !(request.authorization && same_secret(*request.authorization, "Bearer " + *token))) {
    auto r = text(401, "unauthorized\n");
    r.headers.emplace_back("WWW-Authenticate", "Bearer");
    return r;
  }
  // No snapshot yet means 503 until the first one is published; this comes after the token check.
  if (!latest) return text(503, "starting\n");
  if (path == "/summary") return HttpResponse{200, "application/json", summary_text(*latest), {}};
  if (path == "/metrics") return HttpResponse{200, "text/plain; version=0.0.4; charset=utf-8", metrics_text(*latest), {}};
  // /health uses the status code alone to tell a stalled rig, for probes that ignore the body.
  return latest->healthy ? text(200, "ok\n") : text(503, "stalled\n");
}

quarn::Result<Endpoint> parse_bind(const std::string& text) {
  // Splitting at the last colon keeps IPv6 working: "[::1]:8080" gives host "::1" and port 8080.
  const auto colon = text.rfind(':');
  if (colon == std::string::npos) return quarn::Error::format("--api-bind must be HOST:PORT, got '{}'", text);
  std::string host = text.substr(0, colon);
  const std::string port_text = text.substr(colon + 1);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  unsigned port = 0;
  // At most five digits keeps stoul in range; the 65535 bound is checked below, so "99999" fails.
  bool ok = !port_text.empty() && port_text.size() <= 5 && !host.empty();
  for (const char c : port_text) ok = ok && c >= '0' && c <= '9';
  if (ok) port = static_cast<unsigned>(std::stoul(port_text));
  if (!ok || port > 65535) return quarn::Error::format("--api-bind must be HOST:PORT, got '{}'", text);
  return Endpoint{host, static_cast<std::uint16_t>(port)};
}

struct ApiServer::Impl {
  // Concurrency hint 1 because run is called from a single thread.
  asio::io_context io{1};
  tcp::acceptor acceptor{io};
  ApiLimits limits;
  Handler handler;
  // Live sessions, raised in Session's constructor and lowered in its destructor.
  std::atomic<std::size_t> open{0};
  // Delays re-accepting after an accept error.
  asio::steady_timer retry{io};
  std::thread thread;

  void accept();
};

namespace {

class Session : public std::enable_shared_from_this<Session> {
 public:
  Session(tcp::socket socket, ApiServer::Impl& server) : stream_(std::move(socket)), server_(server) {
    server_.open.fetch_add(1);
  }
  ~Session() { server_.open.fetch_sub(1); }

  void read() {
    parser_.emplace();
    parser_->header_limit(static_cast<std::uint32_t>(server_.limits.max_header_bytes));
    // A zero body limit makes any request with a body fail to read, which closes the connection.
    parser_->body_limit(0);
    // Each read and write gets a fresh deadline, so an idle or slow peer is closed.
    stream_.expires_after(server_.limits.io_timeout);
    http::async_read(stream_, buffer_, *parser_,
                     [self = shared_from_this()](beast::error_code ec, std::size_t) { self->on_read(ec); });
  }

 private:
  void on_read(beast::error_code ec) {
    if (ec) return close();
    const auto& req = parser_->get();
    HttpRequest request{std::string(req.method_string()), std::string(req.target()), std::nullopt};
    if (const auto it = req.find(http::field::authorization); it != req.end()) {
      request.authorization = std::string(it->value());
    }
    HttpResponse answer;
    try {
      // A throwing handler yields a 500 instead of unwinding into the io thread.
      answer = server_.handler(request);
    } catch (...) {
      answer = text(500, "internal error\n");
    }
    served_ += 1;
    // Keep-alive only if the client asks and the per-connection cap is not reached; e.g. with a
    // cap of 100, the 100th response closes.
    const bool keep = req.keep_alive() && served_ < server_.limits.max_requests_per_connection;
    response_ = {};
    response_.version(11);
    response_.result(answer.status);
    response_.set(http::field::server, "kel-quarn-miner");
    response_.set(http::field::content_type, answer.content_type);
    response_.set(http::field::cache_control, "no-store");
    for (const auto& [name, value] : answer.headers) response_.set(name, value);
    const bool head = req.method() == http::verb::head;
    // The length is taken before the body moves, so HEAD reports the size a GET would send.
    const std::size_t length = answer.body.size();
    if (!head) response_.body() = std::move(answer.body);
    response_.keep_alive(keep);
    response_.content_length(length);
    stream_.expires_after(server_.limits.io_timeout);
    if (head) {
      // The serializer must live until the header write completes, so the callback holds a shared
      // copy.
      auto serializer = std::make_shared<http::response_serializer<http::string_body>>(response_);
      http::async_write_header(stream_, *serializer,
                               [self = shared_from_this(), serializer, keep](beast::error_code e, std::size_t) {
                                 self->on_write(e, keep);
                               });
      return;
    }
    http::async_write(stream_, response_,
                      [self = shared_from_this(), keep](beast::error_code e, std::size_t) { self->on_write(e, keep); });
  }

  void on_write(beast::error_code ec, bool keep) {
    if (ec || !keep) return close();
    read();
  }

  void close() {
    beast::error_code ignored;
    stream_.socket().shutdown(tcp::socket::shutdown_both, ignored);
    stream_.socket().close(ignored);
  }

  beast::tcp_stream stream_;
  ApiServer::Impl& server_;
  beast::flat_buffer buffer_{16 * 1024};
  std::optional<http::request_parser<http::empty_body>> parser_;
  http::response<http::string_body> response_;
  std::size_t served_ = 0;
};

}  // namespace

void ApiServer::Impl::accept() {
  acceptor.async_accept([this](beast::error_code ec, tcp::socket socket) {
    // Cancelled, e.g. by closing the acceptor: the accept loop ends here.
    if (ec == asio::error::operation_aborted) return;
    if (ec) {
      // Out of descriptors or memory: try again shortly instead of spinning.
      retry.expires_after(std::chrono::milliseconds(100));
      retry.async_wait([this](beast::error_code e) {
        if (!e) accept();
      });
      return;
    }
    // This check runs only when accepting, so live connections are never dropped to make room.
    if (open.load() >= limits.max_connections) {
      // Over the cap: refuse at once rather than queue work a peer can pile up.
      beast::error_code ignored;
      socket.close(ignored);
    } else {
      std::make_shared<Session>(std::move(socket), *this)->read();
    }
    // Re-armed after every connection, refused or not, so one accept is always pending.
    accept();
  });
}

ApiServer::ApiServer(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

ApiServer::~ApiServer() {
  // Makes run return so the thread can be joined.
  impl_->io.stop();
  if (impl_->thread.joinable()) impl_->thread.join();
}

quarn::Result<std::unique_ptr<ApiServer>> ApiServer::bind(const Endpoint& at, ApiLimits limits) {
  auto impl = std::make_unique<Impl>();
  impl->limits = limits;
  beast::error_code ec;
  tcp::resolver resolver(impl->io);
  const auto found = resolver.resolve(at.host, std::to_string(at.port),
                                      tcp::resolver::passive | tcp::resolver::numeric_service, ec);
  if (ec || found.empty()) {
    return quarn::Error::format("cannot resolve API address {}: {}", at.host, ec ? ec.message() : "no address");
  }
  const tcp::endpoint endpoint = found.begin()->endpoint();
  impl->acceptor.open(endpoint.protocol(), ec);
  // Lets a restart bind the port while old connections linger in TIME_WAIT.
  if (!ec) impl->acceptor.set_option(asio::socket_base::reuse_address(true), ec);
  if (!ec) impl->acceptor.bind(endpoint, ec);
  // The listen backlog is set to the connection cap.
  if (!ec) impl->acceptor.listen(static_cast<int>(limits.max_connections), ec);
  if (ec) return quarn::Error::format("cannot listen for the API on {}:{}: {}", at.host, at.port, ec.message());
  return std::unique_ptr<ApiServer>(new ApiServer(std::move(impl)));
}

std::uint16_t ApiServer::port() const { return impl_->acceptor.local_endpoint().port(); }

bool ApiServer::loopback() const { return impl_->acceptor.local_endpoint().address().is_loopback(); }

std::string ApiServer::address() const {
  const auto e = impl_->acceptor.local_endpoint();
  if (e.address().is_v6()) return fmt::format("[{}]:{}", e.address().to_string(), e.port());
  return fmt::format("{}:{}", e.address().to_string(), e.port());
}

std::size_t ApiServer::open_connections() const { return impl_->open.load(); }

quarn::Result<void> ApiServer::serve(Handler handler) {
  // A joinable thread means serve already ran; it works only once.
  if (impl_->thread.joinable()) return quarn::Error("the API is already serving");
  impl_->handler = std::move(handler);
  // The first accept is queued before the thread starts, so run has work and does not return at
  // once.
  impl_->accept();
  try {
    impl_->thread = std::thread([impl = impl_.get()] {
      pthread_setname_np(pthread_self(), "api");
      for (;;) {
        try {
          // A normal return means the io_context was stopped or ran out of work.
          impl->io.run();
          return;
        } catch (...) {
          // A handler fault must not end the process; keep serving.
        }
      }
    });
  } catch (const std::system_error& e) {
    return quarn::Error::format("cannot start the API thread: {}", e.what());
  }
  return quarn::ok();
}

}  // namespace kel_quarn_miner::monitor
