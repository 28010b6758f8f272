#pragma once
// An I/O failure of the pool stream: the system error number (0 when the
// failure did not come from the system, e.g. a TLS protocol error) and a text.

#include <quarn/error.hpp>

#include <optional>
#include <string>

namespace kel_quarn_miner::pool::stratum {

struct IoError {
  int sys_errno = 0;
  std::string text;

  // errno's description in the form "Connection refused (os error 111)".
  static IoError from_errno(int err);
  quarn::Error to_error() const { return quarn::Error(text); }
};

// True for "would block" and "timed out" (EAGAIN/EWOULDBLOCK, ETIMEDOUT): a
// socket read or write timeout expired.
bool is_timeout(const IoError& error);

// Bytes moved by one read or write call, or the failure; bytes == 0 without an
// error on a read means end of stream.
struct IoResult {
  std::size_t bytes = 0;
  std::optional<IoError> error;
};

}  // namespace kel_quarn_miner::pool::stratum
