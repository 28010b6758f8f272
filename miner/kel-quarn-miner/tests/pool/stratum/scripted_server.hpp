#pragma once
// A Stratum peer for tests: listens on 127.0.0.1 (free port) and plays a
// script on the connections it accepts, recording every line it receives.

#include <chrono>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <variant>
#include <vector>

namespace kel_quarn_miner::pool::stratum::testing {

namespace step {
struct Expect {};                                   // read one line and record it
struct Send { std::string bytes; };                 // write these bytes as they are
struct Pause { std::chrono::milliseconds time; };
struct Close {};                                    // close the current connection (TLS: without close_notify)
struct Reset {};                                    // abort the connection: the client sees a reset
struct Accept {};                                   // wait for the next connection
}  // namespace step

using Step = std::variant<step::Expect, step::Send, step::Pause, step::Close, step::Accept, step::Reset>;

inline Step expect() { return step::Expect{}; }
inline Step send_raw(std::string bytes) { return step::Send{std::move(bytes)}; }
inline Step send_line(std::string json) { return step::Send{std::move(json) + "\n"}; }
inline Step pause_ms(int ms) { return step::Pause{std::chrono::milliseconds(ms)}; }
inline Step close_connection() { return step::Close{}; }
inline Step accept_next() { return step::Accept{}; }
inline Step reset_connection() { return step::Reset{}; }

// A certificate and its key (PEM files) for a server that speaks TLS.
struct TlsIdentity {
  std::string cert_file;
  std::string key_file;
};

class ScriptedServer {
 public:
  // The first connection is accepted before the script starts. With `tls`,
  // every connection is a TLS server session (each Send is one write, so at
  // least one record of its own).
  explicit ScriptedServer(std::vector<Step> script, std::optional<TlsIdentity> tls = std::nullopt);
  ~ScriptedServer();
  ScriptedServer(const ScriptedServer&) = delete;
  ScriptedServer& operator=(const ScriptedServer&) = delete;

  std::uint16_t port() const { return port_; }
  // Waits for the script to end, then returns the received lines (without
  // their line feed) and whatever went wrong on the server's side.
  std::vector<std::string> received();
  std::vector<std::string> problems();
  void wait();

 private:
  void run(std::vector<Step> script, std::optional<TlsIdentity> tls);
  void note_problem(std::string text);

  int listener_ = -1;
  std::uint16_t port_ = 0;
  std::mutex mutex_;
  std::vector<std::string> received_;
  std::vector<std::string> problems_;
  std::thread thread_;
};

// A port on 127.0.0.1 where nothing listens (bound once, then released).
std::uint16_t closed_port();

}  // namespace kel_quarn_miner::pool::stratum::testing
