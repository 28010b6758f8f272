#!/usr/bin/env bash
# Builds and tests under a sanitizer preset: asan (AddressSanitizer and
# UndefinedBehaviorSanitizer, the whole suite) or tsan (ThreadSanitizer: the
# engine, pool-client, kel-quarn-pool and end-to-end tests).
#   scripts/sanitize.sh asan|tsan [ctest arguments...]
set -euo pipefail
cd "$(dirname "${BASH_SOURCE[0]}")/.."
preset="${1:?usage: scripts/sanitize.sh asan|tsan [ctest arguments...]}"
shift
cmake --preset "$preset" -DCUTLASS_INCLUDE_DIR="$(scripts/cutlass-include.sh)"
cmake --build --preset "$preset"
ctest --preset "$preset" -j "$(nproc)" "$@"
