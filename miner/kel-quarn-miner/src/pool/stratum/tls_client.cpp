/*
 * Wraps an already connected socket in an OpenSSL client connection for the pool and turns OpenSSL
 * results into IoError values. A custom socket BIO sends with MSG_NOSIGNAL and keeps the errno of
 * its last call, so failure() can report the real cause after OpenSSL has run. make_tls_connection
 * sets up the protocol range, trust and server name, and installs check_certificate. That check
 * logs the leaf's SHA-256 fingerprint and either compares it with a pin or runs normal
 * verification. The handshake itself starts on the first read or write, because the SSL object is
 * only put in client (connect) state here. The fingerprint helpers parse and print the 32-byte
 * SHA-256 form used by the pin.
 */
#include "kel_quarn_miner/pool/stratum/tls_client.hpp"

#include "stratum_logger.hpp"

#include <fmt/format.h>

#include <arpa/inet.h>
#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <sys/socket.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <mutex>
#include <string>
#include <vector>

namespace kel_quarn_miner::pool::stratum {
namespace {

// A socket BIO that sends with MSG_NOSIGNAL (a peer that went away must give
// EPIPE, not kill the process) and remembers the errno of its last call, which
// OpenSSL may clobber before the caller looks at it.
struct SocketBioState {
  // The descriptor is borrowed from the caller. The BIO never closes it.
  int fd = -1;
  // Zero after a successful call and after end of stream. Otherwise it holds the errno of the
  // failed send or recv.
  int last_errno = 0;
  // Set when recv returned 0, so that BIO_CTRL_EOF can report the peer's close.
  bool eof = false;
};

// Returns 1 with the byte count, or 0 on failure. The retry flag is set for EAGAIN so that
// SSL_get_error reports SSL_ERROR_WANT_WRITE.
int socket_bio_write(BIO* bio, const char* data, size_t len, size_t* written) {
  auto* state = static_cast<SocketBioState*>(BIO_get_data(bio));
  BIO_clear_retry_flags(bio);
  for (;;) {
    // A partial send is passed back as it is. OpenSSL calls again for the rest.
    ssize_t n = ::send(state->fd, data, len, MSG_NOSIGNAL);
    if (n >= 0) {
      *written = static_cast<size_t>(n);
      state->last_errno = 0;
      return 1;
    }
    // EINTR is retried here, so a signal never surfaces as an error.
    if (errno == EINTR) continue;
    state->last_errno = errno;
    // With SO_SNDTIMEO set on a blocking socket, an expired timeout shows up as EAGAIN. It is
    // reported as a retry, and the saved errno keeps the cause.
    if (errno == EAGAIN || errno == EWOULDBLOCK) BIO_set_retry_write(bio);
    return 0;
  }
}

// Mirrors socket_bio_write. A recv of 0 bytes marks end of stream with last_errno cleared, so
// failure() can tell a close from a timeout.
int socket_bio_read(BIO* bio, char* data, size_t len, size_t* read) {
  auto* state = static_cast<SocketBioState*>(BIO_get_data(bio));
  BIO_clear_retry_flags(bio);
  for (;;) {
    ssize_t n = ::recv(state->fd, data, len, 0);
    if (n > 0) {
      *read = static_cast<size_t>(n);
      state->last_errno = 0;
      return 1;
    }
    if (n == 0) {
      state->eof = true;
      state->last_errno = 0;
      return 0;
    }
    if (errno == EINTR) continue;
    state->last_errno = errno;
    if (errno == EAGAIN || errno == EWOULDBLOCK) BIO_set_retry_read(bio);
    return 0;
  }
}

// Only flush and EOF are answered. Every other control command returns 0, meaning unsupported.
long socket_bio_ctrl(BIO* bio, int cmd, long, void*) {
  auto* state = static_cast<SocketBioState*>(BIO_get_data(bio));
  switch (cmd) {
    case BIO_CTRL_FLUSH: return 1;  // send() hands every byte to the kernel at once
    // The null check is there because the state is deleted in socket_bio_destroy.
    case BIO_CTRL_EOF: return state != nullptr && state->eof ? 1 : 0;
    default: return 0;
  }
}

// Frees the state that new_socket_bio allocated when OpenSSL frees the BIO. The data pointer is
// reset to null afterwards.
int socket_bio_destroy(BIO* bio) {
  delete static_cast<SocketBioState*>(BIO_get_data(bio));
  BIO_set_data(bio, nullptr);
  return 1;
}

// The method table is built once and never freed. It is shared by every connection, and
// function-local static initialization makes the first call thread-safe.
const BIO_METHOD* socket_bio_method() {
  static BIO_METHOD* method = [] {
    // A fresh index gives this BIO its own type. The source/sink and descriptor flags mark it as
    // an endpoint that carries a descriptor.
    BIO_METHOD* m = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK | BIO_TYPE_DESCRIPTOR, "pool socket");
    BIO_meth_set_write_ex(m, socket_bio_write);
    BIO_meth_set_read_ex(m, socket_bio_read);
    BIO_meth_set_ctrl(m, socket_bio_ctrl);
    BIO_meth_set_destroy(m, socket_bio_destroy);
    return m;
  }();
  return method;
}

// Returns null if OpenSSL cannot allocate the BIO. In that case no state is allocated.
BIO* new_socket_bio(int fd) {
  BIO* bio = BIO_new(socket_bio_method());
  if (bio == nullptr) return nullptr;
  // The state is owned by the BIO from here on, and socket_bio_destroy deletes it.
  BIO_set_data(bio, new SocketBioState{fd});
  // Marks the BIO as ready. OpenSSL does not pass reads or writes to an uninitialized BIO.
  BIO_set_init(bio, 1);
  return bio;
}

// The read and write BIO are the same object (see SSL_set_bio below), so the read side's state is
// the only state.
SocketBioState* bio_state(SSL* ssl) { return static_cast<SocketBioState*>(BIO_get_data(SSL_get_rbio(ssl))); }

// The reasons queued by OpenSSL on this thread, oldest first, joined by "; ".
std::string drain_openssl_errors() {
  std::string out;
  // ERR_get_error returns 0 once the queue is empty, which ends the loop. Reading the queue also
  // empties it.
  while (unsigned long code = ERR_get_error()) {
    char text[256];
    ERR_error_string_n(code, text, sizeof text);
    if (!out.empty()) out += "; ";
    out += text;
  }
  return out.empty() ? "unknown TLS library error" : out;
}

// Lets a unique_ptr call SSL_CTX_free, so every early return in make_tls_connection releases the
// context.
struct CtxDeleter {
  void operator()(SSL_CTX* ctx) const { SSL_CTX_free(ctx); }
};

bool is_ip_literal(const std::string& host) {
  // The buffer is sized for an IPv6 address, the larger of the two forms. Its contents are not
  // used.
  unsigned char buf[sizeof(in6_addr)];
  return inet_pton(AF_INET, host.c_str(), buf) == 1 || inet_pton(AF_INET6, host.c_str(), buf) == 1;
}

// Letters, digits, '-' and '_' in labels of 1 to 63 characters that neither
// start nor end with '-'; at most 253 characters; one trailing dot allowed;
// the last label not all digits (that would be a malformed address).
bool is_dns_name(std::string_view name) {
  if (!name.empty() && name.back() == '.') name.remove_suffix(1);
  if (name.empty() || name.size() > 253) return false;
  bool last_all_digits = false;
  size_t start = 0;
  // `<=` lets the label after the last dot be checked. After it, start becomes size + 1, which
  // ends the loop.
  while (start <= name.size()) {
    size_t end = name.find('.', start);
    if (end == std::string_view::npos) end = name.size();
    std::string_view label = name.substr(start, end - start);
    if (label.empty() || label.size() > 63 || label.front() == '-' || label.back() == '-') return false;
    // Reset for each label, so only the final label's value reaches the return.
    last_all_digits = true;
    for (char c : label) {
      auto u = static_cast<unsigned char>(c);
      if (!std::isalnum(u) && c != '-' && c != '_') return false;
      if (!std::isdigit(u)) last_all_digits = false;
    }
    start = end + 1;
  }
  return !last_all_digits;
}

}  // namespace

// The state that check_certificate reads and writes during the handshake. It is owned by the
// connection, so the pointer given to OpenSSL stays valid while the connection lives.
struct TlsConnection::CertificateCheck {
  std::string host;
  bool verify = false;
  // When set, only this SHA-256 digest of the leaf certificate is accepted.
  std::optional<std::array<std::uint8_t, 32>> pin;
  std::string mismatch;  // why the pinned check refused the certificate
};

namespace {

// Replaces the library's chain verification for the pool connection: it logs
// the leaf certificate's fingerprint, then either compares it with the pin
// (which alone decides) or runs the ordinary verification when asked to.
int check_certificate(X509_STORE_CTX* store, void* arg) {
  // Returning 1 accepts the certificate. Returning 0, with an error set on the store, fails the
  // handshake whenever peer verification is on.
  auto* check = static_cast<TlsConnection::CertificateCheck*>(arg);
  X509* leaf = X509_STORE_CTX_get0_cert(store);
  std::array<std::uint8_t, 32> seen{};
  unsigned int len = 0;
  // A leaf without a 32-byte SHA-256 digest is refused even when verification is off.
  if (leaf == nullptr || X509_digest(leaf, EVP_sha256(), seen.data(), &len) != 1 || len != seen.size()) {
    X509_STORE_CTX_set_error(store, X509_V_ERR_UNSPECIFIED);
    return 0;
  }
  stratum_logger().debug("pool {} TLS certificate SHA-256 fingerprint: {}", check->host, fingerprint_hex(seen));
  // With a pin, the full verification is not run at all, so neither the chain nor the host name
  // set by SSL_set1_host is checked.
  if (check->pin) {
    if (seen == *check->pin) return 1;
    check->mismatch = fmt::format("pool certificate SHA-256 fingerprint {} does not match the pinned {}",
                                  fingerprint_hex(seen), fingerprint_hex(*check->pin));
    X509_STORE_CTX_set_error(store, X509_V_ERR_APPLICATION_VERIFICATION);
    return 0;
  }
  // X509_verify_cert runs the chain and host-name checks that this callback replaced.
  if (check->verify) return X509_verify_cert(store);
  return 1;
}

int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

// Accepts 64 hex digits in either case, with or without colons. For example, "AB:CD:…" of length
// 95 drops every third character, which must be ':'. A text of any other length is kept whole and
// must be exactly 64 hex digits.
quarn::Result<std::array<std::uint8_t, 32>> parse_fingerprint(std::string_view text) {
  // Either 64 digits, or 32 pairs with a colon between each two.
  const bool paired = text.size() == 32 * 3 - 1;
  // Each pair of digits becomes one byte: "a1" gives 10*16 + 1 = 161.
  std::string digits;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (paired && i % 3 == 2) {
      if (text[i] != ':') return quarn::Error::format("invalid SHA-256 fingerprint '{}': expected 64 hexadecimal digits", text);
      continue;
    }
    digits.push_back(text[i]);
  }
  const bool all_hex = std::all_of(digits.begin(), digits.end(), [](char c) { return hex_digit(c) >= 0; });
  if (digits.size() != 64 || !all_hex) {
    return quarn::Error::format("invalid SHA-256 fingerprint '{}': expected 64 hexadecimal digits", text);
  }
  std::array<std::uint8_t, 32> out{};
  for (std::size_t i = 0; i < out.size(); ++i) {
    out[i] = static_cast<std::uint8_t>(hex_digit(digits[2 * i]) * 16 + hex_digit(digits[2 * i + 1]));
  }
  return out;
}

// Prints 64 lowercase hex digits without colons. parse_fingerprint reads this form back unchanged.
std::string fingerprint_hex(const std::array<std::uint8_t, 32>& fingerprint) {
  std::string out;
  for (const auto b : fingerprint) out += fmt::format("{:02x}", b);
  return out;
}

quarn::Result<ServerNameKind> classify_server_name(const std::string& host) {
  if (is_ip_literal(host)) return ServerNameKind::IpAddress;
  if (is_dns_name(host)) return ServerNameKind::DnsName;
  return quarn::Error::format("invalid TLS server name: {}", host);
}

void TlsConnection::SslDeleter::operator()(SSL* ssl) const { SSL_free(ssl); }

// The check is stored beside the SSL object, so the callback's pointer stays valid for the
// connection's lifetime.
TlsConnection::TlsConnection(std::unique_ptr<SSL, SslDeleter> ssl, std::unique_ptr<CertificateCheck> check)
    : check_(std::move(check)), ssl_(std::move(ssl)) {}
TlsConnection::TlsConnection(TlsConnection&&) noexcept = default;
TlsConnection& TlsConnection::operator=(TlsConnection&&) noexcept = default;
TlsConnection::~TlsConnection() = default;

// Turns a failed SSL_read_ex or SSL_write_ex into an IoError, using the errno that the socket BIO
// saved before OpenSSL could overwrite it.
IoError TlsConnection::failure(int ret) {
  SSL* ssl = ssl_.get();
  // Read before SSL_get_error, and taken from the BIO's own state rather than the global errno.
  const int saved_errno = bio_state(ssl)->last_errno;
  switch (SSL_get_error(ssl, ret)) {
    case SSL_ERROR_WANT_READ:
    case SSL_ERROR_WANT_WRITE:
      ERR_clear_error();
      // A retry on a blocking socket means the receive or send timeout expired, so that errno,
      // usually EAGAIN, is passed on as the cause.
      return IoError::from_errno(saved_errno != 0 ? saved_errno : EAGAIN);
    case SSL_ERROR_SYSCALL:
      ERR_clear_error();
      // Zero here means the socket ended with no system error, which is why the closed-connection
      // message follows.
      if (saved_errno != 0) return IoError::from_errno(saved_errno);
      return IoError{0, "TLS connection closed unexpectedly"};
    default: {
      // A pin mismatch gives a clearer reason than OpenSSL's generic verification error, so it
      // replaces the queued messages.
      if (check_ && !check_->mismatch.empty()) {
        ERR_clear_error();
        return IoError{0, "TLS error: " + check_->mismatch};
      }
      std::string text = "TLS error: " + drain_openssl_errors();
      // Adds the certificate verdict when verification ran and refused the peer.
      long verify = SSL_get_verify_result(ssl);
      if (verify != X509_V_OK) text += fmt::format(" (certificate rejected: {})", X509_verify_cert_error_string(verify));
      return IoError{0, std::move(text)};
    }
  }
}

IoResult TlsConnection::read(std::span<std::uint8_t> into) {
  // Clearing first leaves SSL_get_error seeing only errors from this call.
  ERR_clear_error();
  size_t got = 0;
  int ret = SSL_read_ex(ssl_.get(), into.data(), into.size(), &got);
  if (ret == 1) return IoResult{got, std::nullopt};
  // A close_notify, and also a plain TCP close under SSL_OP_IGNORE_UNEXPECTED_EOF, reads as 0
  // bytes with no error, meaning end of stream.
  if (SSL_get_error(ssl_.get(), ret) == SSL_ERROR_ZERO_RETURN) return IoResult{0, std::nullopt};
  return IoResult{0, failure(ret)};
}

// A write returns the count that SSL_write_ex reports, or 0 with the failure.
IoResult TlsConnection::write(std::span<const std::uint8_t> from) {
  ERR_clear_error();
  size_t put = 0;
  int ret = SSL_write_ex(ssl_.get(), from.data(), from.size(), &put);
  if (ret == 1) return IoResult{put, std::nullopt};
  return IoResult{0, failure(ret)};
}

// The socket must already be connected and stay open for the connection's lifetime, because the
// BIO borrows it. No handshake happens here.
quarn::Result<TlsConnection> make_tls_connection(int socket, const std::string& host, bool verify,
                                                 const TlsTrust& trust) {
  ERR_clear_error();
  // The context is freed on return. The SSL object made from it keeps its own reference.
  std::unique_ptr<SSL_CTX, CtxDeleter> ctx(SSL_CTX_new(TLS_client_method()));
  if (!ctx) return quarn::Error(drain_openssl_errors()).context("failed to create TLS client connection");
  // Limits the protocol to TLS 1.2 and 1.3.
  if (SSL_CTX_set_min_proto_version(ctx.get(), TLS1_2_VERSION) != 1 ||
      SSL_CTX_set_max_proto_version(ctx.get(), TLS1_3_VERSION) != 1) {
    return quarn::Error(drain_openssl_errors()).context("failed to configure TLS protocol versions");
  }
  // A pool that closes the TCP connection without close_notify has simply
  // closed it; the line framing notices a cut frame on its own.
  SSL_CTX_set_options(ctx.get(), SSL_OP_IGNORE_UNEXPECTED_EOF);
  // Verification adds the system roots and, optionally, one extra CA bundle. With SSL_VERIFY_PEER
  // a refused chain fails the handshake.
  if (verify) {
    // The system trust store (Debian: ca-certificates under /etc/ssl/certs).
    if (SSL_CTX_set_default_verify_paths(ctx.get()) != 1) {
      return quarn::Error(drain_openssl_errors()).context("failed to load the system's trusted root certificates");
    }
    if (!trust.ca_file.empty() && SSL_CTX_load_verify_locations(ctx.get(), trust.ca_file.c_str(), nullptr) != 1) {
      return quarn::Error(drain_openssl_errors()).context(fmt::format("failed to load the CA bundle {}", trust.ca_file));
    }
    SSL_CTX_set_verify(ctx.get(), SSL_VERIFY_PEER, nullptr);
  } else {
    // Without peer verification, the callback's verdict does not stop the handshake. The signature
    // algorithms come from NoCertificateVerification::kSignatureAlgorithms.
    SSL_CTX_set_verify(ctx.get(), SSL_VERIFY_NONE, nullptr);
    const std::string sigalgs(NoCertificateVerification::kSignatureAlgorithms);
    if (SSL_CTX_set1_sigalgs_list(ctx.get(), sigalgs.c_str()) != 1) {
      return quarn::Error(drain_openssl_errors()).context("failed to create TLS client connection");
    }
  }

  // A pinned certificate is checked whatever the verification switch says;
  // the handshake fails when the check does.
  auto check = std::make_unique<TlsConnection::CertificateCheck>();
  // The host is kept only for the fingerprint log line.
  check->host = host;
  check->verify = verify;
  check->pin = trust.fingerprint;
  // A pin switches peer verification on even when verify is false, so a mismatch ends the
  // handshake.
  if (trust.fingerprint) SSL_CTX_set_verify(ctx.get(), SSL_VERIFY_PEER, nullptr);
  // The callback replaces OpenSSL's own chain verification for this context, and check.get() is
  // what it receives as arg.
  SSL_CTX_set_cert_verify_callback(ctx.get(), check_certificate, check.get());

  // Runs after the context is configured and before any SSL object exists. A bad host name returns
  // here and frees only the context.
  QUARN_TRY(ServerNameKind kind, classify_server_name(host));

  std::unique_ptr<SSL, TlsConnection::SslDeleter> ssl(SSL_new(ctx.get()));
  if (!ssl) return quarn::Error(drain_openssl_errors()).context("failed to create TLS client connection");
  BIO* bio = new_socket_bio(socket);
  if (bio == nullptr) return quarn::Error(drain_openssl_errors()).context("failed to create TLS client connection");
  // The one BIO serves both directions, and the SSL object owns it from here on.
  SSL_set_bio(ssl.get(), bio, bio);
  // Client mode. The first SSL_read_ex or SSL_write_ex runs the handshake.
  SSL_set_connect_state(ssl.get());

  bool named = true;
  if (kind == ServerNameKind::DnsName) {
    named = SSL_set_tlsext_host_name(ssl.get(), host.c_str()) == 1;  // SNI is for DNS names only
    // SNI is sent even without verification. The name itself is checked only when verify is set.
    if (named && verify) named = SSL_set1_host(ssl.get(), host.c_str()) == 1;
  } else if (verify) {
    // An IP literal gets no SNI. When verifying, it is matched against the certificate's IP
    // entries instead.
    named = X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl.get()), host.c_str()) == 1;
  }
  if (!named) return quarn::Error(drain_openssl_errors()).context("failed to create TLS client connection");
  return TlsConnection(std::move(ssl), std::move(check));
}

}  // namespace kel_quarn_miner::pool::stratum
