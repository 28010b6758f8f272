/*
 * Carries stratum bytes over TCP, either directly on the socket or through a TLS connection on the
 * same socket. open_pool_stream connects with the given timeouts and adds TLS only when the
 * endpoint asks for it. Reads and writes go through TLS whenever it is present, while the read
 * timeout is always set on the underlying socket.
 */
#include "kel_quarn_miner/pool/stratum/pool_stream.hpp"

#include <sys/socket.h>

#include <cerrno>

namespace kel_quarn_miner::pool::stratum {

IoResult PoolStream::read(std::span<std::uint8_t> into) {
  if (tls_) return tls_->read(into);
  for (;;) {
    ssize_t n = ::recv(socket_.get(), into.data(), into.size(), 0);
    if (n >= 0) return IoResult{static_cast<std::size_t>(n), std::nullopt};
    // Interrupted calls are retried. Other failures carry errno, which lets is_timeout recognise
    // EAGAIN from an expired receive timeout.
    if (errno != EINTR) return IoResult{0, IoError::from_errno(errno)};
  }
}

std::optional<IoError> PoolStream::write_all(std::span<const std::uint8_t> bytes) {
  while (!bytes.empty()) {
    IoResult put;
    if (tls_) {
      put = tls_->write(bytes);
    } else {
      // MSG_NOSIGNAL makes a write to a closed peer fail with an error instead of raising SIGPIPE.
      ssize_t n = ::send(socket_.get(), bytes.data(), bytes.size(), MSG_NOSIGNAL);
      if (n < 0 && errno == EINTR) continue;
      put = n < 0 ? IoResult{0, IoError::from_errno(errno)} : IoResult{static_cast<std::size_t>(n), std::nullopt};
    }
    if (put.error) return put.error;
    // A zero-byte write makes no progress, so it is reported as an error instead of looping
    // forever.
    if (put.bytes == 0) return IoError{0, "failed to write whole buffer"};
    bytes = bytes.subspan(put.bytes);
  }
  return std::nullopt;
}

quarn::Result<void> PoolStream::set_read_timeout(std::chrono::milliseconds timeout) {
  return set_receive_timeout(socket_.get(), timeout);
}

quarn::Result<PoolStream> open_pool_stream(const StreamEndpoint& endpoint, const TcpTimeouts& timeouts) {
  QUARN_TRY(UniqueFd socket, open_tcp(endpoint.host, endpoint.port, timeouts));
  if (!endpoint.tls) return PoolStream::plain(std::move(socket));
  QUARN_TRY(TlsConnection tls, make_tls_connection(socket.get(), endpoint.host, endpoint.tls_verify));
  return PoolStream::tls(std::move(socket), std::move(tls));
}

}  // namespace kel_quarn_miner::pool::stratum
