// Pinned pool certificates and an extra CA bundle, against `openssl s_server`
// holding one of two self-signed certificates made here.

#include "kel_quarn_miner/pool/stratum/stratum_client.hpp"
#include "kel_quarn_miner/pool/stratum/tls_client.hpp"

#include "child_process.hpp"
#include "log_capture.hpp"

#include <gtest/gtest.h>

#include <future>

namespace kel_quarn_miner::pool::stratum {
namespace {

using namespace testing;
using namespace std::chrono_literals;

// Certificates are made once per suite in a scratch directory. Each test starts an s_server that
// serves one connection with certificate a or b.
class PinnedTls : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new ScratchDir();
    for (const char* name : {"a", "b"}) {
      // For each name: a P-256 key and a self-signed certificate for localhost, valid for one day,
      // then its SHA-256 fingerprint written to name.fp.
      const std::string command = fmt::format(
          "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 1 -subj /CN=localhost "
          "-addext subjectAltName=DNS:localhost -keyout {0}/{1}.key -out {0}/{1}.pem >/dev/null 2>&1 && "
          "openssl x509 -noout -fingerprint -sha256 -in {0}/{1}.pem > {0}/{1}.fp",
          dir_->path().string(), name);
      ASSERT_EQ(run_shell(command), 0);
    }
  }
  static void TearDownTestSuite() {
    delete dir_;
    dir_ = nullptr;
  }

  // "sha256 Fingerprint=AB:CD:..." as openssl prints it, parsed.
  static std::array<std::uint8_t, 32> fingerprint_of(const std::string& name) {
    const auto bytes = read_file(*dir_ / (name + ".fp"));
    std::string text(bytes.begin(), bytes.end());
    // Keeps only the part after '=' and trims the line ending, leaving colon-separated hex.
    text = text.substr(text.find('=') + 1);
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
    auto fp = parse_fingerprint(text);
    EXPECT_TRUE(fp.ok()) << text;
    // A parse failure has already been recorded by the expectation above.
    return fp.ok() ? *fp : std::array<std::uint8_t, 32>{};
  }

  // Starts s_server with certificate `name` for one connection; returns its port.
  std::uint16_t start_server(const std::string& name) {
    // Port 0 lets the system pick a free port, and -naccept 1 makes the server exit after one
    // connection.
    server_ = std::make_unique<ChildProcess>(std::vector<std::string>{
        "openssl", "s_server", "-accept", "127.0.0.1:0", "-naccept", "1", "-cert", (*dir_ / (name + ".pem")).string(),
        "-key", (*dir_ / (name + ".key")).string()});
    std::string line = server_->wait_for_line("ACCEPT", 10s);
    EXPECT_FALSE(line.empty()) << server_->output();
    // The ACCEPT line ends with the port after its last colon.
    return static_cast<std::uint16_t>(std::stoi(line.substr(line.rfind(':') + 1)));
  }

  StratumConfig config(std::uint16_t port, bool verify) {
    StratumConfig c;
    // "localhost" matches the certificates' subject and DNS name, so verification can succeed on
    // the name.
    c.host = "localhost";
    c.port = port;
    c.tls = true;
    c.tls_verify = verify;
    c.wallet = "wallet";
    c.agent = "agent/1";
    c.proof_field = "plain_proof";
    return c;
  }

  // Authorizes against the running s_server, answering for it.
  quarn::Result<void> authorize(StratumClient& client) {
    // The client runs on another thread while the test watches s_server's output for the authorize
    // request. It then types the reply into s_server's input, which s_server forwards to the
    // client.
    auto authorizing = std::async(std::launch::async, [&] { return client.connect_and_authorize(); });
    if (!server_->wait_for_line("mining.authorize", 10s).empty()) {
      server_->write_input(R"({"id":1,"result":true,"error":null})" "\n");
    }
    return authorizing.get();
  }

  static ScratchDir* dir_;
  std::unique_ptr<ChildProcess> server_;
};

ScratchDir* PinnedTls::dir_ = nullptr;

// 64 hex digits, either plain or as colon-separated pairs, of either case; fingerprint_hex prints
// them in lower case.
TEST(Fingerprint, ParsesHexWithOrWithoutColonsAndNothingElse) {
  const std::string hex = "00112233445566778899aabbccddeeff00112233445566778899AABBCCDDEEFF";
  auto plain = parse_fingerprint(hex);
  ASSERT_TRUE(plain.ok());
  EXPECT_EQ(fingerprint_hex(*plain), "00112233445566778899aabbccddeeff00112233445566778899aabbccddeeff");
  std::string colons;
  for (std::size_t i = 0; i < hex.size(); i += 2) colons += (i ? ":" : "") + hex.substr(i, 2);
  auto paired = parse_fingerprint(colons);
  ASSERT_TRUE(paired.ok());
  EXPECT_EQ(*paired, *plain);
  // Refused: 63 digits, 65 digits, a non-hex digit, the final pair broken with colons, colons in
  // only part of the text, and the empty text.
  for (const std::string& bad : {hex.substr(1), hex + "0", "zz" + hex.substr(2), colons.substr(0, 94) + "::",
                                std::string("00:11") + hex.substr(4), std::string()}) {
    auto parsed = parse_fingerprint(bad);
    ASSERT_FALSE(parsed.ok()) << bad;
    EXPECT_EQ(parsed.error().message(),
              "invalid SHA-256 fingerprint '" + bad + "': expected 64 hexadecimal digits");
  }
}

// The pin decides acceptance even with verification on, although the certificate is self-signed.
TEST_F(PinnedTls, AMatchingPinIsAcceptedWhateverTheVerificationSettingAndTheFingerprintIsLogged) {
  for (const bool verify : {false, true}) {
    LogCapture log;
    const std::uint16_t port = start_server("a");
    auto c = config(port, verify);
    c.tls_fingerprint = fingerprint_of("a");
    StratumClient client(c);
    auto authorized = authorize(client);
    EXPECT_TRUE(authorized.ok()) << authorized.error().joined() << "\n" << server_->output();
    EXPECT_TRUE(log.contains("debug", "pool localhost TLS certificate SHA-256 fingerprint: " +
                                          fingerprint_hex(fingerprint_of("a"))));
  }
}

// The handshake fails before any authorize request, so the client is called directly and no reply
// is typed.
TEST_F(PinnedTls, AnyOtherCertificateIsRefusedNamingBothFingerprints) {
  for (const bool verify : {false, true}) {
    const std::uint16_t port = start_server("b");
    auto c = config(port, verify);
    c.tls_fingerprint = fingerprint_of("a");
    StratumClient client(c);
    auto authorized = client.connect_and_authorize();
    ASSERT_FALSE(authorized.ok());
    EXPECT_EQ(authorized.error().message(),
              "TLS error: pool certificate SHA-256 fingerprint " + fingerprint_hex(fingerprint_of("b")) +
                  " does not match the pinned " + fingerprint_hex(fingerprint_of("a")));
  }
}

TEST_F(PinnedTls, AnExtraCaBundleLetsVerificationAcceptItsCertificate) {
  const std::uint16_t port = start_server("a");
  auto c = config(port, true);
  c.tls_ca_file = (*dir_ / "a.pem").string();  // self-signed: its own CA
  StratumClient client(c);
  auto authorized = authorize(client);
  EXPECT_TRUE(authorized.ok()) << authorized.error().joined() << "\n" << server_->output();

  // The bundle does not vouch for another certificate.
  const std::uint16_t other = start_server("b");
  auto c2 = config(other, true);
  c2.tls_ca_file = (*dir_ / "a.pem").string();
  StratumClient with_wrong_ca(c2);
  auto denied = with_wrong_ca.connect_and_authorize();
  ASSERT_FALSE(denied.ok());
  // Matched as a substring of the joined chain.
  EXPECT_NE(denied.error().joined().find("certificate verify failed"), std::string::npos) << denied.error().joined();
}

}  // namespace
}  // namespace kel_quarn_miner::pool::stratum
