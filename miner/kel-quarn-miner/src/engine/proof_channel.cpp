/*
 * Implements a queue of found proofs with many senders and one receiver, shared through a single
 * ProofChannel under its mutex. Each live ProofSender adds itself to senders_, so closed() is true
 * only once every sender is gone and the queue is empty. When the receiver is destroyed it marks
 * itself dead and clears the queue, and from then on send quietly discards messages.
 */
#include "kel_quarn_miner/engine/proof_channel.hpp"

namespace kel_quarn_miner::engine {

ProofSender::ProofSender(std::shared_ptr<ProofChannel> channel) : channel_(std::move(channel)) {
  std::lock_guard lock(channel_->mutex_);
  ++channel_->senders_;
}

// Copying goes through the main constructor, so the copy is counted as one more sender.
ProofSender::ProofSender(const ProofSender& other) : ProofSender(other.channel_) {}

ProofSender::~ProofSender() {
  if (!channel_) return;  // moved from
  std::lock_guard lock(channel_->mutex_);
  --channel_->senders_;
}

void ProofSender::send(FoundProof message) const {
  std::lock_guard lock(channel_->mutex_);
  if (!channel_->receiver_alive_) return;
  channel_->queue_.push_back(std::move(message));
}

ProofReceiver::~ProofReceiver() {
  if (!channel_) return;
  std::lock_guard lock(channel_->mutex_);
  channel_->receiver_alive_ = false;
  channel_->queue_.clear();
}

std::optional<FoundProof> ProofReceiver::try_receive() const {
  std::lock_guard lock(channel_->mutex_);
  if (channel_->queue_.empty()) return std::nullopt;
  FoundProof message = std::move(channel_->queue_.front());
  channel_->queue_.pop_front();
  return message;
}

bool ProofReceiver::closed() const {
  std::lock_guard lock(channel_->mutex_);
  return channel_->senders_ == 0 && channel_->queue_.empty();
}

std::pair<ProofSender, ProofReceiver> ProofChannel::open() {
  auto channel = std::make_shared<ProofChannel>();
  return {ProofSender(channel), ProofReceiver(channel)};
}

}  // namespace kel_quarn_miner::engine
