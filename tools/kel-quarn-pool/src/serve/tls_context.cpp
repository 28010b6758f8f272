/*
 * Builds the server's TLS context either from certificate and key files or from a fresh P-256 key
 * with a self-signed certificate. Both paths start from new_server_ctx, which sets TLS 1.2 as the
 * lowest version and treats a missing close_notify as an ordinary end. Each failing OpenSSL step
 * returns an error carrying the drained OpenSSL error queue. On success the context's ownership
 * moves into the TlsContext, together with a description that names the certificate's SHA-256
 * fingerprint.
 */
#include "kel_quarn_pool/serve/tls_context.hpp"

#include "kel_quarn_pool/codec/hex.hpp"

#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <openssl/x509v3.h>

#include <fmt/format.h>

#include <array>

namespace kel_quarn_pool::serve {
namespace {

// Adapts an OpenSSL free function into a unique_ptr deleter, so each handle is freed by its
// matching function.
template <class T, void (*F)(T*)>
struct Deleter {
  void operator()(T* p) const { F(p); }
};
using PkeyPtr = std::unique_ptr<EVP_PKEY, Deleter<EVP_PKEY, EVP_PKEY_free>>;
using X509Ptr = std::unique_ptr<X509, Deleter<X509, X509_free>>;
using ExtensionPtr = std::unique_ptr<X509_EXTENSION, Deleter<X509_EXTENSION, X509_EXTENSION_free>>;

// openssl_errors empties the queue as it reads it, so each error carries only messages queued
// since the last drain.
quarn::Error tls_error(const std::string& what) { return quarn::Error(openssl_errors()).context(what); }

std::string fingerprint(X509* certificate) {
  std::array<unsigned char, EVP_MAX_MD_SIZE> md{};
  unsigned int len = 0;
  // For SHA-256, len comes back as 32, so the fingerprint is 64 hex digits.
  X509_digest(certificate, EVP_sha256(), md.data(), &len);
  return codec::encode_hex(std::span(md.data(), len));
}

quarn::Result<std::unique_ptr<SSL_CTX, void (*)(SSL_CTX*)>> new_server_ctx() {
  std::unique_ptr<SSL_CTX, void (*)(SSL_CTX*)> ctx(SSL_CTX_new(TLS_server_method()), SSL_CTX_free);
  if (!ctx) return tls_error("cannot create a TLS server context");
  if (SSL_CTX_set_min_proto_version(ctx.get(), TLS1_2_VERSION) != 1) return tls_error("cannot require TLS 1.2 or later");
  // Miners hang up without a close_notify; that is an ordinary end, not an error.
  SSL_CTX_set_options(ctx.get(), SSL_OP_IGNORE_UNEXPECTED_EOF);
  return ctx;
}

quarn::Result<X509Ptr> make_certificate(EVP_PKEY* key) {
  X509Ptr cert(X509_new());
  if (!cert) return tls_error("cannot create a certificate");
  std::array<unsigned char, 8> serial{};
  RAND_bytes(serial.data(), static_cast<int>(serial.size()));
  // Clearing the top bit keeps the 64-bit serial positive, because the serial is a signed integer
  // in the certificate.
  serial[0] &= 0x7F;
  BIGNUM* bn = BN_bin2bn(serial.data(), static_cast<int>(serial.size()), nullptr);
  const bool serial_ok = bn != nullptr && BN_to_ASN1_INTEGER(bn, X509_get_serialNumber(cert.get())) != nullptr;
  // The bignum is freed on both paths; the value now lives in the certificate's serial field.
  BN_free(bn);
  X509_NAME* name = X509_get_subject_name(cert.get());
  // Version 2 means X.509 v3. Validity runs from one hour back to 30 days ahead. The issuer is set
  // to the subject (CN kel-quarn-pool), which makes the certificate self-signed, and the chain of
  // && stops at the first failing step.
  const bool ok =
      serial_ok && X509_set_version(cert.get(), 2) == 1 && X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600) &&
      X509_gmtime_adj(X509_getm_notAfter(cert.get()), 30L * 24 * 3600) && X509_set_pubkey(cert.get(), key) == 1 &&
      X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("kel-quarn-pool"), -1,
                                 -1, 0) == 1 &&
      X509_set_issuer_name(cert.get(), name) == 1;
  if (!ok) return tls_error("cannot fill in the certificate");
  X509V3_CTX v3;
  X509V3_set_ctx_nodb(&v3);
  // The certificate serves as both issuer and subject for the extension context.
  X509V3_set_ctx(&v3, cert.get(), cert.get(), nullptr, nullptr, 0);
  ExtensionPtr san(X509V3_EXT_conf_nid(nullptr, &v3, NID_subject_alt_name, "DNS:localhost,IP:127.0.0.1,IP:::1"));
  if (!san || X509_add_ext(cert.get(), san.get(), -1) != 1) return tls_error("cannot add the subject alternative names");
  // Signing comes last, after every field and extension, because any later change would void the
  // signature.
  if (X509_sign(cert.get(), key, EVP_sha256()) == 0) return tls_error("cannot sign the certificate");
  return cert;
}

}  // namespace

std::string openssl_errors() {
  std::string out;
  // ERR_get_error returns 0 once the queue is empty, which ends the loop; messages are joined with
  // "; ".
  while (const unsigned long code = ERR_get_error()) {
    std::array<char, 256> buf{};
    ERR_error_string_n(code, buf.data(), buf.size());
    out += out.empty() ? buf.data() : std::string("; ") + buf.data();
  }
  // The fallback text keeps the error message from being blank when OpenSSL queued nothing.
  return out.empty() ? "no OpenSSL error recorded" : out;
}

quarn::Result<TlsContext> TlsContext::from_files(const std::filesystem::path& certificate,
                                                 const std::filesystem::path& key) {
  QUARN_TRY(auto ctx, new_server_ctx());
  if (SSL_CTX_use_certificate_chain_file(ctx.get(), certificate.c_str()) != 1) {
    return tls_error("cannot load the certificate " + certificate.string());
  }
  if (SSL_CTX_use_PrivateKey_file(ctx.get(), key.c_str(), SSL_FILETYPE_PEM) != 1) {
    return tls_error("cannot load the private key " + key.string());
  }
  // This catches a key file that loads but belongs to a different certificate.
  if (SSL_CTX_check_private_key(ctx.get()) != 1) return tls_error("the private key does not match the certificate");
  TlsContext out;
  out.description_ = fmt::format("certificate {} (SHA-256 {})", certificate.string(),
                                 fingerprint(SSL_CTX_get0_certificate(ctx.get())));
  // release hands the context to out, so the local unique_ptr no longer frees it.
  out.ctx_.reset(ctx.release());
  return out;
}

quarn::Result<TlsContext> TlsContext::self_signed() {
  QUARN_TRY(auto ctx, new_server_ctx());
  PkeyPtr key(EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256"));
  if (!key) return tls_error("cannot generate a P-256 key");
  QUARN_TRY(auto cert, make_certificate(key.get()));
  // The certificate must be installed before the key, and a failure of either aborts with one
  // error.
  if (SSL_CTX_use_certificate(ctx.get(), cert.get()) != 1 || SSL_CTX_use_PrivateKey(ctx.get(), key.get()) != 1) {
    return tls_error("cannot install the self-signed pair");
  }
  TlsContext out;
  out.description_ = fmt::format("self-signed certificate (SHA-256 {})", fingerprint(cert.get()));
  out.ctx_.reset(ctx.release());
  return out;
}

}  // namespace kel_quarn_pool::serve
