/*
 * Runs the network side of the pool. start checks the TLS and shape options, opens the share log
 * and listener, and launches the accept thread. Each accepted socket gets a worker thread. The
 * worker wraps the socket in a Connection, then repeatedly announces new jobs, reads a line, paces
 * it through a LineBudget and sends the Session's replies. stopping_ is shared by all threads and
 * checked every poll step. The accept loop reaps finished workers through their done flags.
 */
#include "kel_quarn_pool/serve/server.hpp"

#include "kel_quarn_pool/serve/connection.hpp"
#include "kel_quarn_pool/serve/line_budget.hpp"

#include <quarn/log.hpp>

#include <fmt/format.h>

#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>

namespace kel_quarn_pool::serve {
namespace {

// What a request holds besides its proof: the method, the job id, hs, the id.
constexpr std::size_t kRequestOverhead = 64 * 1024;
// Whatever the shape, a line may hold this much (a small shape's proofs
// would otherwise leave little room for the rest of a request).
constexpr std::size_t kMinLineLimit = std::size_t{1} << 20;

std::shared_ptr<spdlog::logger> logger() { return quarn::log::get("kel_quarn_pool::serve::server"); }

// A write to a peer that has gone must fail with EPIPE, not end the process.
// OpenSSL writes to the socket itself, so the signal is blocked in the thread.
void block_sigpipe_in_this_thread() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

quarn::Result<void> send(Connection& connection, const Json& message) {
  // The replace handler substitutes invalid UTF-8 in strings instead of throwing.
  return connection.write_line(message.dump(-1, ' ', false, Json::error_handler_t::replace));
}

std::size_t verification_slots(std::size_t wanted) {
  if (wanted != 0) return wanted;
  // hardware_concurrency may report 0, hence the floor of one slot.
  return std::max(1u, std::thread::hardware_concurrency());
}

}  // namespace

std::size_t line_limit_for(const JudgeLimits& limits) {
  // Base64 turns every 3 bytes, rounded up, into 4 characters. A 3,000,000-byte limit gives
  // 4,000,000 + 65,536 = 4,065,536; anything smaller than 1 MiB is raised to 1 MiB.
  return std::max((limits.max_proof_bytes + 2) / 3 * 4 + kRequestOverhead, kMinLineLimit);
}

quarn::Result<std::unique_ptr<Server>> Server::start(ServeOptions options) {
  // Certificate and key must be given together or not at all.
  if (options.tls_certificate.has_value() != options.tls_key.has_value()) {
    return quarn::Error("a TLS certificate needs its key, and a key its certificate");
  }
  QUARN_TRY_VOID(target::check_shape(options.target.shape).context("invalid miner shape"));
  std::optional<TlsContext> tls;
  // Asking for TLS without files gets a self-signed context.
  if (options.tls || options.tls_certificate) {
    if (options.tls_certificate) {
      QUARN_TRY(tls, TlsContext::from_files(*options.tls_certificate, *options.tls_key));
    } else {
      QUARN_TRY(tls, TlsContext::self_signed());
    }
  }
  QUARN_TRY(auto share_log, ShareLog::open(options.shares_file));
  QUARN_TRY(auto listener, Listener::bind(options.host, options.port));
  std::unique_ptr<Server> server(new Server(std::move(options), std::move(listener), std::move(tls), std::move(share_log)));
  // The thread starts only once the Server sits at its final heap address, so the raw pointer
  // stays valid; the destructor's stop joins it before the memory goes.
  server->accept_thread_ = std::thread([s = server.get()] { s->accept_loop(); });
  return server;
}

// core_ holds jobs_, tally_, share_log_ and a pointer to slots_, so every Session built on it
// relies on this Server staying alive.
Server::Server(ServeOptions options, Listener listener, std::optional<TlsContext> tls, ShareLog share_log)
    : options_(std::move(options)),
      listener_(std::move(listener)),
      tls_(std::move(tls)),
      port_(listener_.port()),
      tls_description_(tls_ ? tls_->description() : ""),
      jobs_(options_.jobs, options_.target),
      share_log_(std::move(share_log)),
      slots_(verification_slots(options_.max_verifications)),
      core_{jobs_, tally_, share_log_, options_.proof_field,
            limits_for(options_.target.shape.puzzle_shape(), options_.limits), &slots_} {}

Server::~Server() { stop(); }

// Stopping the slots first releases workers waiting to verify, as acquire then returns an empty
// lease. The accept thread is joined before the workers, so no new worker is added while the list
// is cleared.
void Server::stop() {
  stopping_ = true;
  slots_.stop();
  if (accept_thread_.joinable()) accept_thread_.join();
  for (auto& w : workers_) {
    if (w.thread.joinable()) w.thread.join();
  }
  workers_.clear();
}

void Server::accept_loop() {
  while (!stopping_) {
    // Only finished workers are joined here, so the loop never blocks on a live connection.
    std::erase_if(workers_, [](Worker& w) {
      if (!*w.done) return false;
      w.thread.join();
      return true;
    });
    auto accepted = listener_.accept(kPollStep);
    if (!accepted.ok()) {
      logger()->error("{}", accepted.error().joined());
      std::this_thread::sleep_for(kPollStep);
      continue;
    }
    if (!accepted->has_value()) continue;
    const int fd = **accepted;
    // Over the limit, the socket is closed at once and not served.
    if (workers_.size() >= options_.max_connections) {
      logger()->warn("{} refused: already {} connections", peer_address(fd), workers_.size());
      ::close(fd);
      continue;
    }
    auto done = std::make_shared<std::atomic<bool>>(false);
    // The accept time is captured here, so the authorize deadline counts from acceptance rather
    // than from when the thread starts.
    workers_.push_back(Worker{std::thread([this, fd, done, at = Clock::now()] {
                                serve_connection(fd, at);
                                *done = true;
                              }),
                              done});
  }
}

void Server::serve_connection(int fd, Clock::time_point accepted_at) {
  block_sigpipe_in_this_thread();
  const std::string peer = peer_address(fd);
  // Nothing a peer sends may end the process: a fault that escapes the
  // conversation ends this connection only.
  try {
    // The line limit is the smaller of the configured one and the one derived from the largest
    // allowed proof.
    const std::size_t max_line = std::min(options_.max_line_bytes, line_limit_for(core_.limits));
    auto opened = Connection::open(fd, tls_ ? tls_->get() : nullptr, max_line, accepted_at + options_.authorize_within,
                                   stopping_);
    if (!opened.ok()) {
      logger()->warn("{} dropped: {}", peer, opened.error().joined());
      return;
    }
    Connection& connection = **opened;
    logger()->info("{} connected ({})", peer, connection.tls() ? "TLS" : "plain TCP");
    Session session(core_, peer);
    // This reason stands if the conversation ends because stopping_ was set.
    std::string ended = "pool stopping";
    converse(connection, session, accepted_at, ended);
    const auto& login = session.login();
    logger()->info("{}{} disconnected: {}", peer, login ? " (" + login->label() + ")" : "", ended);
  } catch (const std::exception& e) {
    logger()->error("{} dropped after a fault: {}", peer, e.what());
  } catch (...) {
    logger()->error("{} dropped after a fault", peer);
  }
}

void Server::converse(Connection& connection, Session& session, Clock::time_point accepted_at, std::string& ended) {
  LineBudget budget(options_.lines_per_second, options_.line_burst, Clock::now());
  while (!stopping_) {
    // A miner authorizes as soon as it is connected; a connection that does
    // not is closed rather than left holding a thread.
    if (!session.login() && Clock::now() - accepted_at > options_.authorize_within) {
      ended = fmt::format("no mining.authorize within {}ms", options_.authorize_within.count());
      return;
    }
    // Announcing on every pass, before the read, means a new job reaches the miner within one poll
    // step.
    auto notify = session.announce(Clock::now());
    if (!notify.ok()) {
      ended = notify.error().joined();
      return;
    }
    if (notify->has_value()) {
      if (auto sent = send(connection, **notify); !sent.ok()) {
        ended = sent.error().joined();
        return;
      }
    }
    auto line = connection.read_line(kPollStep);
    if (!line.ok()) {
      ended = line.error().joined();
      return;
    }
    if (!line->has_value()) continue;
    // Long lines count for more: a line is one token and another per 16 KiB.
    const double cost = 1 + static_cast<double>((*line)->size() / (16 * 1024));
    // Waiting happens in slices no longer than kPollStep, so a stop is noticed while the line is
    // throttled.
    for (auto wait = budget.take(Clock::now(), cost); wait.count() > 0 && !stopping_;
         wait = budget.take(Clock::now(), cost)) {
      std::this_thread::sleep_for(std::min<std::chrono::nanoseconds>(wait, kPollStep));
    }
    if (stopping_) return;
    for (const auto& reply : session.handle_line(**line)) {
      if (auto sent = send(connection, reply); !sent.ok()) {
        ended = sent.error().joined();
        return;
      }
    }
  }
}

}  // namespace kel_quarn_pool::serve
