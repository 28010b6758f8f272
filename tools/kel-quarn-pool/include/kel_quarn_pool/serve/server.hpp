#pragma once
// The pool: a listener, one thread per miner connection, and the state they
// share (jobs, tallies, the share log).

#include "kel_quarn_pool/serve/job_book.hpp"
#include "kel_quarn_pool/serve/listener.hpp"
#include "kel_quarn_pool/serve/session.hpp"
#include "kel_quarn_pool/serve/share_judge.hpp"
#include "kel_quarn_pool/serve/share_log.hpp"
#include "kel_quarn_pool/serve/tally.hpp"
#include "kel_quarn_pool/serve/tls_context.hpp"

#include <quarn/error.hpp>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace kel_quarn_pool::serve {

struct ServeOptions {
  std::string host = "127.0.0.1";
  std::uint16_t port = 3333;  // 0: any free port
  bool tls = false;
  // Both or neither; neither with tls: a self-signed pair made at start.
  std::optional<std::filesystem::path> tls_certificate;
  std::optional<std::filesystem::path> tls_key;
  JobPlan jobs;
  TargetPolicy target;
  std::string proof_field = "plain_proof";
  // Upper bounds; the pool lowers them to what a proof of target.shape can
  // need (limits_for, line_limit_for).
  JudgeLimits limits;
  std::size_t max_line_bytes = std::size_t{8} << 20;
  std::optional<std::filesystem::path> shares_file;
  std::size_t max_connections = 256;
  // A connection that has not authorized this long after it was accepted
  // (TLS handshake included) is closed.
  std::chrono::milliseconds authorize_within{30'000};
  // Lines handled per connection and second, on average and at once (see
  // line_budget.hpp); waiting for a line that does not come costs nothing.
  double lines_per_second = 50;
  double line_burst = 200;
  // Shares decoded and verified at once over all connections; 0: one per
  // hardware thread.
  std::size_t max_verifications = 0;
};

// The longest line a miner of the shape needs: its largest proof in base64
// (uncompressed) and the rest of the request; at least 1 MiB.
std::size_t line_limit_for(const JudgeLimits& limits);

class Connection;

class Server {
 public:
  // Listens and accepts in the background until stop().
  static quarn::Result<std::unique_ptr<Server>> start(ServeOptions options);
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  std::uint16_t port() const { return port_; }
  // How TLS is set up; empty for plain TCP.
  const std::string& tls_description() const { return tls_description_; }
  // Closes the listener and every connection and waits for their threads. Idempotent.
  void stop();
  TallySnapshot tally() const { return tally_.snapshot(); }

 private:
  struct Worker {
    std::thread thread;
    std::shared_ptr<std::atomic<bool>> done;
  };

  Server(ServeOptions options, Listener listener, std::optional<TlsContext> tls, ShareLog share_log);
  void accept_loop();
  void serve_connection(int fd, Clock::time_point accepted_at);
  void converse(Connection& connection, Session& session, Clock::time_point accepted_at, std::string& ended);

  const ServeOptions options_;
  Listener listener_;
  std::optional<TlsContext> tls_;
  std::uint16_t port_ = 0;
  std::string tls_description_;
  JobBook jobs_;
  Tally tally_;
  ShareLog share_log_;
  VerificationSlots slots_;
  PoolCore core_;
  std::atomic<bool> stopping_{false};
  std::thread accept_thread_;
  std::vector<Worker> workers_;  // touched by the accept thread, then by stop() once it has ended
};

}  // namespace kel_quarn_pool::serve
