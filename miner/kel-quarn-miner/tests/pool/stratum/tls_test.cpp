// TLS against `openssl s_server` holding a self-signed certificate made here.

#include "kel_quarn_miner/pool/stratum/stratum_client.hpp"

#include "child_process.hpp"

#include <gtest/gtest.h>

#include <future>

namespace kel_quarn_miner::pool::stratum {
namespace {

using namespace testing;
using namespace std::chrono_literals;

// One self-signed P-256 certificate for localhost is made per suite, and each test starts an
// openssl s_server that accepts one connection.
class TlsPool : public ::testing::Test {
 protected:
  // dir_ is kept on the heap so the certificate files last across the tests until
  // TearDownTestSuite; a failing assertion here only returns from this function.
  static void SetUpTestSuite() {
    dir_ = new ScratchDir();
    const std::string command = fmt::format(
        "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 1 -subj /CN=localhost "
        "-addext subjectAltName=DNS:localhost -keyout {} -out {} >/dev/null 2>&1",
        (*dir_ / "key.pem").string(), (*dir_ / "cert.pem").string());
    ASSERT_EQ(run_shell(command), 0);
  }
  static void TearDownTestSuite() {
    delete dir_;
    dir_ = nullptr;
  }

  // Starts s_server for one connection; returns the port it listens on.
  std::uint16_t start_server() {
    // Port 0 lets the OS pick a free port, which s_server reports on its ACCEPT line.
    server_ = std::make_unique<ChildProcess>(std::vector<std::string>{
        "openssl", "s_server", "-accept", "127.0.0.1:0", "-naccept", "1", "-cert", (*dir_ / "cert.pem").string(),
        "-key", (*dir_ / "key.pem").string()});
    std::string line = server_->wait_for_line("ACCEPT", 10s);
    EXPECT_FALSE(line.empty()) << server_->output();
    // The port is the text after the last colon of that line.
    return static_cast<std::uint16_t>(std::stoi(line.substr(line.rfind(':') + 1)));
  }

  // The host localhost matches the certificate's name, so with verification on, only the
  // self-signed issuer can make it fail.
  StratumConfig config(std::uint16_t port, bool verify) {
    StratumConfig c;
    c.host = "localhost";
    c.port = port;
    c.tls = true;
    c.tls_verify = verify;
    c.wallet = "wallet";
    c.agent = "agent/1";
    c.proof_field = "plain_proof";
    return c;
  }

  static ScratchDir* dir_;
  std::unique_ptr<ChildProcess> server_;
};

ScratchDir* TlsPool::dir_ = nullptr;

TEST_F(TlsPool, WithoutVerificationASelfSignedPoolIsAccepted) {
  const std::uint16_t port = start_server();
  StratumClient client(config(port, false));
  // Authorizing runs on another thread, because the test must answer through s_server's input
  // while the client waits.
  auto authorizing = std::async(std::launch::async, [&] { return client.connect_and_authorize(); });

  // Blocks until s_server prints the exact authorize request it decrypted.
  EXPECT_FALSE(server_->wait_for_line(R"({"id":1,"method":"mining.authorize","params":{"agent":"agent/1","wallet":"wallet"}})", 10s)
                   .empty())
      << server_->output();
  // s_server relays its standard input to the client.
  server_->write_input(R"({"id":1,"result":true,"error":null})" "\n");
  auto authorized = authorizing.get();
  EXPECT_TRUE(authorized.ok()) << authorized.error().joined() << "\n" << server_->output();
  // The handshake announced exactly the nine schemes, in order.
  EXPECT_EQ(server_->wait_for_line("Signature Algorithms:", 5s),
            "Signature Algorithms: ECDSA+SHA256:ECDSA+SHA384:ed25519:RSA-PSS+SHA256:RSA-PSS+SHA384:RSA-PSS+SHA512:"
            "RSA+SHA256:RSA+SHA384:RSA+SHA512")
      << server_->output();
}

// With verification, the handshake fails, and the joined error chain carries OpenSSL's verify
// texts.
TEST_F(TlsPool, WithVerificationASelfSignedPoolIsRefused) {
  const std::uint16_t port = start_server();
  StratumClient client(config(port, true));
  auto authorized = client.connect_and_authorize();
  ASSERT_FALSE(authorized.ok());
  const std::string text = authorized.error().joined();
  EXPECT_NE(text.find("certificate verify failed"), std::string::npos) << text;
  EXPECT_NE(text.find("self-signed certificate"), std::string::npos) << text;
}

}  // namespace
}  // namespace kel_quarn_miner::pool::stratum
