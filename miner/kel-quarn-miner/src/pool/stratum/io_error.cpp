#include "kel_quarn_miner/pool/stratum/io_error.hpp"

#include <fmt/format.h>

#include <cerrno>
#include <cstring>

namespace kel_quarn_miner::pool::stratum {

IoError IoError::from_errno(int err) {
  char buf[256];
  // GNU strerror_r may return a static string instead of filling buf.
  const char* text = strerror_r(err, buf, sizeof buf);
  return IoError{err, fmt::format("{} (os error {})", text, err)};
}

bool is_timeout(const IoError& error) {
  return error.sys_errno == EAGAIN || error.sys_errno == EWOULDBLOCK || error.sys_errno == ETIMEDOUT;
}

}  // namespace kel_quarn_miner::pool::stratum
