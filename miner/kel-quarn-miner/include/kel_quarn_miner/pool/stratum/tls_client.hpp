#pragma once
// The TLS side of the pool connection (OpenSSL): TLS 1.2 and 1.3 with the
// library's default cipher suites and groups, no ALPN, no client certificate.
// With verification the chain and the host name are checked against the
// system trust store; without it every chain is accepted.

#include "kel_quarn_miner/pool/stratum/io_error.hpp"

#include <quarn/error.hpp>

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

typedef struct ssl_st SSL;

namespace kel_quarn_miner::pool::stratum {

// The verifier used when `tls_verify` is off: accepts every certificate chain,
// while announcing these signature schemes in this order.
struct NoCertificateVerification {
  static constexpr std::array<std::uint16_t, 9> kSignatureSchemes = {
      0x0403,  // ecdsa_secp256r1_sha256
      0x0503,  // ecdsa_secp384r1_sha384
      0x0807,  // ed25519
      0x0804,  // rsa_pss_rsae_sha256
      0x0805,  // rsa_pss_rsae_sha384
      0x0806,  // rsa_pss_rsae_sha512
      0x0401,  // rsa_pkcs1_sha256
      0x0501,  // rsa_pkcs1_sha384
      0x0601,  // rsa_pkcs1_sha512
  };
  // The same list in OpenSSL's notation.
  static constexpr std::string_view kSignatureAlgorithms =
      "ecdsa_secp256r1_sha256:ecdsa_secp384r1_sha384:ed25519:rsa_pss_rsae_sha256:rsa_pss_rsae_sha384:"
      "rsa_pss_rsae_sha512:rsa_pkcs1_sha256:rsa_pkcs1_sha384:rsa_pkcs1_sha512";

  static constexpr std::string_view debug_form() { return "NoCertificateVerification"; }
};

// What the pool's certificate is checked against besides the verification
// switch: a pinned SHA-256 fingerprint (which alone decides when present) and
// an extra CA bundle for verification.
struct TlsTrust {
  std::optional<std::array<std::uint8_t, 32>> fingerprint;
  std::string ca_file;
};

// 64 hexadecimal digits, upper or lower case, optionally in colon-separated
// pairs as `openssl x509 -fingerprint -sha256` prints them.
quarn::Result<std::array<std::uint8_t, 32>> parse_fingerprint(std::string_view text);
// Lower-case hexadecimal, no separators.
std::string fingerprint_hex(const std::array<std::uint8_t, 32>& fingerprint);

enum class ServerNameKind { DnsName, IpAddress };

// A host is a DNS name or an IP address literal; anything else fails with
// "invalid TLS server name: {}".
quarn::Result<ServerNameKind> classify_server_name(const std::string& host);

// One TLS client connection over a connected socket it does not own. The
// handshake runs on the first read or write. Writes never raise SIGPIPE.
class TlsConnection {
 public:
  TlsConnection(TlsConnection&&) noexcept;
  TlsConnection& operator=(TlsConnection&&) noexcept;
  ~TlsConnection();

  // Reads up to into.size() bytes; 0 bytes without an error is the end of the stream.
  IoResult read(std::span<std::uint8_t> into);
  // Writes all of `from` (one TLS write); a send timeout is a timeout error.
  IoResult write(std::span<const std::uint8_t> from);

  friend quarn::Result<TlsConnection> make_tls_connection(int socket, const std::string& host, bool verify,
                                                          const TlsTrust& trust);

  // What the certificate check saw during the handshake; shared with the
  // verification callback.
  struct CertificateCheck;

 private:
  struct SslDeleter {
    void operator()(SSL* ssl) const;
  };
  TlsConnection(std::unique_ptr<SSL, SslDeleter> ssl, std::unique_ptr<CertificateCheck> check);
  IoError failure(int ret);

  std::unique_ptr<CertificateCheck> check_;  // outlives the connection that calls into it
  std::unique_ptr<SSL, SslDeleter> ssl_;
};

// Builds the client configuration and the connection for `host`. Errors:
// "failed to configure TLS protocol versions", "invalid TLS server name: {}",
// "failed to create TLS client connection" (cause: the TLS library's error),
// "failed to load the CA bundle {}". The certificate's fingerprint is logged
// at DEBUG during the handshake; a pinned fingerprint that does not match
// fails the handshake with a message naming both.
quarn::Result<TlsConnection> make_tls_connection(int socket, const std::string& host, bool verify,
                                                 const TlsTrust& trust = {});

}  // namespace kel_quarn_miner::pool::stratum
