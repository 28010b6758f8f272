#pragma once
// The read-only HTTP/1.1 API: routing (no sockets, testable on its own) and a
// small server on one thread of its own that never waits on a GPU or pool
// thread. Every request is bounded: header size, no body, a deadline for each
// read and write, a cap on open connections and on requests per connection.

#include "kel_quarn_miner/monitor/sampler.hpp"

#include <quarn/error.hpp>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace kel_quarn_miner::monitor {

struct HttpRequest {
  std::string method;
  std::string target;
  std::optional<std::string> authorization;
};

struct HttpResponse {
  unsigned status = 200;
  std::string content_type;
  std::string body;
  std::vector<std::pair<std::string, std::string>> headers;
};

// The dashboard page: one self-contained document (no external resource).
const std::string& dashboard_html();

// GET (or HEAD) of /summary, /metrics, /health and /. With a token every data
// route needs "Authorization: Bearer <token>"; the dashboard page itself holds
// no figures and is served without it (it asks for the token and sends it
// with each poll). `latest` is null until the first snapshot.
HttpResponse route(const HttpRequest& request, const std::shared_ptr<const RigSnapshot>& latest,
                   const std::optional<std::string>& token);

struct ApiLimits {
  std::size_t max_connections = 32;
  std::size_t max_requests_per_connection = 100;
  std::size_t max_header_bytes = 8 * 1024;
  std::chrono::milliseconds io_timeout = std::chrono::seconds(10);
};

struct Endpoint {
  std::string host;
  std::uint16_t port = 0;
};

// "HOST:PORT" split at the last colon; a bracketed IPv6 host loses its brackets.
quarn::Result<Endpoint> parse_bind(const std::string& text);

class ApiServer {
 public:
  using Handler = std::function<HttpResponse(const HttpRequest&)>;

  // Binds and listens at once, so that a taken port fails at start-up.
  static quarn::Result<std::unique_ptr<ApiServer>> bind(const Endpoint& at, ApiLimits limits = {});
  ~ApiServer();  // stops serving and joins the thread
  ApiServer(const ApiServer&) = delete;
  ApiServer& operator=(const ApiServer&) = delete;

  std::uint16_t port() const;
  bool loopback() const;
  std::string address() const;  // "127.0.0.1:4000", "[::1]:4000"
  // Starts the "api" thread.
  quarn::Result<void> serve(Handler handler);
  std::size_t open_connections() const;

  struct Impl;

 private:
  explicit ApiServer(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace kel_quarn_miner::monitor
