#pragma once
// The connected byte stream to the pool: a TCP socket, or a TLS connection
// together with the socket it runs over.

#include "kel_quarn_miner/pool/stratum/byte_stream.hpp"
#include "kel_quarn_miner/pool/stratum/io_error.hpp"
#include "kel_quarn_miner/pool/stratum/tcp_socket.hpp"
#include "kel_quarn_miner/pool/stratum/tls_client.hpp"

#include <quarn/error.hpp>

#include <chrono>
#include <cstdint>
#include <optional>
#include <span>
#include <string>

namespace kel_quarn_miner::pool::stratum {

struct StreamEndpoint {
  std::string host;
  std::uint16_t port = 0;
  bool tls = false;
  bool tls_verify = false;
};

class PoolStream final : public ByteStream {
 public:
  static PoolStream plain(UniqueFd socket) { return PoolStream(std::move(socket), std::nullopt); }
  static PoolStream tls(UniqueFd socket, TlsConnection tls) { return PoolStream(std::move(socket), std::move(tls)); }

  bool is_tls() const { return tls_.has_value(); }
  int socket() const { return socket_.get(); }

  // One read of at most into.size() bytes, retried on interruption; 0 bytes
  // without an error is the end of the stream.
  IoResult read(std::span<std::uint8_t> into) override;
  // Writes every byte, retrying on interruption; a write that accepts no
  // bytes is an error.
  std::optional<IoError> write_all(std::span<const std::uint8_t> bytes) override;
  // The socket's receive timeout (also under TLS, which reads through it).
  quarn::Result<void> set_read_timeout(std::chrono::milliseconds timeout) override;

 private:
  PoolStream(UniqueFd socket, std::optional<TlsConnection> tls) : socket_(std::move(socket)), tls_(std::move(tls)) {}

  UniqueFd socket_;                   // declared first: outlives the TLS layer that uses it
  std::optional<TlsConnection> tls_;
};

// Opens the TCP connection (tcp_socket.hpp) and, with `tls`, wraps it.
quarn::Result<PoolStream> open_pool_stream(const StreamEndpoint& endpoint, const TcpTimeouts& timeouts = {});

}  // namespace kel_quarn_miner::pool::stratum
