#!/usr/bin/env bash
# Sets up the machine, builds everything and runs all tests.
set -euo pipefail
cd "$(dirname "${BASH_SOURCE[0]}")/.."
scripts/setup.sh
cmake --preset test -DCUTLASS_INCLUDE_DIR="$(scripts/cutlass-include.sh)"
cmake --build --preset test
ctest --preset test -j "$(nproc)"
