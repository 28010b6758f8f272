#pragma once
// The kel-quarn-pool program: `serve` and `verify`.

namespace kel_quarn_pool::cli {

// Parses the command line and runs the subcommand; returns the exit status
// (2 for a usage error, as for unusable verify input).
int run(int argc, char** argv);

}  // namespace kel_quarn_pool::cli
