#pragma once
// Named threads. A miner thread's completion is observed without blocking
// through a flag its body sets last.

#include <quarn/error.hpp>

#include <atomic>
#include <functional>
#include <memory>
#include <string>
#include <thread>

namespace kel_quarn_miner::engine {

class WorkerThread {
 public:
  WorkerThread(std::thread thread, std::shared_ptr<std::atomic<bool>> finished)
      : thread_(std::move(thread)), finished_(std::move(finished)) {}
  WorkerThread(WorkerThread&&) noexcept = default;
  WorkerThread& operator=(WorkerThread&&) = delete;
  // A thread nobody joined keeps running on its own.
  ~WorkerThread() { detach(); }

  bool finished() const { return finished_->load(); }
  void join() { if (thread_.joinable()) thread_.join(); }
  void detach() { if (thread_.joinable()) thread_.detach(); }

 private:
  std::thread thread_;
  std::shared_ptr<std::atomic<bool>> finished_;
};

// Starts a thread whose name the system shows (at most 15 characters kept).
quarn::Result<WorkerThread> spawn_named(std::string name, std::function<void()> body);

// The same, detached at once.
quarn::Result<void> spawn_detached(std::string name, std::function<void()> body);

}  // namespace kel_quarn_miner::engine
