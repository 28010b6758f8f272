#pragma once
// The pool's TLS server side: a certificate and key from files, or a
// self-signed pair made at start.

#include <quarn/error.hpp>

#include <openssl/ssl.h>

#include <filesystem>
#include <memory>
#include <string>

namespace kel_quarn_pool::serve {

class TlsContext {
 public:
  // PEM files; the key must match the certificate.
  static quarn::Result<TlsContext> from_files(const std::filesystem::path& certificate, const std::filesystem::path& key);
  // A P-256 key and a certificate for localhost, 127.0.0.1 and ::1, valid for 30 days.
  static quarn::Result<TlsContext> self_signed();

  SSL_CTX* get() const { return ctx_.get(); }
  // "self-signed" or the certificate file, and the certificate's SHA-256 fingerprint.
  const std::string& description() const { return description_; }

 private:
  struct Free {
    void operator()(SSL_CTX* ctx) const { SSL_CTX_free(ctx); }
  };
  std::unique_ptr<SSL_CTX, Free> ctx_;
  std::string description_;
};

// The last OpenSSL error queue entries as one text (empties the queue).
std::string openssl_errors();

}  // namespace kel_quarn_pool::serve
