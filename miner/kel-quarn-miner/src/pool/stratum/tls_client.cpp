#include "kel_quarn_miner/pool/stratum/tls_client.hpp"

#include <fmt/format.h>

#include <arpa/inet.h>
#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <sys/socket.h>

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
  int fd = -1;
  int last_errno = 0;
  bool eof = false;
};

int socket_bio_write(BIO* bio, const char* data, size_t len, size_t* written) {
  auto* state = static_cast<SocketBioState*>(BIO_get_data(bio));
  BIO_clear_retry_flags(bio);
  for (;;) {
    ssize_t n = ::send(state->fd, data, len, MSG_NOSIGNAL);
    if (n >= 0) {
      *written = static_cast<size_t>(n);
      state->last_errno = 0;
      return 1;
    }
    if (errno == EINTR) continue;
    state->last_errno = errno;
    if (errno == EAGAIN || errno == EWOULDBLOCK) BIO_set_retry_write(bio);
    return 0;
  }
}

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

long socket_bio_ctrl(BIO* bio, int cmd, long, void*) {
  auto* state = static_cast<SocketBioState*>(BIO_get_data(bio));
  switch (cmd) {
    case BIO_CTRL_FLUSH: return 1;  // send() hands every byte to the kernel at once
    case BIO_CTRL_EOF: return state != nullptr && state->eof ? 1 : 0;
    default: return 0;
  }
}

int socket_bio_destroy(BIO* bio) {
  delete static_cast<SocketBioState*>(BIO_get_data(bio));
  BIO_set_data(bio, nullptr);
  return 1;
}

const BIO_METHOD* socket_bio_method() {
  static BIO_METHOD* method = [] {
    BIO_METHOD* m = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK | BIO_TYPE_DESCRIPTOR, "pool socket");
    BIO_meth_set_write_ex(m, socket_bio_write);
    BIO_meth_set_read_ex(m, socket_bio_read);
    BIO_meth_set_ctrl(m, socket_bio_ctrl);
    BIO_meth_set_destroy(m, socket_bio_destroy);
    return m;
  }();
  return method;
}

BIO* new_socket_bio(int fd) {
  BIO* bio = BIO_new(socket_bio_method());
  if (bio == nullptr) return nullptr;
  BIO_set_data(bio, new SocketBioState{fd});
  BIO_set_init(bio, 1);
  return bio;
}

SocketBioState* bio_state(SSL* ssl) { return static_cast<SocketBioState*>(BIO_get_data(SSL_get_rbio(ssl))); }

// The reasons queued by OpenSSL on this thread, oldest first, joined by "; ".
std::string drain_openssl_errors() {
  std::string out;
  while (unsigned long code = ERR_get_error()) {
    char text[256];
    ERR_error_string_n(code, text, sizeof text);
    if (!out.empty()) out += "; ";
    out += text;
  }
  return out.empty() ? "unknown TLS library error" : out;
}

struct CtxDeleter {
  void operator()(SSL_CTX* ctx) const { SSL_CTX_free(ctx); }
};

bool is_ip_literal(const std::string& host) {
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
  while (start <= name.size()) {
    size_t end = name.find('.', start);
    if (end == std::string_view::npos) end = name.size();
    std::string_view label = name.substr(start, end - start);
    if (label.empty() || label.size() > 63 || label.front() == '-' || label.back() == '-') return false;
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

quarn::Result<ServerNameKind> classify_server_name(const std::string& host) {
  if (is_ip_literal(host)) return ServerNameKind::IpAddress;
  if (is_dns_name(host)) return ServerNameKind::DnsName;
  return quarn::Error::format("invalid TLS server name: {}", host);
}

void TlsConnection::SslDeleter::operator()(SSL* ssl) const { SSL_free(ssl); }

TlsConnection::TlsConnection(TlsConnection&&) noexcept = default;
TlsConnection& TlsConnection::operator=(TlsConnection&&) noexcept = default;
TlsConnection::~TlsConnection() = default;

IoError TlsConnection::failure(int ret) {
  SSL* ssl = ssl_.get();
  const int saved_errno = bio_state(ssl)->last_errno;
  switch (SSL_get_error(ssl, ret)) {
    case SSL_ERROR_WANT_READ:
    case SSL_ERROR_WANT_WRITE:
      ERR_clear_error();
      return IoError::from_errno(saved_errno != 0 ? saved_errno : EAGAIN);
    case SSL_ERROR_SYSCALL:
      ERR_clear_error();
      if (saved_errno != 0) return IoError::from_errno(saved_errno);
      return IoError{0, "TLS connection closed unexpectedly"};
    default: {
      std::string text = "TLS error: " + drain_openssl_errors();
      long verify = SSL_get_verify_result(ssl);
      if (verify != X509_V_OK) text += fmt::format(" (certificate rejected: {})", X509_verify_cert_error_string(verify));
      return IoError{0, std::move(text)};
    }
  }
}

IoResult TlsConnection::read(std::span<std::uint8_t> into) {
  ERR_clear_error();
  size_t got = 0;
  int ret = SSL_read_ex(ssl_.get(), into.data(), into.size(), &got);
  if (ret == 1) return IoResult{got, std::nullopt};
  if (SSL_get_error(ssl_.get(), ret) == SSL_ERROR_ZERO_RETURN) return IoResult{0, std::nullopt};
  return IoResult{0, failure(ret)};
}

IoResult TlsConnection::write(std::span<const std::uint8_t> from) {
  ERR_clear_error();
  size_t put = 0;
  int ret = SSL_write_ex(ssl_.get(), from.data(), from.size(), &put);
  if (ret == 1) return IoResult{put, std::nullopt};
  return IoResult{0, failure(ret)};
}

quarn::Result<TlsConnection> make_tls_connection(int socket, const std::string& host, bool verify) {
  ERR_clear_error();
  std::unique_ptr<SSL_CTX, CtxDeleter> ctx(SSL_CTX_new(TLS_client_method()));
  if (!ctx) return quarn::Error(drain_openssl_errors()).context("failed to create TLS client connection");
  if (SSL_CTX_set_min_proto_version(ctx.get(), TLS1_2_VERSION) != 1 ||
      SSL_CTX_set_max_proto_version(ctx.get(), TLS1_3_VERSION) != 1) {
    return quarn::Error(drain_openssl_errors()).context("failed to configure TLS protocol versions");
  }
  // A pool that closes the TCP connection without close_notify has simply
  // closed it; the line framing notices a cut frame on its own.
  SSL_CTX_set_options(ctx.get(), SSL_OP_IGNORE_UNEXPECTED_EOF);
  if (verify) {
    // The system trust store (Debian: ca-certificates under /etc/ssl/certs).
    if (SSL_CTX_set_default_verify_paths(ctx.get()) != 1) {
      return quarn::Error(drain_openssl_errors()).context("failed to load the system's trusted root certificates");
    }
    SSL_CTX_set_verify(ctx.get(), SSL_VERIFY_PEER, nullptr);
  } else {
    SSL_CTX_set_verify(ctx.get(), SSL_VERIFY_NONE, nullptr);
    const std::string sigalgs(NoCertificateVerification::kSignatureAlgorithms);
    if (SSL_CTX_set1_sigalgs_list(ctx.get(), sigalgs.c_str()) != 1) {
      return quarn::Error(drain_openssl_errors()).context("failed to create TLS client connection");
    }
  }

  QUARN_TRY(ServerNameKind kind, classify_server_name(host));

  std::unique_ptr<SSL, TlsConnection::SslDeleter> ssl(SSL_new(ctx.get()));
  if (!ssl) return quarn::Error(drain_openssl_errors()).context("failed to create TLS client connection");
  BIO* bio = new_socket_bio(socket);
  if (bio == nullptr) return quarn::Error(drain_openssl_errors()).context("failed to create TLS client connection");
  SSL_set_bio(ssl.get(), bio, bio);
  SSL_set_connect_state(ssl.get());

  bool named = true;
  if (kind == ServerNameKind::DnsName) {
    named = SSL_set_tlsext_host_name(ssl.get(), host.c_str()) == 1;  // SNI is for DNS names only
    if (named && verify) named = SSL_set1_host(ssl.get(), host.c_str()) == 1;
  } else if (verify) {
    named = X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl.get()), host.c_str()) == 1;
  }
  if (!named) return quarn::Error(drain_openssl_errors()).context("failed to create TLS client connection");
  return TlsConnection(std::move(ssl));
}

}  // namespace kel_quarn_miner::pool::stratum
