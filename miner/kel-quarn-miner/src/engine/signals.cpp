/*
 * Turns SIGINT and SIGTERM into a cooperative shutdown request. start_signal_watcher blocks both
 * signals and starts a detached thread that takes them with sigwait. install_signal_handlers later
 * hands that thread the shared shutdown flag. Until a flag is handed over, a stop signal ends the
 * process by its default effect. After that, the first signal sets the flag and any later one
 * forces an exit with kExitForced.
 */
#include "kel_quarn_miner/engine/signals.hpp"

#include "kel_quarn_miner/engine/process_exit.hpp"
#include "kel_quarn_miner/engine/threads.hpp"

#include <pthread.h>
#include <signal.h>

#include <cstring>
#include <mutex>

namespace kel_quarn_miner::engine {
namespace {

struct WatcherState {
  std::mutex mutex;
  bool started = false;
  std::shared_ptr<std::atomic<bool>> shutdown;  // set once armed
  // Zero means no stop signal has arrived since arming, so the next one only requests shutdown.
  std::atomic<std::uint8_t> signal_count{0};
};

WatcherState& state() {
  static WatcherState s;
  return s;
}

sigset_t stop_signals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  return set;
}

// Not armed yet: the signal gets its default effect (the process ends by it).
[[noreturn]] void die_by_default(int sig) {
  flush_standard_streams();
  signal(sig, SIG_DFL);
  sigset_t one;
  sigemptyset(&one);
  sigaddset(&one, sig);
  // The signal is blocked in this thread, so without unblocking it raise would only leave it
  // pending.
  pthread_sigmask(SIG_UNBLOCK, &one, nullptr);
  raise(sig);
  std::_Exit(128 + sig);  // not reached
}

void watch() {
  const sigset_t set = stop_signals();
  for (;;) {
    int sig = 0;
    if (sigwait(&set, &sig) != 0) continue;
    std::shared_ptr<std::atomic<bool>> shutdown;
    {
      std::lock_guard lock(state().mutex);
      shutdown = state().shutdown;
    }
    if (!shutdown) die_by_default(sig);
    if (state().signal_count.fetch_add(1) == 0) {
      shutdown->store(true);
    } else {
      flush_and_exit(kExitForced);
    }
  }
}

}  // namespace

quarn::Result<void> start_signal_watcher() {
  std::lock_guard lock(state().mutex);
  if (state().started) return quarn::ok();
  const sigset_t set = stop_signals();
  // Only the calling thread's mask changes, and threads started later inherit it, so this must run
  // before they exist.
  if (const int rc = pthread_sigmask(SIG_BLOCK, &set, nullptr); rc != 0) {
    return quarn::Error::format("failed to block SIGINT/SIGTERM: {}", std::strerror(rc));
  }
  QUARN_TRY_VOID(spawn_detached("signals", watch));
  state().started = true;
  return quarn::ok();
}

quarn::Result<void> install_signal_handlers(std::shared_ptr<std::atomic<bool>> shutdown) {
  QUARN_TRY_VOID(start_signal_watcher());
  std::lock_guard lock(state().mutex);
  state().shutdown = std::move(shutdown);
  return quarn::ok();
}

}  // namespace kel_quarn_miner::engine
