#include "kel_quarn_pool/serve/verification_slots.hpp"

namespace kel_quarn_pool::serve {

VerificationSlots::Lease VerificationSlots::acquire() {
  std::unique_lock lock(mutex_);
  const std::uint64_t ticket = next_ticket_++;
  changed_.wait(lock, [&] { return stopped_ || (ticket == serving_ && in_use_ < slots_); });
  if (stopped_) {
    // Let the tickets behind this one move on (they see stopped_ too).
    if (ticket == serving_) ++serving_;
    changed_.notify_all();
    return Lease();
  }
  ++serving_;
  ++in_use_;
  changed_.notify_all();  // the next ticket may fit in another free slot
  return Lease(this);
}

void VerificationSlots::release() {
  {
    std::lock_guard lock(mutex_);
    --in_use_;
  }
  changed_.notify_all();
}

void VerificationSlots::stop() {
  {
    std::lock_guard lock(mutex_);
    stopped_ = true;
  }
  changed_.notify_all();
}

std::size_t VerificationSlots::waiting() const {
  std::lock_guard lock(mutex_);
  return static_cast<std::size_t>(next_ticket_ - serving_);
}

}  // namespace kel_quarn_pool::serve
