// Opening the TCP connection: resolving, trying addresses, socket options, server names.

#include "kel_quarn_miner/pool/stratum/io_error.hpp"
#include "kel_quarn_miner/pool/stratum/pool_stream.hpp"
#include "kel_quarn_miner/pool/stratum/tls_client.hpp"

#include "scripted_server.hpp"

#include <gtest/gtest.h>

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <cerrno>

namespace kel_quarn_miner::pool::stratum {
namespace {

using namespace testing;

// The .invalid domain never resolves. The error chain holds this message plus the resolver's own
// cause.
TEST(Resolve, ReportsTheResolverFailureWithHostAndPort) {
  auto addresses = resolve("pool.invalid", 3333);
  ASSERT_FALSE(addresses.ok());
  EXPECT_EQ(addresses.error().message(), "failed to resolve pool.invalid:3333");
  EXPECT_EQ(addresses.error().chain().size(), 2u);
}

// Addresses are tried in order: the refused one is skipped and the listening one connects. When
// all fail, the error names the last failure.
TEST(ConnectFirst, SkipsAnUnreachableAddressAndNamesTheLastFailure) {
  ScriptedServer server({pause_ms(50)});
  const ClosedPort closed;
  const auto refused = SocketAddress::ipv4("127.0.0.1", closed.port());
  const auto listening = SocketAddress::ipv4("127.0.0.1", server.port());

  // "pool" and the port argument only label the error; the real ports come from the addresses.
  auto fd = connect_first({refused, listening}, "pool", 1, std::chrono::seconds(10));
  EXPECT_TRUE(fd.ok());
  auto none = connect_first({refused, refused}, "pool", 3333, std::chrono::seconds(10));
  ASSERT_FALSE(none.ok());
  EXPECT_EQ(none.error().message(), "failed to connect to pool:3333: Connection refused (os error 111)");
}

// open_tcp with default options must set TCP_NODELAY, keepalive with 120 s idle and a 30 s
// interval, and 15 s receive and send timeouts.
TEST(OpenTcp, ConfiguresKeepaliveAndTimeouts) {
  ScriptedServer server({pause_ms(50)});
  auto fd = open_tcp("localhost", server.port(), {});
  ASSERT_TRUE(fd.ok()) << fd.error().joined();
  auto int_option = [&](int level, int name) {
    int value = -1;
    socklen_t len = sizeof value;
    ::getsockopt(fd->get(), level, name, &value, &len);
    return value;
  };
  auto timeout_option = [&](int name) {
    timeval tv{};
    socklen_t len = sizeof tv;
    ::getsockopt(fd->get(), SOL_SOCKET, name, &tv, &len);
    // Converts the timeval to milliseconds, e.g. 15 s and 0 µs give 15000.
    return tv.tv_sec * 1000 + tv.tv_usec / 1000;
  };
  EXPECT_NE(int_option(IPPROTO_TCP, TCP_NODELAY), 0);
  EXPECT_NE(int_option(SOL_SOCKET, SO_KEEPALIVE), 0);
  EXPECT_EQ(int_option(IPPROTO_TCP, TCP_KEEPIDLE), 120);
  EXPECT_EQ(int_option(IPPROTO_TCP, TCP_KEEPINTVL), 30);
  EXPECT_EQ(timeout_option(SO_RCVTIMEO), 15000);
  EXPECT_EQ(timeout_option(SO_SNDTIMEO), 15000);
}

// Only EAGAIN and ETIMEDOUT count as timeouts; a reset, or an error with code 0 such as a TLS
// failure, does not.
TEST(IsTimeout, RecognisesWouldBlockAndTimedOut) {
  EXPECT_TRUE(is_timeout(IoError::from_errno(EAGAIN)));
  EXPECT_TRUE(is_timeout(IoError::from_errno(ETIMEDOUT)));
  EXPECT_FALSE(is_timeout(IoError::from_errno(ECONNRESET)));
  EXPECT_FALSE(is_timeout(IoError{0, "TLS error"}));
}

// A trailing dot and underscores are allowed in DNS names. A leading hyphen, an empty label, a
// space, an empty name and an IPv4 part over 255 are refused with the name quoted.
TEST(ClassifyServerName, AcceptsDnsNamesAndIpLiteralsOnly) {
  struct Case {
    const char* host;
    std::optional<ServerNameKind> kind;
  } cases[] = {
      {"pool.example.com", ServerNameKind::DnsName},
      {"localhost", ServerNameKind::DnsName},
      {"my_pool-1.example.", ServerNameKind::DnsName},
      {"127.0.0.1", ServerNameKind::IpAddress},
      {"::1", ServerNameKind::IpAddress},
      {"pool example", std::nullopt},
      {"-pool.example", std::nullopt},
      {"a..b", std::nullopt},
      {"1.2.3.256", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) {
    auto kind = classify_server_name(c.host);
    if (c.kind) {
      EXPECT_TRUE(kind.ok() && *kind == *c.kind) << c.host;
    } else {
      ASSERT_FALSE(kind.ok()) << c.host;
      EXPECT_EQ(kind.error().message(), std::string("invalid TLS server name: ") + c.host);
    }
  }
}

}  // namespace
}  // namespace kel_quarn_miner::pool::stratum
