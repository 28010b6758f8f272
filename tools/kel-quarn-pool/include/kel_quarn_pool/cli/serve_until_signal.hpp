#pragma once
// Runs the pool until SIGINT or SIGTERM, then prints the share summary on
// standard output. A second signal ends the process at once with status 130.

#include "kel_quarn_pool/serve/server.hpp"

namespace kel_quarn_pool::cli {

// Exit status: 0 after a signal, 1 when the pool cannot start.
int serve_until_signal(serve::ServeOptions options);

}  // namespace kel_quarn_pool::cli
