#pragma once
// Clocks for the engine's tests: virtual time for single-threaded tests, and
// real time sped up for tests that run the whole engine.

#include "kel_quarn_miner/engine/clock.hpp"

#include <functional>
#include <mutex>
#include <thread>

namespace kel_test {

using kel_quarn_miner::engine::Clock;

// Time moves only when someone sleeps; a sleep returns at once.
class ManualClock final : public Clock {
 public:
  time_point now() const override {
    std::lock_guard lock(mutex_);
    return now_;
  }
  void sleep_for(duration d) override {
    std::function<void()> hook;
    {
      std::lock_guard lock(mutex_);
      now_ += d;
      hook = on_sleep_;
    }
    if (hook) hook();
  }
  void advance(duration d) {
    std::lock_guard lock(mutex_);
    now_ += d;
  }
  // Seconds since the clock's start.
  double elapsed_seconds() const { return std::chrono::duration<double>(now() - time_point{}).count(); }
  // Called after every sleep (from the sleeping thread).
  void on_sleep(std::function<void()> hook) {
    std::lock_guard lock(mutex_);
    on_sleep_ = std::move(hook);
  }

 private:
  mutable std::mutex mutex_;
  time_point now_{};
  std::function<void()> on_sleep_;
};

// Real time, `factor` times faster: a 15 s grace period takes 15/factor s.
class FastClock final : public Clock {
 public:
  explicit FastClock(int factor) : factor_(factor), origin_(std::chrono::steady_clock::now()) {}
  time_point now() const override { return origin_ + (std::chrono::steady_clock::now() - origin_) * factor_; }
  void sleep_for(duration d) override { std::this_thread::sleep_for(d / factor_); }

 private:
  int factor_;
  time_point origin_;
};

}  // namespace kel_test
