#pragma once
// SIGINT and SIGTERM are handled by a dedicated "signals" thread that waits
// for them with sigwait, so nothing runs in signal context: the first signal
// sets the shutdown flag, the second flushes the standard streams and ends
// the process with status 130. Until the engine arms the watcher a signal has
// its default effect.
//
// For this to hold, both signals must be blocked in every thread: call
// start_signal_watcher() first in main, before any other thread exists, so
// that every later thread (including those of libraries) inherits the mask.

#include <quarn/error.hpp>

#include <atomic>
#include <memory>

namespace kel_quarn_miner::engine {

// Blocks SIGINT and SIGTERM in the calling thread and starts the watcher
// thread. Idempotent.
quarn::Result<void> start_signal_watcher();

// Hands the shutdown flag to the watcher: from now on the first signal sets
// it and the second forces the exit. Starts the watcher if needed.
quarn::Result<void> install_signal_handlers(std::shared_ptr<std::atomic<bool>> shutdown);

}  // namespace kel_quarn_miner::engine
