#pragma once
// An in-process pool: a script of connection results, events and submit
// answers shared by every client its factory makes. When the script of events
// runs out, each next_event waits its timeout on the test's clock and calls
// the idle hook (which usually sets the shutdown flag).

#include "kel_quarn_miner/engine/clock.hpp"
#include "kel_quarn_miner/pool/pool.hpp"

#include <chrono>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

namespace kel_test {

namespace pool = kel_quarn_miner::pool;

// One scripted answer of next_event: a job, a failure, or nothing.
struct PoolEvent {
  PoolEvent(pool::Job j) : job(std::move(j)) {}       // NOLINT: a script reads as a list of jobs and errors
  PoolEvent(quarn::Error e) : error(std::move(e)) {}  // NOLINT
  std::optional<pool::Job> job;
  std::optional<quarn::Error> error;
};

struct FakePool {
  kel_quarn_miner::engine::Clock* clock = nullptr;
  std::optional<std::chrono::milliseconds> keepalive_interval;

  std::mutex mutex;
  std::deque<quarn::Result<void>> connect_script;  // then: success
  std::deque<PoolEvent> events;                    // then: idle
  std::deque<quarn::Result<pool::SubmitOutcome>> submit_script;  // then: accepted
  std::function<void()> on_idle;

  // What happened.
  int connects = 0;
  std::vector<kel_quarn_miner::engine::Clock::time_point> connect_times;
  std::vector<kel_quarn_miner::engine::Clock::time_point> keepalives;
  std::vector<pool::Share> submitted;
};

class FakePoolClient final : public pool::PoolClient {
 public:
  explicit FakePoolClient(std::shared_ptr<FakePool> pool) : pool_(std::move(pool)) {}

  quarn::Result<void> connect_and_authorize() override {
    std::lock_guard lock(pool_->mutex);
    ++pool_->connects;
    pool_->connect_times.push_back(pool_->clock->now());
    if (pool_->connect_script.empty()) return quarn::ok();
    auto result = std::move(pool_->connect_script.front());
    pool_->connect_script.pop_front();
    return result;
  }
  std::optional<std::chrono::milliseconds> keepalive_interval() const override { return pool_->keepalive_interval; }
  quarn::Result<void> keepalive() override {
    std::lock_guard lock(pool_->mutex);
    pool_->keepalives.push_back(pool_->clock->now());
    return quarn::ok();
  }
  quarn::Result<std::optional<pool::Job>> next_event(std::chrono::milliseconds timeout) override {
    std::function<void()> idle;
    {
      std::lock_guard lock(pool_->mutex);
      if (!pool_->events.empty()) {
        PoolEvent event = std::move(pool_->events.front());
        pool_->events.pop_front();
        if (event.error) return *event.error;
        return event.job;
      } else {
        idle = pool_->on_idle;
      }
    }
    pool_->clock->sleep_for(timeout);
    if (idle) idle();
    return std::optional<pool::Job>();
  }
  quarn::Result<pool::SubmitOutcome> submit(const pool::Share& share) override {
    std::lock_guard lock(pool_->mutex);
    pool_->submitted.push_back(share);
    if (pool_->submit_script.empty()) return pool::SubmitOutcome::accepted();
    auto result = std::move(pool_->submit_script.front());
    pool_->submit_script.pop_front();
    return result;
  }

 private:
  std::shared_ptr<FakePool> pool_;
};

inline pool::PoolClientFactory factory_of(std::shared_ptr<FakePool> pool) {
  return [pool] { return std::make_unique<FakePoolClient>(pool); };
}

// A job whose header is filled with `header_byte`.
inline pool::Job make_job(std::string id, std::uint8_t header_byte, std::uint32_t nbits = 0x1f00ffff,
                          std::optional<std::uint64_t> height = std::nullopt) {
  pool::Job job;
  job.height = height;
  job.job_id = std::move(id);
  job.header.fill(header_byte);
  job.share_nbits = nbits;
  return job;
}

}  // namespace kel_test
