#include "kel_quarn_miner/cli/startup.hpp"
#include "kel_quarn_miner/engine/process_exit.hpp"
#include "kel_quarn_miner/engine/signals.hpp"

#include <cstdio>
#include <cstdlib>

int main(int argc, char** argv) {
  // Before any other thread exists, so that every thread inherits the
  // blocked stop signals and only the watcher receives them.
  if (auto watching = kel_quarn_miner::engine::start_signal_watcher(); !watching) {
    std::fprintf(stderr, "%s\n", watching.error().render().c_str());
    return 1;
  }
  const int status = kel_quarn_miner::cli::run_program(argc, argv);
  // The pool I/O and statistics threads are never joined; end the process
  // without running static destructors under their feet.
  kel_quarn_miner::engine::flush_standard_streams();
  std::_Exit(status);
}
