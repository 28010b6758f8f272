#pragma once
// How many shares are decoded and verified at once. Each connection judges
// its shares one at a time (it reads its next line only after answering),
// and all connections together hold at most `slots` verifications; the
// others wait in arrival order holding nothing but their line. So the memory
// that verification takes is bounded by the slots, not by the connections,
// and a connection that floods submissions gets its turn like every other.

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <mutex>

namespace kel_quarn_pool::serve {

class VerificationSlots {
 public:
  explicit VerificationSlots(std::size_t slots) : slots_(slots == 0 ? 1 : slots) {}

  // A held slot, released when it goes; empty when the pool stopped first.
  class Lease {
   public:
    Lease() = default;
    Lease(Lease&& other) noexcept : owner_(other.owner_) { other.owner_ = nullptr; }
    Lease& operator=(Lease&& other) noexcept {
      if (this != &other) {
        if (owner_ != nullptr) owner_->release();
        owner_ = other.owner_;
        other.owner_ = nullptr;
      }
      return *this;
    }
    ~Lease() {
      if (owner_ != nullptr) owner_->release();
    }
    explicit operator bool() const { return owner_ != nullptr; }

   private:
    friend class VerificationSlots;
    explicit Lease(VerificationSlots* owner) : owner_(owner) {}
    VerificationSlots* owner_ = nullptr;
  };

  // Waits for a free slot, first come first served.
  Lease acquire();
  // Wakes every waiter with an empty lease; later calls return one at once.
  void stop();

  std::size_t slots() const { return slots_; }
  std::size_t waiting() const;

 private:
  void release();

  const std::size_t slots_;
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::uint64_t next_ticket_ = 0;
  std::uint64_t serving_ = 0;  // the ticket whose turn it is
  std::size_t in_use_ = 0;
  bool stopped_ = false;
};

}  // namespace kel_quarn_pool::serve
