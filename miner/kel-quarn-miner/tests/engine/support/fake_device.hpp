#pragma once
// A device miner that takes `attempt_time` per attempt on the test's clock,
// answers polls from a script (no proof once the script is empty) and lets
// the test act on every submit: publish jobs, stop the engine, fail, hang.

#include "kel_quarn_miner/engine/clock.hpp"
#include "kel_quarn_miner/engine/device_miner.hpp"

#include <chrono>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

namespace kel_test {

using kel_quarn_miner::engine::Lane;
using kel_quarn_miner::engine::PollOutcome;

struct DeviceCall {
  enum Kind { Setup, Activate, Submit, Poll } kind;
  Lane lane;
  std::uint32_t nbits = 0;  // Setup: the override it was given
  kel_quarn_miner::engine::Clock::time_point at;
};

struct FakeDevice {
  kel_quarn_miner::engine::Clock* clock = nullptr;
  std::chrono::milliseconds attempt_time{1000};
  quarn::Result<void> open_result;

  std::mutex mutex;
  std::deque<quarn::Result<PollOutcome>> poll_script;
  // Called at the start of each submit with its 0-based index; an error
  // fails the submit.
  std::function<quarn::Result<void>(std::size_t index, Lane lane)> on_submit;

  std::vector<DeviceCall> calls;
  std::size_t submits = 0;

  std::vector<DeviceCall> calls_of(DeviceCall::Kind kind) {
    std::lock_guard lock(mutex);
    std::vector<DeviceCall> out;
    for (const auto& c : calls) {
      if (c.kind == kind) out.push_back(c);
    }
    return out;
  }
};

class FakeDeviceMiner final : public kel_quarn_miner::engine::DeviceMiner {
 public:
  explicit FakeDeviceMiner(std::shared_ptr<FakeDevice> device) : d_(std::move(device)) {}

  quarn::Result<void> setup_job(Lane lane, const zk_pow::api::IncompleteBlockHeader&,
                                const zk_pow::api::MiningConfiguration&, bool, std::uint32_t nbits) override {
    record(DeviceCall::Setup, lane, nbits);
    return quarn::ok();
  }
  quarn::Result<void> activate_lane(Lane lane) override {
    record(DeviceCall::Activate, lane);
    return quarn::ok();
  }
  quarn::Result<void> submit_attempt(Lane lane) override {
    std::function<quarn::Result<void>(std::size_t, Lane)> hook;
    std::size_t index = 0;
    {
      std::lock_guard lock(d_->mutex);
      index = d_->submits++;
      hook = d_->on_submit;
    }
    record(DeviceCall::Submit, lane);
    if (hook) QUARN_TRY_VOID(hook(index, lane));
    d_->clock->sleep_for(d_->attempt_time);
    return quarn::ok();
  }
  quarn::Result<PollOutcome> poll(Lane lane) override {
    record(DeviceCall::Poll, lane);
    std::lock_guard lock(d_->mutex);
    if (d_->poll_script.empty()) return PollOutcome::none();
    auto next = std::move(d_->poll_script.front());
    d_->poll_script.pop_front();
    return next;
  }

 private:
  void record(DeviceCall::Kind kind, Lane lane, std::uint32_t nbits = 0) {
    const auto at = d_->clock->now();
    std::lock_guard lock(d_->mutex);
    d_->calls.push_back(DeviceCall{kind, lane, nbits, at});
  }
  std::shared_ptr<FakeDevice> d_;
};

inline kel_quarn_miner::engine::DeviceMinerFactory factory_of(std::shared_ptr<FakeDevice> device) {
  return [device](const kel_quarn_miner::config::DevicePlan&)
             -> quarn::Result<std::unique_ptr<kel_quarn_miner::engine::DeviceMiner>> {
    if (!device->open_result) return device->open_result.error();
    return std::unique_ptr<kel_quarn_miner::engine::DeviceMiner>(std::make_unique<FakeDeviceMiner>(device));
  };
}

}  // namespace kel_test
