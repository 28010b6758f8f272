#pragma once
// Ending the whole process at once (GPU fault, stuck GPU thread, forced stop)
// after flushing standard output and standard error.

namespace kel_quarn_miner::engine {

inline constexpr int kExitGpuFault = 70;
inline constexpr int kExitGpuStuck = 71;
inline constexpr int kExitForced = 130;

// Flushes the C and C++ standard streams and every logger, then _Exit(status).
// Must not be called from a signal handler.
[[noreturn]] void flush_and_exit(int status);

// Flushes without exiting.
void flush_standard_streams();

}  // namespace kel_quarn_miner::engine
