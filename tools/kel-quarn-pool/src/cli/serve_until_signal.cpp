#include "kel_quarn_pool/cli/serve_until_signal.hpp"

#include <quarn/log.hpp>

#include <fmt/format.h>

#include <pthread.h>
#include <signal.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <thread>

namespace kel_quarn_pool::cli {

int serve_until_signal(serve::ServeOptions options) {
  auto log = quarn::log::get("kel_quarn_pool::cli");
  // A shell starts background commands with SIGINT ignored, and an ignored
  // signal is dropped even while blocked: restore the default first. Then
  // block them before any thread starts, so that every thread inherits the
  // mask and only sigwait below receives the stop signals.
  std::signal(SIGINT, SIG_DFL);
  std::signal(SIGTERM, SIG_DFL);
  sigset_t stop_signals;
  sigemptyset(&stop_signals);
  sigaddset(&stop_signals, SIGINT);
  sigaddset(&stop_signals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);

  const std::string host = options.host;
  auto server = serve::Server::start(std::move(options));
  if (!server.ok()) {
    std::fprintf(stderr, "%s\n", server.error().render().c_str());
    return 1;
  }
  log->info("kel-quarn-pool listening on {}:{} ({})", host, (*server)->port(),
            (*server)->tls_description().empty() ? "plain TCP" : "TLS, " + (*server)->tls_description());

  int signal_number = 0;
  sigwait(&stop_signals, &signal_number);
  log->info("Stopping the pool (signal again to force)");
  std::thread([stop_signals] {
    int again = 0;
    sigwait(&stop_signals, &again);
    std::fflush(stdout);
    std::fflush(stderr);
    std::_Exit(130);
  }).detach();
  (*server)->stop();
  std::fputs(serve::format_summary((*server)->tally()).c_str(), stdout);
  std::fflush(stdout);
  return 0;
}

}  // namespace kel_quarn_pool::cli
