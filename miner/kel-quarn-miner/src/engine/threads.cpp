/*
 * Starts named threads. spawn_named gives each thread a name cut to 15 characters, the pthread
 * limit, and a shared flag that is set once the body returns. spawn_detached releases the handle
 * after starting. A thread-creation failure becomes an error result instead of an exception.
 */
#include "kel_quarn_miner/engine/threads.hpp"

#include <pthread.h>

#include <system_error>

namespace kel_quarn_miner::engine {

quarn::Result<WorkerThread> spawn_named(std::string name, std::function<void()> body) {
  auto finished = std::make_shared<std::atomic<bool>>(false);
  try {
    std::thread thread([name, body = std::move(body), finished] {
      pthread_setname_np(pthread_self(), name.substr(0, 15).c_str());
      body();
      finished->store(true);
    });
    return WorkerThread(std::move(thread), finished);
  } catch (const std::system_error& e) {
    return quarn::Error::format("failed to spawn thread {}: {}", name, e.what());
  }
}

quarn::Result<void> spawn_detached(std::string name, std::function<void()> body) {
  auto thread = spawn_named(std::move(name), std::move(body));
  if (!thread) return std::move(thread).error();
  thread->detach();
  return quarn::ok();
}

}  // namespace kel_quarn_miner::engine
