#pragma once
// The unbounded multi-producer channel that carries found proofs from the
// miner threads to one pool I/O thread. Sending never blocks; once the
// receiver is gone, sent messages are dropped.

#include "kel_quarn_miner/engine/clock.hpp"
#include "kel_quarn_miner/pool/pool.hpp"

#include <deque>
#include <memory>
#include <mutex>
#include <optional>

namespace kel_quarn_miner::engine {

// A proof, the job it was found for and the monotonic instant it was found.
struct FoundProof {
  pool::PlainProof proof;
  pool::Job job;
  Clock::time_point found_at;
};

class ProofChannel;

class ProofSender {
 public:
  explicit ProofSender(std::shared_ptr<ProofChannel> channel);
  ProofSender(const ProofSender&);
  ProofSender& operator=(const ProofSender&) = delete;
  ProofSender(ProofSender&&) noexcept = default;
  ProofSender& operator=(ProofSender&&) = delete;
  ~ProofSender();

  void send(FoundProof message) const;

 private:
  std::shared_ptr<ProofChannel> channel_;
};

class ProofReceiver {
 public:
  explicit ProofReceiver(std::shared_ptr<ProofChannel> channel) : channel_(std::move(channel)) {}
  ProofReceiver(const ProofReceiver&) = delete;
  ProofReceiver& operator=(const ProofReceiver&) = delete;
  ProofReceiver(ProofReceiver&&) noexcept = default;
  ProofReceiver& operator=(ProofReceiver&&) = delete;
  ~ProofReceiver();

  // The oldest waiting message, or nothing when the channel is empty.
  std::optional<FoundProof> try_receive() const;
  // True when no sender is left and nothing is waiting.
  bool closed() const;

 private:
  std::shared_ptr<ProofChannel> channel_;
};

class ProofChannel {
 public:
  // A new channel: one sender to copy into the producers, and its receiver.
  static std::pair<ProofSender, ProofReceiver> open();

 private:
  friend class ProofSender;
  friend class ProofReceiver;
  std::mutex mutex_;
  std::deque<FoundProof> queue_;
  std::size_t senders_ = 0;
  bool receiver_alive_ = true;
};

}  // namespace kel_quarn_miner::engine
