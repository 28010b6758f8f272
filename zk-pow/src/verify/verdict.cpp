/*
 * Maps each rejection reason to a short fixed label. A value outside the listed enumerators yields
 * "unknown" instead of falling off the switch.
 */
#include "zk_pow/verify/verdict.hpp"

namespace zk_pow::verify {

std::string_view reason_text(RejectReason reason) {
  switch (reason) {
    case RejectReason::BadOpening:
      return "bad opening";
    case RejectReason::InconsistentRows:
      return "inconsistent rows";
    case RejectReason::ShapeMismatch:
      return "shape mismatch";
    case RejectReason::AboveTarget:
      return "above target";
    case RejectReason::Unsupported:
      return "unsupported";
  }
  return "unknown";
}

}  // namespace zk_pow::verify
