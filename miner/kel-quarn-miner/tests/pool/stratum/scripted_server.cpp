/*
 * Runs a fixed script of steps against a single client on its own thread. The constructor binds an
 * ephemeral loopback port and starts the thread, which accepts a client (over TLS when an identity
 * is given). For each step the thread reads a line, sends bytes, sleeps, closes, resets or accepts
 * a new client. Received lines and problems are guarded by a mutex, and their readers join the
 * thread first, so they see the finished lists. The destructor also joins before closing the
 * listener.
 */
#include "scripted_server.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>
#include <netinet/tcp.h>

#include <openssl/ssl.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <stdexcept>

namespace kel_quarn_miner::pool::stratum::testing {
namespace {

// This value also sets the connection's receive timeout, in whole seconds.
constexpr int kWaitMs = 10'000;  // no step waits longer for the client

// Binds port 0 so the kernel picks a free port, and writes that port back through `port` in host
// order.
int bind_loopback(std::uint16_t& port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) throw std::runtime_error("bind failed");
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  port = ntohs(addr.sin_port);
  return fd;
}

}  // namespace

// Returns a port that had no listener at the moment its socket was closed.
std::uint16_t closed_port() {
  std::uint16_t port = 0;
  ::close(bind_loopback(port));
  return port;
}

ScriptedServer::ScriptedServer(std::vector<Step> script, std::optional<TlsIdentity> tls) {
  listener_ = bind_loopback(port_);
  if (::listen(listener_, 4) != 0) throw std::runtime_error("listen failed");
  // The script and TLS identity move into the thread; run owns them from then on.
  thread_ = std::thread(
      [this, script = std::move(script), tls = std::move(tls)]() mutable { run(std::move(script), std::move(tls)); });
}

ScriptedServer::~ScriptedServer() {
  wait();
  ::close(listener_);
}

// Joins only once; later calls return at once because the thread is no longer joinable.
void ScriptedServer::wait() {
  if (thread_.joinable()) thread_.join();
}

// Blocks until the script has finished, so the list is complete.
std::vector<std::string> ScriptedServer::received() {
  wait();
  std::lock_guard lock(mutex_);
  return received_;
}

std::vector<std::string> ScriptedServer::problems() {
  wait();
  std::lock_guard lock(mutex_);
  return problems_;
}

void ScriptedServer::note_problem(std::string text) {
  std::lock_guard lock(mutex_);
  problems_.push_back(std::move(text));
}

void ScriptedServer::run(std::vector<Step> script, std::optional<TlsIdentity> tls) {
  // OpenSSL writes to the socket without MSG_NOSIGNAL; a client that has
  // hung up must show as a failed send here, not end the test process. The
  // signal is blocked for this thread only, so the client's own writes are
  // still tested against it.
  sigset_t pipe;
  sigemptyset(&pipe);
  sigaddset(&pipe, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &pipe, nullptr);
  // Left empty for plain TCP; its presence is what makes accept_one perform a TLS handshake.
  std::unique_ptr<SSL_CTX, decltype(&SSL_CTX_free)> ctx(nullptr, &SSL_CTX_free);
  if (tls) {
    ctx.reset(SSL_CTX_new(TLS_server_method()));
    if (!ctx || SSL_CTX_use_certificate_chain_file(ctx.get(), tls->cert_file.c_str()) != 1 ||
        SSL_CTX_use_PrivateKey_file(ctx.get(), tls->key_file.c_str(), SSL_FILETYPE_PEM) != 1) {
      note_problem("cannot set up the TLS server");
      return;
    }
  }
  int conn = -1;
  SSL* ssl = nullptr;
  std::string pending;  // bytes received after the last recorded line
  // Does nothing once the connection is gone, so a Close step followed by the final drop closes
  // only once.
  auto drop = [&](bool abort) {
    if (conn < 0) return;
    if (abort) {
      linger hard{1, 0};  // close with a reset instead of a FIN
      ::setsockopt(conn, SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
    }
    if (ssl != nullptr) SSL_free(ssl);  // no SSL_shutdown: the peer gets no close_notify
    ssl = nullptr;
    ::close(conn);
    conn = -1;
  };
  // Waits up to 10 s for a client, then sets the receive timeout and TCP_NODELAY so that short
  // replies leave at once. It clears `pending` so bytes from an earlier connection do not carry
  // over.
  auto accept_one = [&]() -> bool {
    pollfd p{listener_, POLLIN, 0};
    if (::poll(&p, 1, kWaitMs) != 1) {
      note_problem("no client connected");
      return false;
    }
    conn = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
    if (conn < 0) return false;
    timeval tv{kWaitMs / 1000, 0};
    ::setsockopt(conn, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    int one = 1;
    ::setsockopt(conn, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    pending.clear();
    if (ctx) {
      ssl = SSL_new(ctx.get());
      SSL_set_fd(ssl, conn);
      if (SSL_accept(ssl) != 1) {
        note_problem("TLS handshake failed");
        drop(false);
        return false;
      }
    }
    return true;
  };
  // Plain TCP returns 0 on an orderly close and -1 on an error or timeout. The TLS path returns -1
  // for both, so a TLS close is reported as "no line from the client".
  auto receive = [&](char* buf, std::size_t size) -> long {
    if (ssl == nullptr) return static_cast<long>(::recv(conn, buf, size, 0));
    std::size_t got = 0;
    return SSL_read_ex(ssl, buf, size, &got) == 1 ? static_cast<long>(got) : -1;
  };
  auto transmit = [&](const char* data, std::size_t size) -> long {
    // MSG_NOSIGNAL keeps plain sends from raising SIGPIPE; TLS sends rely on the mask set above.
    if (ssl == nullptr) return static_cast<long>(::send(conn, data, size, MSG_NOSIGNAL));
    std::size_t put = 0;
    return SSL_write_ex(ssl, data, size, &put) == 1 ? static_cast<long>(put) : -1;
  };
  // The first client is accepted before any step runs.
  if (!accept_one()) return;

  for (Step& s : script) {
    if (std::holds_alternative<step::Expect>(s)) {
      size_t lf;
      // Reads until a line feed is buffered. Bytes after it stay in `pending` for the next Expect,
      // and the line is recorded without its line feed.
      while ((lf = pending.find('\n')) == std::string::npos) {
        char buf[65536];
        // After a Close or Reset step there is no connection, so an Expect fails as "no line from
        // the client".
        long n = conn < 0 ? -1 : receive(buf, sizeof buf);
        if (n <= 0) {
          note_problem(n == 0 ? "client closed before sending the expected line" : "no line from the client");
          drop(false);
          return;
        }
        pending.append(buf, static_cast<size_t>(n));
      }
      std::lock_guard lock(mutex_);
      received_.push_back(pending.substr(0, lf));
      pending.erase(0, lf + 1);
    } else if (auto* send = std::get_if<step::Send>(&s)) {
      size_t done = 0;
      while (done < send->bytes.size()) {
        // Loops over partial writes. A failure is noted and ends this step only, and the script
        // carries on.
        long n = conn < 0 ? -1 : transmit(send->bytes.data() + done, send->bytes.size() - done);
        if (n <= 0) {
          note_problem(std::string("send failed: ") + std::strerror(errno));
          break;
        }
        done += static_cast<size_t>(n);
      }
    } else if (auto* pause = std::get_if<step::Pause>(&s)) {
      std::this_thread::sleep_for(pause->time);
    } else if (std::holds_alternative<step::Close>(s)) {
      drop(false);
    } else if (std::holds_alternative<step::Reset>(s)) {
      drop(true);
    } else if (std::holds_alternative<step::Accept>(s)) {
      // Closes the current client, then waits for the next one.
      drop(false);
      if (!accept_one()) return;
    }
  }
  // Whatever the script left open is closed with a FIN, not a reset.
  drop(false);
}

}  // namespace kel_quarn_miner::pool::stratum::testing
