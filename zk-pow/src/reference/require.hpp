#pragma once
// Precondition checks of the reference: a violated one is a programming fault.

#include <stdexcept>
#include <string>

namespace zk_pow::reference {

inline void require(bool condition, const char* what) {
  if (!condition) throw std::invalid_argument(std::string("zk_pow::reference: ") + what);
}

}  // namespace zk_pow::reference
