#include "scripted_server.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>

namespace kel_quarn_miner::pool::stratum::testing {
namespace {

constexpr int kWaitMs = 10'000;  // no step waits longer for the client

int bind_loopback(std::uint16_t& port, bool reuse_address = true) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int one = 1;
  if (reuse_address) ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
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

// Without SO_REUSEADDR the bound port conflicts with every other bind, even
// one that asks for address reuse.
ClosedPort::ClosedPort() : fd_(bind_loopback(port_, false)) {}

ClosedPort::~ClosedPort() { ::close(fd_); }

ScriptedServer::ScriptedServer(std::vector<Step> script) {
  listener_ = bind_loopback(port_);
  if (::listen(listener_, 4) != 0) throw std::runtime_error("listen failed");
  thread_ = std::thread([this, script = std::move(script)]() mutable { run(std::move(script)); });
}

ScriptedServer::~ScriptedServer() {
  wait();
  ::close(listener_);
}

void ScriptedServer::wait() {
  if (thread_.joinable()) thread_.join();
}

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

void ScriptedServer::run(std::vector<Step> script) {
  int conn = -1;
  std::string pending;  // bytes received after the last recorded line
  auto accept_one = [&]() -> bool {
    pollfd p{listener_, POLLIN, 0};
    if (::poll(&p, 1, kWaitMs) != 1) {
      note_problem("no client connected");
      return false;
    }
    conn = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
    timeval tv{kWaitMs / 1000, 0};
    ::setsockopt(conn, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    pending.clear();
    return conn >= 0;
  };
  if (!accept_one()) return;

  for (Step& s : script) {
    if (std::holds_alternative<step::Expect>(s)) {
      size_t lf;
      while ((lf = pending.find('\n')) == std::string::npos) {
        char buf[65536];
        ssize_t n = ::recv(conn, buf, sizeof buf, 0);
        if (n <= 0) {
          note_problem(n == 0 ? "client closed before sending the expected line" : "no line from the client");
          ::close(conn);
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
        ssize_t n = ::send(conn, send->bytes.data() + done, send->bytes.size() - done, MSG_NOSIGNAL);
        if (n <= 0) {
          note_problem(std::string("send failed: ") + std::strerror(errno));
          break;
        }
        done += static_cast<size_t>(n);
      }
    } else if (auto* pause = std::get_if<step::Pause>(&s)) {
      std::this_thread::sleep_for(pause->time);
    } else if (std::holds_alternative<step::Close>(s)) {
      ::close(conn);
      conn = -1;
    } else if (std::holds_alternative<step::Accept>(s)) {
      if (conn >= 0) ::close(conn);
      if (!accept_one()) return;
    }
  }
  if (conn >= 0) ::close(conn);
}

}  // namespace kel_quarn_miner::pool::stratum::testing
