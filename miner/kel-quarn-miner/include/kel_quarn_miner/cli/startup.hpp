#pragma once
// The program: logger, options, endpoint, devices and their shapes, the two
// pool logins, then the engine. Returns the exit status.

namespace kel_quarn_miner::cli {

// 0 after a clean stop (and for --help/--version), 1 for a start-up or engine
// error (printed as "Error: ..." on standard error), 2 for a usage error.
// Statuses 70, 71 and 130 end the process from inside the engine.
int run_program(int argc, const char* const* argv);

}  // namespace kel_quarn_miner::cli
